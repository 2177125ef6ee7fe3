// Virtual microphones on the private PulseAudio server that scripts/with-pulse.sh
// starts: two inputs sharing a name, one storing 24-bit samples, and views of the
// microphone feed in other sample formats.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace anvil::test {

inline int sh(const std::string &command) { return std::system(command.c_str()); }

inline ::testing::AssertionResult load_virtual_inputs() {
  if (std::getenv("PULSE_SERVER") == nullptr)
    return ::testing::AssertionFailure() << "run under scripts/with-pulse.sh";
  for (const char *args : {"source_name=twin_a description=Twin", "source_name=twin_b description=Twin",
                           "source_name=studio format=s24le channels=2 rate=48000 description=Studio"})
    if (sh(fmt::format("pactl load-module module-null-source {} >/dev/null", args)) != 0)
      return ::testing::AssertionFailure() << "pactl could not load a null source: " << args;
  return ::testing::AssertionSuccess();
}

// Loads a view of the microphone feed (mic_feed's monitor) stored in the given PulseAudio
// sample format, named "Feed-<format>"; answers the module's index to unload.
inline std::optional<int> load_feed_view(const std::string &format) {
  auto command = fmt::format("pactl load-module module-remap-source source_name=feed_{0} master=mic_feed.monitor "
                             "format={0} channels=1 rate=48000 source_properties=device.description=Feed-{0}",
                             format);
  FILE *out = ::popen(command.c_str(), "r");
  if (!out)
    return std::nullopt;
  int index = -1;
  const bool read = std::fscanf(out, "%d", &index) == 1;
  if (::pclose(out) != 0 || !read)
    return std::nullopt;
  return index;
}

inline void unload_module(int index) { sh(fmt::format("pactl unload-module {}", index)); }

} // namespace anvil::test
