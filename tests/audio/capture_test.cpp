// The capture layer's own logic: sample conversion, device choice, stream opening and
// the start handshake, over a fake host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/capture.h"
#include "audio/session.h"
#include "fake_host.h"

namespace anvil::audio {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

std::vector<float> contents(CaptureBuffer &buffer) {
  return *buffer.with([](SampleQueue &q) { return std::vector<float>(q.view().begin(), q.view().end()); });
}

std::vector<float> captured(CaptureData data, uint16_t channels, CaptureMode mode) {
  CaptureBuffer buffer;
  append_capture(buffer, data, channels, mode);
  return contents(buffer);
}

const float kStereo[] = {0.5f, -0.25f, 1.0f, 0.0f, -1.0f, -1.0f};
// Three values at two channels leave a trailing frame of one sample, which the table expects back
// as 0.75, its own average.
const float kStereoShort[] = {0.5f, -0.25f, 0.75f};
const int16_t kI16[] = {32767, -32768, 0, 16384};

// One row of the conversion table: the input as a float or int16 span, the channel count handed to
// append_capture, the mode, and the floats expected in the buffer afterwards.
struct ConvertCase {
  const char *name;
  CaptureData data;
  uint16_t channels;
  CaptureMode mode;
  std::vector<float> expected;
};

class Convert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(Convert, AppendsConvertedSamples) {
  const auto &c = GetParam();
  auto got = captured(c.data, c.channels, c.mode);
  // Checking the count first stops the loop from indexing past either vector when a case yields
  // the wrong number of samples.
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_FLOAT_EQ(got[i], c.expected[i]) << "sample " << i;
}

// The name lambda turns each row's name into the test name, so a failing row is reported by what
// it covers.
INSTANTIATE_TEST_SUITE_P(Table, Convert,
                         ::testing::Values(ConvertCase{"stereo_f32_averages_each_frame",
                                                       std::span<const float>(kStereo),
                                                       2,
                                                       CaptureMode::MonoAverage,
                                                       {0.125f, 0.5f, -1.0f}},
                                           ConvertCase{"trailing_short_frame_averaged_over_its_length",
                                                       std::span<const float>(kStereoShort),
                                                       2,
                                                       CaptureMode::MonoAverage,
                                                       {0.125f, 0.75f}},
                                           ConvertCase{"zero_channels_counts_as_one",
                                                       std::span<const float>(kStereoShort),
                                                       0,
                                                       CaptureMode::MonoAverage,
                                                       {0.5f, -0.25f, 0.75f}},
                                           ConvertCase{"i16_divides_by_32767",
                                                       std::span<const int16_t>(kI16),
                                                       1,
                                                       CaptureMode::MonoAverage,
                                                       {1.0f, static_cast<float>(-32768 / 32767.0), 0.0f,
                                                        static_cast<float>(16384 / 32767.0)}},
                                           ConvertCase{"interleaved_keeps_every_sample",
                                                       std::span<const float>(kStereo),
                                                       2,
                                                       CaptureMode::Interleaved,
                                                       {0.5f, -0.25f, 1.0f, 0.0f, -1.0f, -1.0f}},
                                           ConvertCase{"interleaved_i16",
                                                       std::span<const int16_t>(kI16),
                                                       2,
                                                       CaptureMode::Interleaved,
                                                       {1.0f, static_cast<float>(-32768 / 32767.0), 0.0f,
                                                        static_cast<float>(16384 / 32767.0)}}),
                         [](const auto &info) { return std::string(info.param.name); });

// The table uses EXPECT_FLOAT_EQ, which allows a few ulps; here 32767 must give exactly 1.0, and
// -32768 must give -32768 / 32767 ≈ -1.0000305, so the negative end is not clamped to -1.
TEST(Convert, I16ExtremesAreExact) {
  auto got = captured(std::span<const int16_t>(kI16), 1, CaptureMode::MonoAverage);
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_NEAR(got[1], -1.0000305f, 1e-7);
}

TEST(Convert, AppendsAfterWhatIsAlreadyThere) {
  CaptureBuffer buffer;
  append_capture(buffer, std::span<const float>(kStereo), 2, CaptureMode::MonoAverage);
  append_capture(buffer, std::span<const float>(kStereoShort), 2, CaptureMode::MonoAverage);
  // The second call's averages, 0.125 and 0.75, land after the first call's three, so appending
  // never clears what was queued.
  EXPECT_EQ(contents(buffer), (std::vector<float>{0.125f, 0.5f, -1.0f, 0.125f, 0.75f}));
}

// Throws from inside the buffer's holder and swallows the exception; the tests that call this
// expect the buffer to be poisoned afterwards.
void poison(CaptureBuffer &buffer) {
  try {
    buffer.with([](SampleQueue &) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error &) {
  }
}

// Once the buffer is poisoned, append_capture is expected to return normally rather than throw,
// and every later with() to answer with an empty result instead of running its function.
TEST(Convert, PoisonedBufferDropsTheCallbackSamples) {
  CaptureBuffer buffer;
  poison(buffer);
  append_capture(buffer, std::span<const float>(kStereo), 2, CaptureMode::MonoAverage);
  EXPECT_TRUE(buffer.poisoned());
  EXPECT_FALSE(buffer.with([](SampleQueue &) {}));
}

// A long backlog drained block by block, with appends in between, comes out whole and
// in order; bounding keeps the newest samples.
TEST(SampleQueue, FirstInFirstOutAcrossCompaction) {
  SampleQueue q;
  std::vector<float> in(300000);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<float>(i);
  // Only 200000 values go in at first; the rest arrive as 50000-value appends during the drain, so
  // order must hold while the front is consumed and the back keeps growing.
  q.append(std::span<const float>(in).first(200000));
  std::vector<float> out, block(480);
  std::size_t fed = 200000;
  // The test relies on take_front filling the whole 480-value block or returning false, so the
  // loop ends once fewer than 480 values remain, as the check after it confirms.
  while (q.take_front(block)) {
    out.insert(out.end(), block.begin(), block.end());
    // out grows in steps of 480, and 48000 is 100 blocks, so appends happen when out reaches 48000
    // and 96000; after the second, fed is 300000 and nothing more is added.
    if (fed < in.size() && out.size() % 48000 == 0) {
      q.append(std::span<const float>(in).subspan(fed, 50000));
      fed += 50000;
    }
  }
  // 300000 is exactly 625 blocks of 480, so this drain leaves nothing, but any remainder in the
  // view is still added before comparing.
  EXPECT_LT(q.size(), block.size());
  out.insert(out.end(), q.view().begin(), q.view().end());
  EXPECT_EQ(out, std::vector<float>(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(fed)));

  // Queues the values 0 to 19999; keeping the newest 12500 drops the first 20000 - 12500 = 7500,
  // so 7500 becomes the front.
  q.append(std::span<const float>(in).first(20000));
  q.keep_newest(12500);
  ASSERT_EQ(q.size(), 12500u);
  EXPECT_EQ(q.view().front(), 7500.0f);
  EXPECT_EQ(q.take_all().size(), 12500u);
  EXPECT_TRUE(q.empty());
}

// --- device choice --------------------------------------------------------------------

FakeHost three_inputs() {
  // Four devices, two of them named "Twin", in no sorted order, with a default that is not listed
  // first, so sorting, deduplication and default choice each show up in the results.
  FakeHost host;
  host.devices = {{"usb", "USB Audio"}, {"twin-a", "Twin"}, {"line", "Line In"}, {"twin-b", "Twin"}};
  host.default_in = Device{"line", "Line In"};
  return host;
}

TEST(ListInputs, SortedBytewiseWithoutDuplicates) {
  auto host = three_inputs();
  host.devices.push_back({"lower", "aux"});
  auto names = list_input_names(host);
  ASSERT_TRUE(names);
  // Bytewise order puts uppercase letters before lowercase, so "aux" sorts after "USB Audio", and
  // the two "Twin" entries come out once.
  EXPECT_EQ(*names, (std::vector<std::string>{"Line In", "Twin", "USB Audio", "aux"}));
}

TEST(ListInputs, EnumerationErrorIsPassedThrough) {
  auto host = three_inputs();
  host.enumerate_error = "Connection refused";
  // The host's enumeration error reaches the caller as its own text, unchanged.
  EXPECT_EQ(list_input_names(host).error(), "Connection refused");
}

// One device-choice case: the name asked for (none means the default), whether the host lacks a
// default, whether enumeration fails, and the id picked or "error " followed by the message.
struct FindCase {
  const char *name;
  std::optional<std::string> requested;
  bool no_default;
  bool enumeration_fails;
  std::string expected; // device id, or "error TEXT"
};

class Find : public ::testing::TestWithParam<FindCase> {};

TEST_P(Find, PicksTheDeviceOrSaysWhy) {
  const auto &c = GetParam();
  auto host = three_inputs();
  if (c.no_default)
    host.default_in.reset();
  if (c.enumeration_fails)
    host.enumerate_error = "Connection refused";
  // Names are compared exactly, so "usb audio" misses "USB Audio"; among duplicates the first in
  // enumeration order wins (twin-a before twin-b); and a failed enumeration is reported as the
  // device not being available rather than with the host's error.
  auto found = find_input_device(host, c.requested);
  // Folds success and failure into one string so each row can state either as its expected value.
  EXPECT_EQ(found ? found->id : "error " + found.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Find,
    ::testing::Values(FindCase{"no_name_takes_the_default", std::nullopt, false, false, "line"},
                      FindCase{"no_name_and_no_default", std::nullopt, true, false,
                               "error No microphone detected — plug one in and try again."},
                      FindCase{"exact_name", "USB Audio", false, false, "usb"},
                      FindCase{"duplicate_name_opens_the_first", "Twin", false, false, "twin-a"},
                      FindCase{"case_matters", "usb audio", false, false,
                               "error Audio input \"usb audio\" is not available — was it unplugged?"},
                      FindCase{"unplugged", "Headset", false, false,
                               "error Audio input \"Headset\" is not available — was it unplugged?"},
                      FindCase{"enumeration_error_is_not_shown", "USB Audio", false, true,
                               "error Audio input \"USB Audio\" is not available — was it unplugged?"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- opening a stream -----------------------------------------------------------------

struct OpenCase {
  const char *name;
  // The device's default configuration, or an error standing for a device that offers none.
  Expected<StreamConfig> config;
  // Empty means building the stream succeeds in the fake host; any text makes the build fail with
  // that text, and start_error does the same for starting.
  std::string build_error;
  std::string start_error;
  std::string expected;
};

class Open : public ::testing::TestWithParam<OpenCase> {};

// Whatever the device stores, the stream asks for 32-bit float at the device's rate and
// channel count and the sound server converts: a 24-bit or 8-bit microphone works.
TEST_P(Open, AsksForFloatAtTheDeviceRateAndChannelsOrSaysWhy) {
  const auto &c = GetParam();
  FakeHost host;
  // configs is keyed by device id, so this entry has to match the "mic" id opened below.
  host.configs.emplace("mic", c.config);
  host.build_error = c.build_error;
  host.start_error = c.start_error;
  auto buffer = std::make_shared<CaptureBuffer>();
  auto opened = open_capture_stream(host, Device{"mic", "Mic"}, CaptureMode::MonoAverage, buffer);
  EXPECT_EQ(opened ? "ok" : "error " + opened.error(), c.expected);
  // requested is recorded before the fake returns its build error, so the format check also runs
  // for the build_fails and start_fails rows; only no_config skips it.
  if (c.config && host.requested) {
    EXPECT_EQ(host.requested->format, SampleFormat::F32);
    EXPECT_EQ(host.requested->channels, c.config->channels);
    EXPECT_EQ(host.requested->sample_rate, c.config->sample_rate);
  }
}

// Every row but f64_mono uses 2 channels at 44100 Hz and varies only the stored format.
StreamConfig config_of(SampleFormat f) { return StreamConfig{2, 44100, f}; }

INSTANTIATE_TEST_SUITE_P(Table, Open,
                         ::testing::Values(OpenCase{"f32", config_of(SampleFormat::F32), "", "", "ok"},
                                           OpenCase{"i16", config_of(SampleFormat::I16), "", "", "ok"},
                                           OpenCase{"i24", config_of(SampleFormat::I24), "", "", "ok"},
                                           OpenCase{"i32", config_of(SampleFormat::I32), "", "", "ok"},
                                           OpenCase{"u8", config_of(SampleFormat::U8), "", "", "ok"},
                                           OpenCase{"f64_mono", StreamConfig{1, 8000, SampleFormat::F64}, "", "", "ok"},
                                           OpenCase{"no_config", fail("gone"), "", "",
                                                    "error No microphone detected — plug one in and try again."},
                                           OpenCase{"build_fails", config_of(SampleFormat::F32), "Access denied", "",
                                                    "error Could not open microphone: Access denied"},
                                           OpenCase{"start_fails", config_of(SampleFormat::I24), "", "Device busy",
                                                    "error Could not start microphone: Device busy"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Open, CallbackFillsTheSharedBufferInMonoAverage) {
  FakeHost host;
  host.configs.emplace("mic", StreamConfig{2, 48000, SampleFormat::F32});
  auto buffer = std::make_shared<CaptureBuffer>();
  auto opened = open_capture_stream(host, Device{"mic", "Mic"}, CaptureMode::MonoAverage, buffer);
  ASSERT_TRUE(opened);
  // open_capture_stream starts the stream it builds, and the returned config carries the device's
  // own rate.
  EXPECT_TRUE(host.last->started);
  EXPECT_EQ(opened->config.sample_rate, 48000u);
  // Calls the callback the stream was built with, as the sound server would; the three stereo
  // frames reach the shared buffer as their averages.
  host.last->capture(std::span<const float>(kStereo));
  EXPECT_EQ(contents(*buffer), (std::vector<float>{0.125f, 0.5f, -1.0f}));
}

// --- the start handshake --------------------------------------------------------------

struct TestSession : SessionBase {
  // The factory sets this to 7, so a control call can prove it reached the stored session.
  int tag = 0;
};

using TestState = DeviceState<TestSession>;

// Succeeds reports success and then waits for stop; Fails reports an error and ends; Silent ends
// without reporting; Hangs sleeps 400 ms, twice the quick limit, then waits for stop without ever
// reporting.
enum class Worker { Succeeds, Fails, Silent, Hangs };

// Field order, as the tests below show: the text for a poisoned state, for a second start, the
// wait for the worker's report, then the texts for a timeout, for a stop during a start and for a
// control call with nothing running.
constexpr Handshake quick{"Test state unavailable", "Already running",           200ms,
                          "Did not start in time",  "Stopped before it started", "Not running"};

// entered is set as soon as the worker runs and ended when it returns; as shared pointers they
// outlive both this struct and the start call.
struct Launched {
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// check is the argument check start_session runs before its factory; the factory then receives the
// stop flag and the report through which the worker must answer.
Kinded<void> start(TestState &state, Worker how, const Launched &l = {}, const Handshake &h = quick,
                   Status check = {}) {
  return start_session(
      state, h, [&] { return check; },
      [&](StopFlag stop, StartReport report) -> Expected<TestSession> {
        TestSession s;
        s.tag = 7;
        // The thread takes copies of how, stop and the flags, and takes the report by move, so it
        // needs nothing from this call's frame once the factory returns.
        s.worker = std::thread([how, stop, entered = l.entered, ended = l.ended, report = std::move(report)]() mutable {
          *entered = true;
          switch (how) {
          case Worker::Succeeds:
            report.success();
            break;
          case Worker::Fails:
            report.error("Device exploded");
            break;
          case Worker::Silent:
            break;
          case Worker::Hangs:
            std::this_thread::sleep_for(400ms);
            break;
          }
          // Fails and Silent end at once; the other two stay alive until the stop flag is set,
          // which is what a stop or an abandoned start has to do for ended to turn true.
          if (how != Worker::Fails && how != Worker::Silent)
            while (!stop.is_set())
              std::this_thread::sleep_for(1ms);
          *ended = true;
        });
        // The session carries the worker thread, so storing it in the state is what lets
        // stop_session join it later.
        return s;
      });
}

bool running(TestState &state) {
  // True only when the state's slot holds a session; the dereference assumes the state is not
  // poisoned.
  return *state.with([](std::optional<TestSession> &s) { return s.has_value(); });
}

std::string text(const Status &s) { return s ? "ok" : s.error(); }
// A Kinded failure carries a message and a kind; only the message is compared here.
std::string text(const Kinded<void> &s) { return s ? "ok" : s.error().message; }

TEST(Handshake, SuccessStoresTheSessionAndStopJoinsIt) {
  TestState state;
  Launched l;
  EXPECT_EQ(text(start(state, Worker::Succeeds, l)), "ok");
  EXPECT_TRUE(running(state));
  EXPECT_FALSE(*l.ended);
  // ended was false while running, so the worker waits on its flag; true right after the answer
  // shows stop_session sets the flag and waits for the thread before returning.
  EXPECT_EQ(text(stop_session(state, quick)), "ok");
  EXPECT_TRUE(*l.ended);
  EXPECT_FALSE(running(state));
  EXPECT_EQ(text(stop_session(state, quick)), "ok") << "stopping with nothing running";
}

TEST(Handshake, SecondStartLeavesTheRunningSessionAlone) {
  TestState state;
  Launched first, second;
  ASSERT_EQ(text(start(state, Worker::Succeeds, first)), "ok");
  // The second start fails without replacing or stopping the first session, whose worker keeps
  // waiting.
  auto again = start(state, Worker::Succeeds, second);
  ASSERT_FALSE(again);
  // The page tells a busy device apart by its kind, not its text.
  EXPECT_EQ(again.error(), Failure("Already running", ErrorKind::DeviceBusy));
  EXPECT_FALSE(*first.ended);
  EXPECT_TRUE(running(state));
  // Stops the first session so its worker thread ends before the test returns.
  stop_session(state, quick);
}

// ended_before_answer says whether the worker has finished by the time start answers; it is false
// only for Hangs, which is abandoned after 200 ms while still asleep.
struct FailCase {
  const char *name;
  Worker worker;
  std::string expected;
  bool ended_before_answer;
};

class HandshakeFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(HandshakeFailure, LeavesTheStateEmpty) {
  const auto &c = GetParam();
  TestState state;
  Launched l;
  EXPECT_EQ(text(start(state, c.worker, l)), c.expected);
  EXPECT_FALSE(running(state));
  if (c.ended_before_answer) {
    EXPECT_TRUE(*l.ended);
  }
  // An abandoned worker still ends by itself once it sees the flag.
  for (int i = 0; i < 200 && !*l.ended; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*l.ended);
  EXPECT_EQ(text(start(state, Worker::Succeeds)), "ok") << "the slot is free again";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeFailure,
    ::testing::Values(FailCase{"worker_error_is_the_answer", Worker::Fails, "Device exploded", true},
                      FailCase{"ended_without_report", Worker::Silent, "Did not start in time", true},
                      FailCase{"no_report_in_time_abandons", Worker::Hangs, "Did not start in time", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Handshake, ArgumentCheckFailsBeforeAnyWorker) {
  TestState state;
  Launched l;
  // check returns the failure, start_session answers with its text and runs no factory, so the
  // worker never starts and ended stays false.
  EXPECT_EQ(text(start(state, Worker::Succeeds, l, quick, fail("Bad tone"))), "Bad tone");
  EXPECT_FALSE(running(state));
  EXPECT_FALSE(*l.ended) << "no worker was started";
}

TEST(Handshake, WorkerThatCannotStartIsTheAnswer) {
  TestState state;
  auto started = start_session(
      state, quick, [] { return Status{}; },
      [](StopFlag, StartReport) -> Expected<TestSession> { return fail("Could not start a thread: no memory"); });
  EXPECT_EQ(text(started), "Could not start a thread: no memory");
  EXPECT_EQ(text(start(state, Worker::Succeeds)), "ok") << "the slot is free again";
}

// The fault this guards: the start held the state's lock while it waited for a worker
// stuck on the sound server, so a stop waited as long as the worker did.
TEST(Handshake, StopDuringAStuckStartAnswersAtOnceAndCancelsIt) {
  // With a 60 s limit, a stop that waited for the hung worker would keep the join below waiting
  // that long; the test expects an answer soon after the stop instead.
  constexpr Handshake patient{"Test state unavailable", "Already running",           60s,
                              "Did not start in time",  "Stopped before it started", "Not running"};
  TestState state;
  Launched l;
  std::atomic<bool> answered{false};
  Kinded<void> started;
  // start runs on its own thread because it blocks until the worker reports, the start is stopped
  // or the limit passes.
  std::thread starter([&] {
    started = start(state, Worker::Hangs, l, patient);
    answered = true;
  });
  while (!*l.entered) // the start marks the state before it starts its worker
    std::this_thread::sleep_for(1ms);
  // While the first start is pending its slot is already taken, so a second start gets the busy
  // text.
  EXPECT_EQ(text(start(state, Worker::Succeeds, {}, patient)), "Already running") << "a start is in progress";
  EXPECT_EQ(text(stop_session(state, patient)), "ok");
  starter.join(); // the 60 s limit is not waited out
  EXPECT_TRUE(answered);
  // The pending start learns of the stop and answers with the stopped-before-start text instead of
  // waiting out its limit.
  EXPECT_EQ(text(started), "Stopped before it started");
  EXPECT_FALSE(running(state));
  // The worker may still be in its 400 ms sleep; the loop allows up to 200 × 5 ms = 1 s for it to
  // wake, see the flag and end.
  for (int i = 0; i < 200 && !*l.ended; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*l.ended) << "the cancelled worker saw its stop flag";
}

TEST(Handshake, ControlsReachOnlyARunningSession) {
  TestState state;
  // Runs with_session and returns the session's tag as text, or the error text when there is no
  // session.
  auto tag = [&] {
    int seen = 0;
    auto s = with_session(state, quick, [&](TestSession &session) -> Status {
      seen = session.tag;
      return {};
    });
    return s ? std::to_string(seen) : s.error();
  };
  EXPECT_EQ(tag(), "Not running");
  ASSERT_EQ(text(start(state, Worker::Succeeds)), "ok");
  EXPECT_EQ(tag(), "7");
  stop_session(state, quick);
  EXPECT_EQ(tag(), "Not running");
}

TEST(Handshake, PoisonedStateAnswersUnavailable) {
  TestState state;
  // Throwing inside state.with poisons the state, after which start, stop and control calls all
  // answer with the handshake's first text.
  try {
    state.with([](std::optional<TestSession> &) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error &) {
  }
  EXPECT_EQ(text(start(state, Worker::Succeeds)), "Test state unavailable");
  EXPECT_EQ(text(stop_session(state, quick)), "Test state unavailable");
  EXPECT_EQ(text(with_session(state, quick, [](TestSession &) -> Status { return {}; })), "Test state unavailable");
}

} // namespace
} // namespace anvil::audio
