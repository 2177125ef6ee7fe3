// cw_start, cw_stop and the decode loop over a fake audio host: arguments, device
// failures through the start handshake, and events from samples fed by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../audio/fake_host.h"
#include "cw/commands.h"
#include "cw/decoder.h"
#include "cw/recording.h"
#include "event_log.h"
#include "support/morse_signal.h"
#include "support/wav_file.h"

namespace anvil::cw {
namespace {

using namespace std::chrono_literals;
using audio::testing::FakeHost;

// Formats a result as "ok " plus its JSON dump or "error " plus its message, so success and
// failure compare as one string.
std::string outcome(const CommandResult &r) { return r ? "ok " + r->dump() : "error " + r.error(); }

// Each test gets a fresh host, state, registry and event log; the commands are registered against
// this host, so every stream they open is a FakeStream the test can feed by hand.
struct Fixture {
  FakeHost host;
  std::shared_ptr<CwState> state = std::make_shared<CwState>();
  Registry registry;
  testing::EventLog log;
  // The commands send their events to this log, which the tests read back.
  Context ctx{nullptr, &log};

  Fixture() {
    host.devices = {{"usb", "USB Audio"}, {"studio", "Studio"}};
    host.default_in = audio::Device{"usb", "USB Audio"};
    // usb runs at 8000 Hz stereo float and studio at 48000 Hz stereo 24-bit, so tests can feed 8
    // kHz audio and check that a 24-bit device still opens.
    host.configs.emplace("usb", audio::StreamConfig{2, 8000, audio::SampleFormat::F32});
    host.configs.emplace("studio", audio::StreamConfig{2, 48000, audio::SampleFormat::I24});
    register_commands(registry, CwDeps{state, &host});
  }
  // Stops any session still running so its worker thread ends with the fixture; with nothing
  // running, cw_stop still answers ok.
  ~Fixture() { registry.call("cw_stop", Json::object(), ctx); }
  std::string call(const char *name, Json args = Json::object()) { return outcome(registry.call(name, args, ctx)); }
};

struct StartCase {
  const char *name;
  Json args;
  std::string expected;
};

class Start : public ::testing::TestWithParam<StartCase> {};

TEST_P(Start, AnswersAndLeavesNothingRunningOnError) {
  const auto &c = GetParam();
  Fixture f;
  // The tone bounds 100 and 3000 are inclusive; 99.5, 3000.5 and 1e300 all get the range message,
  // while a string fails argument parsing before any range check.
  EXPECT_EQ(f.call("cw_start", c.args), c.expected);
  bool running = *f.state->with([](std::optional<CwSession> &s) { return s.has_value(); });
  // A session is stored exactly when the call answers "ok null"; every error leaves the slot
  // empty.
  EXPECT_EQ(running, c.expected == "ok null");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Start,
    ::testing::Values(
        StartCase{"defaults", Json::object(), "ok null"},
        StartCase{"null_arguments_count_as_absent", Json{{"toneHz", nullptr}, {"deviceName", nullptr}}, "ok null"},
        StartCase{"lowest_tone", Json{{"toneHz", 100}}, "ok null"},
        StartCase{"highest_tone", Json{{"toneHz", 3000}}, "ok null"},
        StartCase{"named_device", Json{{"deviceName", "USB Audio"}}, "ok null"},
        StartCase{"tone_too_low", Json{{"toneHz", 99.5}}, "error CW tone must be between 100 and 3000 Hz"},
        StartCase{"tone_too_high", Json{{"toneHz", 3000.5}}, "error CW tone must be between 100 and 3000 Hz"},
        StartCase{"tone_beyond_float", Json{{"toneHz", 1e300}}, "error CW tone must be between 100 and 3000 Hz"},
        StartCase{"tone_not_a_number", Json{{"toneHz", "700"}},
                  "error invalid args `toneHz` for command `cw_start`: invalid type: string \"700\", expected f32"},
        StartCase{"unknown_device", Json{{"deviceName", "Headset"}},
                  "error Audio input \"Headset\" is not available — was it unplugged?"},
        StartCase{"device_in_24_bit_converted_by_the_server", Json{{"deviceName", "Studio"}}, "ok null"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Start, NoDefaultInput) {
  Fixture f;
  f.host.default_in.reset();
  // With no default input and no name given, the start fails before any stream is built.
  EXPECT_EQ(f.call("cw_start"), "error No microphone detected — plug one in and try again.");
}

TEST(Start, StreamThatWillNotStart) {
  Fixture f;
  f.host.start_error = "Device or resource busy";
  // The stream is built but will not start, and the handshake passes that text back.
  EXPECT_EQ(f.call("cw_start"), "error Could not start microphone: Device or resource busy");
}

TEST(Session, DecodesFedSamplesUntilStopped) {
  Fixture f;
  ASSERT_EQ(f.call("cw_start", Json{{"toneHz", 800}}), "ok null");
  // The first session keeps running; a second start is refused.
  EXPECT_EQ(f.call("cw_start"), "error Already listening");
  ASSERT_NE(f.host.last, nullptr);
  EXPECT_TRUE(f.host.last->started);

  // Stereo at the device's 8 kHz, both channels carrying the signal.
  ::anvil::testing::MorseSignal s;
  s.sample_rate = 8000;
  s.tone = 800;
  auto mono = ::anvil::testing::morse_audio("VVV TEST", s);
  std::vector<float> stereo;
  for (float x : mono) {
    stereo.push_back(x);
    stereo.push_back(x);
  }
  // 1600 interleaved values are 800 frames, 100 ms at 8 kHz; min makes the last piece take only
  // what is left.
  for (std::size_t i = 0; i < stereo.size(); i += 1600)
    f.host.last->capture(std::span<const float>(stereo).subspan(i, std::min<std::size_t>(1600, stereo.size() - i)));
  // Waits up to 5 s for the decoded text to contain "TEST".
  EXPECT_EQ(::anvil::testing::tidy(f.log.wait_for_text("TEST", 5s)), "VVV TEST");
  EXPECT_GE(f.log.levels(), 1u) << "the meter hears from the decoder";

  EXPECT_EQ(*f.host.closed, 0);
  EXPECT_EQ(f.call("cw_stop"), "ok null");
  EXPECT_EQ(*f.host.closed, 1) << "the worker closed its stream before cw_stop answered";
  // Counting levels before and after a pause shows the loop emits nothing once cw_stop has
  // answered.
  const auto levels = f.log.levels();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.log.levels(), levels) << "nothing decoded after cw_stop";
  EXPECT_EQ(f.call("cw_stop"), "ok null");
  EXPECT_EQ(f.call("cw_start"), "ok null") << "a new session after a stop";
}

// Feeds mono audio to the fake device in 200 ms pieces, as stereo.
void feed(FakeHost &host, const std::vector<float> &mono) {
  std::vector<float> stereo;
  for (float x : mono) {
    stereo.push_back(x);
    stereo.push_back(x);
  }
  // 3200 interleaved values are 1600 frames at 8 kHz; min keeps the last piece inside the vector.
  for (std::size_t i = 0; i < stereo.size(); i += 3200)
    host.last->capture(std::span<const float>(stereo).subspan(i, std::min<std::size_t>(3200, stereo.size() - i)));
}

// A new TONE reaches the running decoder: a sender at 1500 Hz, far outside the AFC's
// reach of the 700 Hz the session started with, decodes after cw_set_tone.
TEST(Session, RetunesWhileListening) {
  Fixture f;
  ASSERT_EQ(f.call("cw_start"), "ok null");
  ::anvil::testing::MorseSignal s;
  s.sample_rate = 8000;
  s.tone = 1500;
  feed(f.host, ::anvil::testing::morse_audio("TEST", s));
  // Gives the loop time to work through the fed audio before checking that nothing was decoded.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(::anvil::testing::tidy(f.log.text()), "") << "not heard at 700 Hz";
  // The tone changes on the running session; the same stream keeps being fed, with no restart.
  EXPECT_EQ(f.call("cw_set_tone", Json{{"toneHz", 1500}}), "ok null");
  feed(f.host, ::anvil::testing::morse_audio("VVV CQ DE K1ABC", s));
  EXPECT_EQ(::anvil::testing::tidy(f.log.wait_for_text("K1ABC", 5s)), "VVV CQ DE K1ABC");
}

struct SetToneCase {
  const char *name;
  bool running;
  Json args;
  std::string expected;
};

class SetTone : public ::testing::TestWithParam<SetToneCase> {};

TEST_P(SetTone, Answers) {
  const auto &c = GetParam();
  Fixture f;
  if (c.running) {
    ASSERT_EQ(f.call("cw_start"), "ok null");
  }
  // The range is checked before whether a session runs: 3001 with nothing running gets the range
  // error, not "Not listening".
  EXPECT_EQ(f.call("cw_set_tone", c.args), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetTone,
    ::testing::Values(SetToneCase{"running", true, Json{{"toneHz", 600}}, "ok null"},
                      SetToneCase{"lowest", true, Json{{"toneHz", 100}}, "ok null"},
                      SetToneCase{"not_listening", false, Json{{"toneHz", 600}}, "error Not listening"},
                      SetToneCase{"too_low", true, Json{{"toneHz", 99}},
                                  "error CW tone must be between 100 and 3000 Hz"},
                      SetToneCase{"too_high_and_not_listening", false, Json{{"toneHz", 3001}},
                                  "error CW tone must be between 100 and 3000 Hz"},
                      SetToneCase{"missing", true, Json::object(),
                                  "error invalid args `toneHz` for command `cw_set_tone`: missing field `toneHz`"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- the level meter's pace ----------------------------------------------------------

// Times in milliseconds on a clock the test moves; which events reach the page.
struct PaceCase {
  const char *name;
  std::vector<std::pair<int, const char *>> events; // (time, event)
  std::vector<std::pair<int, const char *>> passed;
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const PaceCase &c, std::ostream *os) { *os << c.name; }

class Pace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(Pace, LevelsAtTheMetersFrameRateDecodesAlways) {
  const auto &c = GetParam();
  testing::EventLog log;
  auto now = std::chrono::steady_clock::time_point{};
  // LevelRate reads time through the given function, so each event sees the time the test set and
  // the result does not depend on the wall clock.
  LevelRate paced(&log, [&] { return now; });
  std::vector<std::pair<int, const char *>> passed;
  for (auto [ms, event] : c.events) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms);
    const auto before = log.events().size();
    paced.emit(event, Json{{"text", ""}});
    // An event counts as passed if it added an entry to the log.
    if (log.events().size() > before)
      passed.emplace_back(ms, event);
  }
  EXPECT_EQ(passed, c.passed);
}

// One cw-level event every step_ms from 0 up to, but not including, until_ms.
std::vector<std::pair<int, const char *>> levels_every(int step_ms, int until_ms) {
  std::vector<std::pair<int, const char *>> out;
  for (int t = 0; t < until_ms; t += step_ms)
    out.emplace_back(t, "cw-level");
  return out;
}

// Levels keep to a 33.3 ms grid while blocks come on time: after 0 the next is due at 33.3, so 40
// passes, then 66.7, so 70 passes; after a gap the grid restarts from the level that passed, so in
// the burst 520 passes, the next is due at 553.3, 540 is dropped and 560 passes; decode events
// always pass and leave the grid alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Pace,
    ::testing::Values(
        // Blocks every 10 ms: frames due at 0, 33.3, 66.7, 100, ... pass with the block then.
        PaceCase{"blocks_of_10_ms",
                 levels_every(10, 210),
                 {{0, "cw-level"},
                  {40, "cw-level"},
                  {70, "cw-level"},
                  {100, "cw-level"},
                  {140, "cw-level"},
                  {170, "cw-level"},
                  {200, "cw-level"}}},
        PaceCase{"decodes_between_frames",
                 {{0, "cw-level"}, {5, "cw-decode"}, {10, "cw-level"}, {12, "cw-decode"}, {40, "cw-level"}},
                 {{0, "cw-level"}, {5, "cw-decode"}, {12, "cw-decode"}, {40, "cw-level"}}},
        // A burst of blocks (the SDR reads half a second at once) gives one level.
        PaceCase{"burst_of_blocks",
                 {{0, "cw-level"},
                  {0, "cw-level"},
                  {1, "cw-level"},
                  {520, "cw-level"},
                  {520, "cw-level"},
                  {540, "cw-level"},
                  {560, "cw-level"}},
                 {{0, "cw-level"}, {520, "cw-level"}, {560, "cw-level"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Pace, ThirtyPerSecondOverTenSecondsOfBlocks) {
  testing::EventLog log;
  auto now = std::chrono::steady_clock::time_point{};
  LevelRate paced(&log, [&] { return now; });
  for (int block = 0; block < 1000; ++block) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(10 * block);
    paced.emit("cw-level", Json::object());
  }
  // 1000 blocks of 10 ms span 10 s, and at 30 levels a second that gives 300.
  EXPECT_EQ(log.levels(), 300u);
}

// --- the loop itself --------------------------------------------------------------------

TEST(DecodeLoop, EndsOnStopAndOnAPoisonedBuffer) {
  audio::CaptureBuffer buffer;
  audio::StopFlag stop;
  testing::EventLog log;
  // run_decode_loop blocks until it is stopped or its buffer is poisoned, so it runs on its own
  // thread.
  std::thread loop([&] { run_decode_loop(&log, buffer, stop, 8000, 700); });
  buffer.with([](audio::SampleQueue &q) {
    // 80 * 3 + 10 = 250 samples: three full 80-sample blocks, each giving one level event, and a
    // 10-sample remainder the loop leaves queued.
    std::vector<float> blocks(80 * 3 + 10, 0.0f);
    q.append(blocks);
  });
  EXPECT_TRUE(log.wait_for_levels(3, 2s));
  stop.set();
  loop.join();
  EXPECT_EQ(log.levels(), 3u);
  EXPECT_EQ(*buffer.with([](audio::SampleQueue &q) { return q.size(); }), 10u) << "a partial block stays";

  audio::StopFlag never;
  try {
    buffer.with([](audio::SampleQueue &) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error &) {
  }
  // never is never set, so this loop can only end because the buffer is poisoned.
  std::thread poisoned([&] { run_decode_loop(&log, buffer, never, 8000, 700); });
  poisoned.join(); // returns by itself
  // The loop over the poisoned buffer returns without emitting a level.
  EXPECT_EQ(log.levels(), 3u);
}

TEST(DecodeLoop, EventsAreJsonWithMembersInOrder) {
  audio::CaptureBuffer buffer;
  audio::StopFlag stop;
  testing::EventLog log;
  // Queued before the loop starts, so the loop has exactly one block to read and emits one event.
  buffer.with([](audio::SampleQueue &q) { q.append(std::vector<float>(80, 0.0f)); });
  std::thread loop([&] { run_decode_loop(&log, buffer, stop, 8000, 700); });
  ASSERT_TRUE(log.wait_for_levels(1, 2s));
  stop.set();
  loop.join();
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "cw-level");
  // Members come in the order morse, text, wpm, level, mark; for silence the text fields are
  // empty, the level is 0 and mark is false.
  EXPECT_EQ(events[0].second.dump(), R"({"morse":"","text":"","wpm":20.0,"level":0.0,"mark":false})");
}

// --- recordings -------------------------------------------------------------------------

TEST(Recording, DecodesWavAndFlacInAnyChannelCount) {
  auto dir = std::filesystem::temp_directory_path() / ("anvil-cw-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::anvil::testing::MorseSignal s;
  s.sample_rate = 22050;
  s.tone = 600;
  s.wpm = 25;
  s.tail_s = 0.05f; // the decoder adds its own trailing silence
  auto mono = ::anvil::testing::morse_audio("VVV CQ DE W1AW", s);
  std::vector<float> stereo;
  for (float x : mono) {
    stereo.push_back(x);
    stereo.push_back(0.0f); // the tone on one channel only still decodes after averaging
  }
  ASSERT_TRUE(::anvil::testing::write_wav(dir / "mono.wav", mono, 22050));
  // The stereo copy goes into a 16-bit FLAC, so the reader is exercised on both file types and
  // both channel counts.
  ASSERT_TRUE(::anvil::testing::write_wav(dir / "stereo.flac", stereo, 22050, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  for (const char *name : {"mono.wav", "stereo.flac"}) {
    auto text = decode_recording(dir / name, 600);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "VVV CQ DE W1AW") << name;
  }
  std::filesystem::remove_all(dir);
}

// One decoder for both roads: the same samples through decode-cw's file reader and
// through the live loop, fed in blocks of another size, give the same text. At -8 dB
// the duration model engages mid-call and decodes the call's opening again, which the
// live side holds back until then.
TEST(Recording, LiveLoopAndFileAgreeOnTheSameSamples) {
  // At 3 dB the live text must also be close to what was sent; at -8 dB only agreement between the
  // two paths is required.
  for (float snr : {3.0f, -8.0f}) {
    auto dir = std::filesystem::temp_directory_path() / ("anvil-cw-same-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::anvil::testing::MorseSignal s;
    s.sample_rate = 8000;
    s.snr_db = snr;
    s.jitter = 0.1f;
    s.wpm = 28;
    s.tail_s = 1.5f;
    const std::string sent = "CQ CQ DE W1AW W1AW K";
    auto audio = ::anvil::testing::morse_audio(sent, s);
    // The file holds 16-bit samples: the live side gets exactly those.
    for (float &x : audio)
      x = static_cast<float>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f)) / 32767.0f;
    ASSERT_TRUE(::anvil::testing::write_wav(dir / "take.wav", audio, 8000));
    auto from_file = decode_recording(dir / "take.wav", 700);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(from_file) << from_file.error();

    audio::CaptureBuffer buffer;
    audio::StopFlag stop;
    testing::EventLog log;
    std::thread loop([&] { run_decode_loop(&log, buffer, stop, 8000, 700); });
    std::vector<float> padded = audio;
    // 8000 * 13 / 10 = 10400 zeros, 1.3 s at 8 kHz.
    padded.resize(audio.size() + 8000 * 13 / 10, 0.0f); // the silence the file reader adds
    // 333 is not a multiple of 80, so block boundaries fall in the middle of pieces.
    for (std::size_t i = 0; i < padded.size(); i += 333)
      buffer.with([&](audio::SampleQueue &q) {
        q.append(std::span<const float>(padded).subspan(i, std::min<std::size_t>(333, padded.size() - i)));
      });
    // Waits until the decoded text contains "K", the last character sent, or 5 s pass.
    const auto live = ::anvil::testing::tidy(log.wait_for_text("K", 5s));
    stop.set();
    loop.join();
    EXPECT_EQ(live, *from_file) << snr << " dB";
    if (snr > 0) {
      // At most one character in ten may differ between what was sent and what the live loop
      // decoded.
      EXPECT_LE(::anvil::testing::char_error_rate(sent, live), 0.1) << live;
    }
  }
}

TEST(Recording, UnreadableFileSaysWhy) {
  auto text = decode_recording("/nonexistent/anvil/take.wav", 700);
  ASSERT_FALSE(text);
  // The message names the path and ends with the reader's own reason.
  EXPECT_TRUE(text.error().starts_with("Could not read recording /nonexistent/anvil/take.wav: ")) << text.error();
}

} // namespace
} // namespace anvil::cw
