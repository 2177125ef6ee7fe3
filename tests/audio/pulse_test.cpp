// The PulseAudio device layer on a private server (scripts/with-pulse.sh): listing,
// the default input, formats, and samples arriving from a virtual microphone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "audio/capture.h"
#include "support/virtual_inputs.h"

namespace anvil::audio {
namespace {

using namespace std::chrono_literals;

using test::sh;

class Pulse : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::load_virtual_inputs()); }
};

TEST_F(Pulse, ListsCaptureDevicesWithoutMonitorsSortedOnce) {
  // Monitor sources are left out, the names come sorted, and the duplicate "Twin" appears once.
  auto names = list_input_names(system_audio_host());
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"Pacer", "Studio", "Twin", "Virtual Microphone"}));
}

TEST_F(Pulse, FindsDevices) {
  auto &host = system_audio_host();
  auto def = find_input_device(host, std::nullopt);
  ASSERT_TRUE(def) << def.error();
  EXPECT_EQ(def->id, "mic");
  EXPECT_EQ(def->name, "Virtual Microphone");
  auto twin = find_input_device(host, "Twin");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->id, "twin_a") << "the first in enumeration order";
  EXPECT_EQ(find_input_device(host, "Gone").error(), "Audio input \"Gone\" is not available — was it unplugged?");
}

TEST_F(Pulse, ReportsTheDeviceFormat) {
  auto &host = system_audio_host();
  struct Case {
    const char *id;
    StreamConfig expected;
  };
  // mic is mono 16-bit and studio stereo 24-bit, both at 48000 Hz; the name is left empty because
  // only the id matters for this lookup.
  for (auto c : {Case{"mic", {1, 48000, SampleFormat::I16}}, Case{"studio", {2, 48000, SampleFormat::I24}}}) {
    auto config = host.default_input_config(Device{c.id, ""});
    ASSERT_TRUE(config) << c.id;
    EXPECT_EQ(config->channels, c.expected.channels) << c.id;
    EXPECT_EQ(config->sample_rate, c.expected.sample_rate) << c.id;
    EXPECT_EQ(config->format, c.expected.format) << c.id;
  }
  // The 24-bit stereo device opens: the server hands over float at its rate and
  // channel count.
  auto buffer = std::make_shared<CaptureBuffer>();
  // Opening in Interleaved mode checks that a 24-bit stereo device is handed over as float with
  // its channels kept.
  auto studio = open_capture_stream(host, Device{"studio", "Studio"}, CaptureMode::Interleaved, buffer);
  ASSERT_TRUE(studio) << studio.error();
  EXPECT_EQ(studio->config.format, SampleFormat::F32);
  EXPECT_EQ(studio->config.channels, 2u);
  EXPECT_EQ(studio->config.sample_rate, 48000u);
}

TEST_F(Pulse, CapturesWhatIsPlayedIntoTheMicrophone) {
  // A per-process directory keeps runs from sharing the tone file.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("anvil-capture-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto wav = (dir / "tone.wav").string();
  // Writes 0.6 s of a 1000 Hz sine at half scale as 16-bit mono at 48000 Hz.
  ASSERT_EQ(sh(fmt::format("sox -n -r 48000 -c 1 -b 16 {} synth 0.6 sine 1000 vol 0.5", wav)), 0);

  auto &host = system_audio_host();
  auto buffer = std::make_shared<CaptureBuffer>();
  auto device = find_input_device(host, std::nullopt);
  ASSERT_TRUE(device);
  auto stream = open_capture_stream(host, *device, CaptureMode::MonoAverage, buffer);
  ASSERT_TRUE(stream) << stream.error();
  // paplay returns once the file has played; the 200 ms pause lets the last samples reach the
  // buffer before the stream closes.
  ASSERT_EQ(sh(fmt::format("paplay --device=mic_feed {}", wav)), 0);
  std::this_thread::sleep_for(200ms);
  stream->stream.reset(); // closing ends the capture

  // take_all empties the queue, so the size check at the end sees only samples that arrived after
  // closing.
  auto samples = *buffer->with([](SampleQueue &q) { return q.take_all(); });
  float peak = 0;
  std::size_t loud = 0;
  for (float s : samples) {
    peak = std::max(peak, std::abs(s));
    // 0.25 is half the expected peak of 0.5.
    loud += std::abs(s) > 0.25f;
  }
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  // A sine is above half its peak two thirds of the time: 0.6 s at 48 kHz, once.
  EXPECT_NEAR(static_cast<double>(loud), 0.6 * 48000 * 2 / 3, 0.6 * 48000 * 2 / 3 * 0.1);
  // Waits past any callback still in flight; with the stream closed, nothing more should land in
  // the buffer.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*buffer->with([](SampleQueue &q) { return q.size(); }), 0u) << "nothing after closing";
  std::filesystem::remove_all(dir);
}

TEST_F(Pulse, NoServerGivesTheLayersText) {
  // The current server address is saved so the test can put it back.
  const std::string saved = std::getenv("PULSE_SERVER");
  ::setenv("PULSE_SERVER", "unix:/nonexistent/anvil/socket", 1);
  auto names = list_input_names(system_audio_host());
  auto def = find_input_device(system_audio_host(), std::nullopt);
  ::setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), "Connection refused");
  // Listing passes the connection error through, while the default-device lookup turns it into the
  // generic no-microphone text.
  EXPECT_EQ(def.error(), "No microphone detected — plug one in and try again.");
}

} // namespace
} // namespace anvil::audio
