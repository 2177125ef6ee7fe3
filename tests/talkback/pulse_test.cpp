// Talkback on a private PulseAudio server (scripts/with-pulse.sh): speech spoken by
// espeak-ng into a virtual stereo 44.1 kHz microphone between talkback_start and the
// stop is recorded at the device's own rate and channel count and reaches the
// transcriber as 16 kHz mono of the right length.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "audio/device.h"
#include "support/speech_model.h"
#include "talkback/resample.h"
#include "talkback/talkback.h"

namespace anvil::talkback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int sh(const std::string &command) { return std::system(command.c_str()); }

class TalkbackPulse : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under scripts/with-pulse.sh";
    // A stereo 44.1 kHz microphone fed from its own sink (paced like mic_feed), made the
    // default input.
    for (const char *line :
         {"pactl load-module module-null-sink sink_name=stereo_feed format=s16le channels=2 rate=44100 >/dev/null",
          "pactl load-module module-remap-source source_name=stereo_mic master=stereo_feed.monitor format=s16le "
          "channels=2 rate=44100 >/dev/null",
          "pactl load-module module-loopback source=pacer sink=stereo_feed latency_msec=20 >/dev/null",
          "pactl set-default-source stereo_mic"})
      ASSERT_EQ(sh(line), 0) << line;
  }
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("anvil-talkback-{}", ::getpid());
    fs::create_directories(dir_ / "data");
    speech_ = dir_ / "speech.wav";
    ASSERT_EQ(sh(fmt::format("espeak-ng -w '{}' 'channel two, pause'", speech_.string())), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Plays the speech into the microphone and answers how long the recording ran.
  std::chrono::duration<double> speak_while_recording(TalkbackState &state) {
    auto &host = audio::system_audio_host();
    const auto start = std::chrono::steady_clock::now();
    auto started = talkback_start(state, host);
    EXPECT_TRUE(started) << started.error().message;
    EXPECT_EQ(sh(fmt::format("paplay --device=stereo_feed '{}'", speech_.string())), 0);
    std::this_thread::sleep_for(200ms);
    return std::chrono::steady_clock::now() - start;
  }

  double phrase_seconds() const {
    FILE *pipe = ::popen(fmt::format("soxi -D '{}'", speech_.string()).c_str(), "r");
    double seconds = 0;
    if (pipe) {
      if (std::fscanf(pipe, "%lf", &seconds) != 1)
        seconds = 0;
      ::pclose(pipe);
    }
    return seconds;
  }

  fs::path dir_, speech_;
};

TEST_F(TalkbackPulse, RecordsAtTheDevicesFormatAndResamplesToSixteenKilohertzMono) {
  TalkbackState state;
  const auto held = speak_while_recording(state);
  auto recording = finish_recording(state);
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_EQ(recording->format.sample_rate, 44100u);
  EXPECT_EQ(recording->format.channels, 2u);
  ASSERT_EQ(recording->samples.size() % 2, 0u);

  // The recording holds at least the whole phrase (played after the start answered)
  // and no more than the time the button was held.
  const double seconds = static_cast<double>(recording->samples.size()) / 2 / 44100;
  ASSERT_GT(phrase_seconds(), 0.5);
  EXPECT_GT(seconds, phrase_seconds() * 0.95);
  EXPECT_LE(seconds, held.count() + 0.1);

  double energy = 0;
  for (float s : recording->samples)
    energy += static_cast<double>(s) * s;
  EXPECT_GT(std::sqrt(energy / static_cast<double>(recording->samples.size())), 0.01) << "speech was heard";

  const auto speech = downmix_and_resample(recording->samples, 2, 44100);
  const std::size_t frames = recording->samples.size() / 2;
  EXPECT_EQ(speech.size(), static_cast<std::size_t>(std::floor(static_cast<double>(frames) / (44100.0 / 16000))));
}

TEST_F(TalkbackPulse, StopTranscribesWhatWasSpoken) {
  test_support::write_speech_model(dir_ / "data" / "ggml-tiny.en.bin");
  TalkbackState state;
  speak_while_recording(state);
  auto text = talkback_stop(state, ModelPlaces{dir_ / "app", dir_ / "data"});
  ASSERT_TRUE(text) << text.error().message;
  auto again = talkback_stop(state, ModelPlaces{dir_ / "app", dir_ / "data"});
  EXPECT_EQ(again.error(), "Not recording");
}

} // namespace
} // namespace anvil::talkback
