// talkback_start / talkback_stop on a scripted audio host: the handshake texts, the
// recording's format and length, the limit, and the stop path's failures in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include <fmt/format.h>

#include "lib/registry.h"
#include "support/speech_model.h"
#include "talkback/commands.h"
#include "talkback/resample.h"
#include "talkback/talkback.h"

namespace anvil::talkback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One capture device whose stream the test drives by hand.
struct Line {
  // Guards callback against a feed racing the stream's destructor: a feed after the stream is gone
  // finds callback empty and drops its samples.
  std::mutex mutex;
  audio::CaptureCallback callback; // empty once the stream is closed
  // Atomic so the test thread can poll it while the stream is destroyed on another thread, as the
  // limit test does.
  std::atomic<bool> closed{false};

  // Runs the callback synchronously on the caller's thread while holding the mutex, so the samples
  // are delivered before feed returns.
  void feed(std::vector<float> samples) {
    std::lock_guard lock(mutex);
    if (callback)
      callback(std::span<const float>(samples));
  }
};

// Stream handed to talkback; destroying it detaches the Line, which is how the tests see that the
// microphone was closed.
struct LineStream final : audio::Stream {
  std::shared_ptr<Line> line;
  std::string start_error;
  // An empty start_error means a successful start; otherwise its text becomes the failure.
  Status start() override { return start_error.empty() ? Status{} : fail(start_error); }
  // Taking the lock makes the destructor wait for a feed already in progress before it clears the
  // callback.
  ~LineStream() override {
    std::lock_guard lock(line->mutex);
    line->callback = nullptr;
    line->closed = true;
  }
};

// Audio host scripted through its public fields: whether a default input exists, the configuration
// it reports, build and start errors, and a delay while opening. On the output side it has no
// default device, and building an output stream fails.
class ScriptedHost final : public audio::AudioHost {
public:
  bool has_default = true;
  // Held as an Expected so a row can make the configuration query itself fail.
  Expected<audio::StreamConfig> config = audio::StreamConfig{2, 48000, audio::SampleFormat::F32};
  std::string build_error, start_error;
  std::chrono::milliseconds open_delay{0};
  // Set inside build_input_stream before the delay, so a test can wait until talkback_start is
  // blocked in the host.
  std::atomic<bool> opening{false}; // a stream is being built
  // Shows what talkback asked for, for example F32 when the device reports I24.
  audio::StreamConfig requested;    // what the last stream was built with
  // Shared by the host and every stream it builds; each build reattaches the callback to this same
  // Line.
  std::shared_ptr<Line> line = std::make_shared<Line>();

  Expected<std::vector<audio::Device>> capture_devices() override { return std::vector{mic}; }
  Expected<std::optional<audio::Device>> default_input() override {
    return has_default ? std::optional(mic) : std::nullopt;
  }
  Expected<audio::StreamConfig> default_input_config(const audio::Device &) override { return config; }
  // Runs on whatever thread talkback builds the stream on, so open_delay stalls that thread, not
  // the test.
  Expected<std::unique_ptr<audio::Stream>> build_input_stream(const audio::Device &, const audio::StreamConfig &wanted,
                                                              audio::CaptureCallback callback) override {
    requested = wanted;
    opening = true;
    std::this_thread::sleep_for(open_delay);
    if (!build_error.empty())
      return fail(build_error);
    auto stream = std::make_unique<LineStream>();
    stream->line = line;
    stream->start_error = start_error;
    // Reset so that a newly built stream reads as open.
    line->closed = false;
    line->callback = std::move(callback);
    return std::unique_ptr<audio::Stream>(std::move(stream));
  }
  Expected<std::optional<audio::Device>> default_output() override { return std::nullopt; }
  Expected<audio::StreamConfig> default_output_config(const audio::Device &) override { return config; }
  Expected<std::unique_ptr<audio::Stream>> build_output_stream(const audio::Device &, const audio::StreamConfig &,
                                                               audio::RenderCallback) override {
    return fail("no output here");
  }

private:
  // Both capture_devices and default_input hand out this one device.
  audio::Device mic{"mic", "Test Microphone"};
};

// --- start ---------------------------------------------------------------------

struct StartRow {
  std::string name;
  // Mutates the host before the start so that one step fails.
  std::function<void(ScriptedHost &)> setup;
  std::string error;
};
// Lets gtest print a parameter by its row name.
void PrintTo(const StartRow &row, std::ostream *os) { *os << row.name; }

class TalkbackStartFails : public testing::TestWithParam<StartRow> {};

// After a failed start, finish_recording must answer "Not recording", which shows that no session
// was left behind.
TEST_P(TalkbackStartFails, WithTheDeviceTextAndLeavesNoSession) {
  ScriptedHost host;
  GetParam().setup(host);
  TalkbackState state;
  auto started = talkback_start(state, host);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), GetParam().error);
  auto stopped = finish_recording(state);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Not recording");
}

// The first two rows fail at different host calls yet give the same text; build and start failures
// carry the host's own text after a prefix. A 3500 ms open delay exceeds the 3 s handshake limit.
INSTANTIATE_TEST_SUITE_P(Table, TalkbackStartFails,
                         testing::Values(StartRow{"no_default_input", [](auto &h) { h.has_default = false; },
                                                  "No microphone detected — plug one in and try again."},
                                         StartRow{"no_default_configuration", [](auto &h) { h.config = fail("gone"); },
                                                  "No microphone detected — plug one in and try again."},
                                         StartRow{"stream_cannot_be_built", [](auto &h) { h.build_error = "busy"; },
                                                  "Could not open microphone: busy"},
                                         StartRow{"stream_cannot_start", [](auto &h) { h.start_error = "denied"; },
                                                  "Could not start microphone: denied"},
                                         // The handshake answers at its limit; the late worker is
                                         // abandoned with its stop flag set.
                                         StartRow{"device_slower_than_three_seconds",
                                                  [](auto &h) { h.open_delay = 3500ms; },
                                                  "Microphone did not respond in time."}));

// The device reports 24-bit samples, but talkback asks the host for F32, so the fed floats come
// back unchanged, with no rescaling.
TEST(Talkback, A24BitMicrophoneRecordsThroughTheServersFloatConversion) {
  ScriptedHost host;
  host.config = audio::StreamConfig{1, 48000, audio::SampleFormat::I24};
  TalkbackState state;
  ASSERT_EQ(talkback_start(state, host), Status{});
  EXPECT_EQ(host.requested.format, audio::SampleFormat::F32);
  host.line->feed({0.25f, -0.5f});
  auto recording = finish_recording(state);
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_EQ(recording->samples, (std::vector<float>{0.25f, -0.5f}));
}

// The fault this guards: a stop sent while the start still waited for the sound server
// waited as long as the start (up to 30 s).
TEST(Talkback, StopWhileTheMicrophoneIsStillOpeningAnswersAtOnce) {
  ScriptedHost host;
  host.open_delay = 2500ms; // within the 3 s limit: only the stop can end the start early
  TalkbackState state;
  // Written by the starter thread and read only after join.
  Kinded<void> started;
  std::atomic<bool> answered{false};
  // The start runs on its own thread because talkback_start blocks until the host's build returns
  // or its limit passes.
  std::thread starter([&] {
    started = talkback_start(state, host);
    answered = true;
  });
  // Spins until the host is inside build_input_stream, so the stop lands while the start is still
  // waiting.
  while (!host.opening)
    std::this_thread::sleep_for(1ms);
  // No recording exists yet, so the stop fails at once rather than waiting for the open.
  auto stopped = finish_recording(state);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Not recording");
  // At most 100 polls of 10 ms, about 1 s, which is shorter than the 2500 ms delay, so answered
  // proves the start returned before the host finished.
  for (int i = 0; i < 100 && !answered; ++i) // a second at most, well short of the open delay
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(answered) << "the start answered without waiting for the microphone";
  starter.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Stopped before the microphone started.");
  // Once the late build does finish, its stream does not become a session.
  EXPECT_EQ(finish_recording(state).error(), "Not recording") << "the late microphone was not kept";
}

// --- stop ----------------------------------------------------------------------

TEST(Talkback, SecondStartWhileRecordingLeavesTheFirstRunning) {
  ScriptedHost host;
  TalkbackState state;
  ASSERT_EQ(talkback_start(state, host), Status{});
  // The first session must survive a rejected second start; the comparison checks the error kind
  // as well as the text.
  auto again = talkback_start(state, host);
  ASSERT_FALSE(again);
  // The page tells a busy microphone apart by its kind, not its text.
  EXPECT_EQ(again.error(), Failure("Already recording", ErrorKind::DeviceBusy));
  // Samples fed after the rejected start still reach the first session.
  host.line->feed({0.1f, 0.2f});
  auto recording = finish_recording(state);
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_EQ(recording->samples, (std::vector<float>{0.1f, 0.2f}));
}

TEST(Talkback, RecordingKeepsTheDevicesRateChannelsAndInterleavedSamples) {
  ScriptedHost host;
  host.config = audio::StreamConfig{2, 44100, audio::SampleFormat::F32};
  TalkbackState state;
  ASSERT_EQ(talkback_start(state, host), Status{});
  // One second of interleaved stereo at 44.1 kHz: 88200 floats.
  std::vector<float> second(2 * 44100);
  for (std::size_t i = 0; i < second.size(); ++i)
    second[i] = (i % 2 ? -0.25f : 0.5f);
  host.line->feed(second);
  auto recording = finish_recording(state);
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_EQ(recording->format.sample_rate, 44100u);
  EXPECT_EQ(recording->format.channels, 2u);
  EXPECT_EQ(recording->samples, second);
  // finish_recording releases the stream, and its destructor marks the line closed.
  EXPECT_TRUE(host.line->closed) << "stopping closes the microphone";
  // Every frame averages to (0.5 + -0.25) / 2 = 0.125, and one second of audio resamples to 16000
  // samples. Interpolating between equal frames keeps 0.125, so index 5 stands for any sample.
  const auto speech = downmix_and_resample(recording->samples, 2, 44100);
  ASSERT_EQ(speech.size(), 16000u);
  EXPECT_FLOAT_EQ(speech[5], 0.125f);
}

TEST(Talkback, RecordingStopsCapturingAtTheLimit) {
  ScriptedHost host;
  // The limit works out to 300 s at 2 samples a second, which is 600 samples, so a small feed can
  // cross it.
  host.config = audio::StreamConfig{1, 2, audio::SampleFormat::F32}; // 2 Hz: the limit is 600 samples
  TalkbackState state;
  ASSERT_EQ(talkback_start(state, host), Status{});
  const std::size_t limit = recording_sample_limit({2, 1});
  ASSERT_EQ(limit, 600u);
  // One callback of 650 samples goes 50 past the limit.
  host.line->feed(std::vector<float>(limit + 50, 0.5f)); // one callback past the limit
  // Closing can happen off the test thread, so the test polls for up to 2 s.
  for (int i = 0; i < 200 && !host.line->closed; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(host.line->closed) << "the microphone is closed once the limit is reached";
  auto recording = finish_recording(state);
  ASSERT_TRUE(recording) << recording.error();
  // Samples beyond the limit are cut, leaving exactly 600.
  EXPECT_EQ(recording->samples.size(), limit);
}

TEST(Talkback, StopFailuresInOrder) {
  // No model is written here, so the model lookup fails.
  fs::path empty_dir = fs::temp_directory_path() / "talkback-no-model";
  struct Row {
    std::string name;
    bool start;
    std::vector<float> samples;
    Failure error;
  };
  // The lookup tries resources under the first ModelPlaces path, then the model file directly in
  // the second.
  const std::string no_model = "Could not locate speech model: ggml-tiny.en.bin is neither at " +
                               (empty_dir / "resources/ggml-tiny.en.bin").string() + " nor at " +
                               (empty_dir / "data/ggml-tiny.en.bin").string();
  // The rows follow the stop path's checks in order: no session, then an empty capture, then a
  // missing model. For the unstarted row, the line has no callback, so its feed is dropped.
  for (const Row &row : std::vector<Row>{
           {"not_recording", false, {}, "Not recording"},
           {"nothing_captured", true, {}, "No audio captured — try holding the button a little longer."},
           {"no_model", true, {0.1f, 0.1f}, Failure(no_model, ErrorKind::ModelMissing)},
       }) {
    ScriptedHost host;
    TalkbackState state;
    if (row.start) {
      ASSERT_EQ(talkback_start(state, host), Status{}) << row.name;
    }
    host.line->feed(row.samples);
    auto text = talkback_stop(state, ModelPlaces{empty_dir, empty_dir / "data"});
    ASSERT_FALSE(text) << row.name;
    EXPECT_EQ(text.error(), row.error) << row.name;
    // Every failure ends the session, so a second stop finds none.
    auto again = talkback_stop(state, ModelPlaces{empty_dir, empty_dir / "data"});
    EXPECT_EQ(again.error(), "Not recording") << row.name << ": no session is left behind";
  }
}

// --- through the command bridge, with the generated model -------------------------

class TalkbackCommands : public testing::Test {
protected:
  // mkdtemp gives each test a fresh directory; the generated model sits only in data, while the
  // app path has no resources, so the lookup finds it by the data path.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "talkback-cmd-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "data");
    test_support::write_speech_model(dir_ / "data" / "ggml-tiny.en.bin");
    // The deps keep a pointer to host_; registry_ is declared after host_, so it is destroyed
    // first.
    register_commands(registry_, TalkbackDeps{std::make_shared<TalkbackState>(), &host_, [this] {
                                                return ModelPlaces{dir_ / "app", dir_ / "data"};
                                              }});
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Each call gets empty JSON arguments and a fresh Context.
  Expected<Json> call(const char *name) {
    Context ctx;
    return registry_.call(name, Json::object(), ctx);
  }

  fs::path dir_;
  ScriptedHost host_;
  Registry registry_;
};

// The start answers JSON null; the transcript from the generated model is only checked for being a
// string.
TEST_F(TalkbackCommands, StartThenStopAnswersTheTranscriptAsAString) {
  auto started = call("talkback_start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->is_null());
  std::vector<float> stereo(2 * 48000);
  for (std::size_t i = 0; i < stereo.size(); ++i)
    stereo[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  host_.line->feed(stereo);
  auto text = call("talkback_stop");
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->is_string());
  auto again = call("talkback_stop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Not recording");
}

// One stereo frame at 48 kHz downmixes and resamples to zero speech samples, so the capture is not
// empty, but the speech input is; the transcriber's error is reported, not "No audio captured".
TEST_F(TalkbackCommands, TooShortForOneSpeechSampleIsEmptyInputNotNoAudio) {
  ASSERT_TRUE(call("talkback_start"));
  host_.line->feed({0.2f, 0.2f}); // one stereo frame at 48 kHz
  auto text = call("talkback_stop");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Transcription failed: Input sample buffer was empty.");
}

// The talk button asks first: a missing model is said before any microphone opens.
TEST_F(TalkbackCommands, ModelPathAnswersThePathOrTheMissingModelWithItsKind) {
  Context ctx;
  // answer returns a Failure carrying a message and a kind, unlike call.
  auto found = registry_.answer("talkback_model_path", Json::object(), ctx);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, Json((dir_ / "data" / "ggml-tiny.en.bin").string()));

  fs::remove(dir_ / "data" / "ggml-tiny.en.bin");
  auto missing = registry_.answer("talkback_model_path", Json::object(), ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Failure(fmt::format("Could not locate speech model: ggml-tiny.en.bin is neither at {} "
                                                 "nor at {}",
                                                 (dir_ / "app" / "resources" / "ggml-tiny.en.bin").string(),
                                                 (dir_ / "data" / "ggml-tiny.en.bin").string()),
                                     ErrorKind::ModelMissing));
  // The lookup alone built no input stream.
  EXPECT_FALSE(host_.opening);
}

} // namespace
} // namespace anvil::talkback
