// The receiver on a private PulseAudio server (scripts/with-pulse.sh): the monitor of a
// synthetic carrier reaches the virtual speaker at the tone pitch and the chosen
// volume; and the real librtlsdr path on a machine without a dongle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "../cw/event_log.h"
#include "commands/all_commands.h"
#include "cw/decoder.h"
#include "sdr/commands.h"
#include "synthetic_source.h"

namespace anvil::sdr {
namespace {

using namespace std::chrono_literals;

std::string outcome(const CommandResult &r) { return r ? "ok " + r->dump() : "error " + r.error(); }

// Records the virtual speaker for a while: 48 kHz mono float.
std::vector<float> record_speaker(std::chrono::milliseconds how_long) {
  auto file = std::filesystem::temp_directory_path() / fmt::format("anvil-speaker-{}.raw", ::getpid());
  auto command = fmt::format(
      "parec --device=speaker.monitor --format=float32le --channels=1 --rate=48000 --raw --latency-msec=20 {} & "
      "pid=$!; sleep {}; kill -INT $pid; wait $pid",
      file.string(), how_long.count() / 1000.0);
  EXPECT_EQ(std::system(command.c_str()) == -1, false);
  std::ifstream in(file, std::ios::binary);
  std::vector<float> samples;
  float x;
  while (in.read(reinterpret_cast<char *>(&x), sizeof x))
    samples.push_back(x);
  std::filesystem::remove(file);
  return samples;
}

// Amplitude of the component at hz: the largest over windows of 100 ms, so a moment
// of underrun on a busy machine (silence in the recording) does not count.
float amplitude_at(const std::vector<float> &s, float hz) {
  const std::size_t n = 4800;
  float best = -1;
  for (std::size_t start = 0; start + n <= s.size(); start += n) {
    double re = 0, im = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double w = 2 * std::numbers::pi * hz * static_cast<double>(k) / 48000.0;
      re += s[start + k] * std::cos(w);
      im += s[start + k] * std::sin(w);
    }
    best = std::max(best, static_cast<float>(2.0 * std::hypot(re, im) / static_cast<double>(n)));
  }
  return best;
}

TEST(Monitor, SpeakerHearsTheToneAtTheChosenVolume) {
  ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under scripts/with-pulse.sh";
  auto control = std::make_shared<testing::Control>();
  control->pace = 1; // a dongle delivers in real time
  control->amplitude = 100;
  Registry registry;
  register_commands(
      registry, SdrDeps{std::make_shared<SdrState>(), &audio::system_audio_host(), testing::synthetic_opener(control)});
  Context ctx;
  ASSERT_EQ(outcome(registry.call("sdr_start", Json{{"freqHz", 7030000}, {"toneHz", 700}}, ctx)), "ok null");

  std::this_thread::sleep_for(600ms);
  auto loud = record_speaker(2000ms);
  ASSERT_EQ(outcome(registry.call("sdr_set_volume", Json{{"volume", 0.25}}, ctx)), "ok null");
  std::this_thread::sleep_for(300ms);
  auto soft = record_speaker(2000ms);
  EXPECT_EQ(outcome(registry.call("sdr_stop", Json::object(), ctx)), "ok null");

  // A steady carrier 700 Hz above the centre: the I channel is a 700 Hz sine of
  // amplitude 100 / 127.5, nearly untouched by the ten-sample average.
  const float full = amplitude_at(loud, 700);
  EXPECT_NEAR(full, 0.78f, 0.06f) << "volume 1.0";
  EXPECT_NEAR(amplitude_at(soft, 700) / full, 0.25f, 0.03f) << "volume 0.25";
  // Played without conversion, 25 kHz audio on a 48 kHz speaker would sound at 1344 Hz.
  EXPECT_LT(amplitude_at(loud, 1344), full / 20);
}

TEST(Dongle, WithoutOneTheStartSaysSoAndLeavesNoSession) {
  Registry registry;
  register_all_commands(registry);
  Context ctx;
  auto started = outcome(registry.call("sdr_start", Json{{"freqHz", 7030000}}, ctx));
  EXPECT_TRUE(started.starts_with("error No RTL-SDR dongle detected (")) << started;
  EXPECT_TRUE(started.ends_with(") — plug one in and try again.")) << started;
  EXPECT_EQ(outcome(registry.call("sdr_set_volume", Json{{"volume", 0.5}}, ctx)), "error Not listening");
  EXPECT_EQ(outcome(registry.call("sdr_stop", Json::object(), ctx)), "ok null");
}

} // namespace
} // namespace anvil::sdr
