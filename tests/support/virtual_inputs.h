// Virtual microphones on the private PulseAudio server that scripts/with-pulse.sh
// starts: two inputs sharing a name, and one in a format the decoder cannot take.
#pragma once

#include <cstdlib>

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

} // namespace anvil::test
