// The SDR receiver over a synthetic I/Q source and a fake speaker: the demodulator, the
// start-up texts, decoding, retuning, the volume and the monitor's render callback.
#include <gtest/gtest.h>

#include "../audio/fake_host.h"
#include "../cw/event_log.h"
#include "cw/commands.h"
#include "sdr/commands.h"
#include "sdr/monitor.h"
#include "sdr/signal.h"
#include "support/morse_signal.h"
#include "synthetic_source.h"

namespace anvil::sdr {
namespace {

using namespace std::chrono_literals;
using audio::testing::FakeHost;
using testing::Control;

// --- demodulation and the numbers around it -------------------------------------------

std::vector<uint8_t> pairs(std::initializer_list<std::pair<uint8_t, uint8_t>> iq, std::size_t repeat = 1) {
  std::vector<uint8_t> out;
  for (std::size_t r = 0; r < repeat; ++r)
    for (auto [i, q] : iq) {
      out.push_back(i);
      out.push_back(q);
    }
  return out;
}

struct DemodCase {
  const char *name;
  std::vector<uint8_t> bytes;
  std::vector<float> expected;
};

class Demodulate : public ::testing::TestWithParam<DemodCase> {};

// Each output sample is compared within a few ULPs, and the sample count must match exactly.
TEST_P(Demodulate, AveragesTheIByteOverTenPairs) {
  const auto &c = GetParam();
  auto got = demodulate_block(c.bytes);
  ASSERT_EQ(got.size(), c.expected.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_FLOAT_EQ(got[i], c.expected[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Table, Demodulate,
                         ::testing::Values(DemodCase{"zero_is_minus_one", pairs({{0, 255}}, 10), {-1.0f}},
                                           DemodCase{"full_is_plus_one", pairs({{255, 0}}, 10), {1.0f}},
                                           DemodCase{"q_is_ignored", pairs({{128, 0}, {127, 255}}, 5), {0.0f}},
                                           DemodCase{"average_of_the_group",
                                                     pairs({{255, 9}, {0, 9}, {255, 9}, {0, 9}, {255, 9}}, 2),
                                                     {0.2f}},
                                           DemodCase{"nineteen_pairs_give_one_sample", pairs({{255, 0}}, 19), {1.0f}},
                                           DemodCase{"leftover_bytes_are_dropped",
                                                     [] {
                                                       auto b = pairs({{0, 0}}, 10);
                                                       b.insert(b.end(), {255, 255, 255}); // a pair and a half
                                                       return b;
                                                     }(),
                                                     {-1.0f}},
                                           DemodCase{"too_short", pairs({{0, 0}}, 9), {}}, DemodCase{"empty", {}, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

// One sample per ten pairs, rounded down: read_bytes / 2 / 10 comes to 13107.
TEST(Demodulate, AFullReadGives13107Samples) {
  std::vector<uint8_t> read(read_bytes, 200);
  EXPECT_EQ(demodulate_block(read).size(), 13107u);
}

TEST(Demodulate, GroupsDoNotCarryIntoTheNextBlock) {
  // 15 pairs make one sample and drop five. The next block starts a fresh group, so b is a clean
  // -1 with no mix of 255s.
  auto a = demodulate_block(pairs({{255, 0}}, 15)); // five pairs left over
  auto b = demodulate_block(pairs({{0, 0}}, 10));
  EXPECT_EQ(a, std::vector<float>{1.0f});
  EXPECT_EQ(b, std::vector<float>{-1.0f});
}

// The centre is freq minus the tone truncated to whole hertz, and it stops at 0 instead of
// wrapping. For example, 7,030,000 - 700.9 gives 7,029,300, while 500 - 700 gives 0.
TEST(Tuning, CentreIsTheFrequencyLessTheWholeHertzTone) {
  struct Case {
    uint32_t freq;
    float tone;
    uint32_t center;
  };
  for (auto c : {Case{7'030'000, 700, 7'029'300}, Case{7'030'000, 700.9f, 7'029'300}, Case{14'060'000, 100, 14'059'900},
                 Case{700, 700, 0}, Case{500, 700, 0}, Case{0, 3000, 0}, Case{UINT32_MAX, 3000, UINT32_MAX - 3000}})
    EXPECT_EQ(center_frequency(c.freq, c.tone), c.center) << c.freq << " " << c.tone;
}

TEST(Volume, ClampedToZeroToOne) {
  struct Case {
    float in, out;
  };
  for (auto c : {Case{1.7f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.5f, 0.5f}, Case{0.0f, 0.0f}, Case{1.0f, 1.0f}})
    EXPECT_EQ(clamp_volume(c.in), c.out) << c.in;
}

// --- the monitor's render callback ----------------------------------------------------

void poison(auto &guarded) {
  // A throw from inside with() leaves the guarded value poisoned. The catch swallows it so the
  // test can go on to check how the poisoned value is handled.
  try {
    guarded.with([](auto &) { throw std::runtime_error("holder failed"); });
  } catch (const std::runtime_error &) {
  }
}

// The renderer runs at audio_rate, so no rate conversion happens: one queued sample per frame,
// times the volume, on every channel. Frames with no sample get 0, overwriting the 9.0 fill. For
// example, 0.5 × 0.5 gives 0.25 twice, and the fourth frame is silent.
TEST(Monitor, EachFrameGetsTheScaledSampleOnEveryChannelThenSilence) {
  auto monitor = std::make_shared<audio::CaptureBuffer>();
  auto volume = std::make_shared<Volume>(0.5f);
  monitor->with([](audio::SampleQueue &q) { q.append(std::vector<float>{0.5f, -0.5f, 0.25f}); });
  MonitorRenderer renderer(monitor, volume, audio_rate);
  std::vector<float> out(8, 9.0f);
  renderer.render(out, 2);
  EXPECT_EQ(out, (std::vector<float>{0.25f, 0.25f, -0.25f, -0.25f, 0.125f, 0.125f, 0.0f, 0.0f}));
  EXPECT_EQ(*monitor->with([](audio::SampleQueue &q) { return q.size(); }), 0u) << "taken samples are removed";

  monitor->with([](audio::SampleQueue &q) { q.append(std::vector<float>{0.5f, 0.5f, 0.5f}); });
  std::vector<float> mono(2);
  // Zero channels are treated as one. Two frames take two of the three samples, leaving 1.
  renderer.render(mono, 0); // zero channels count as one
  EXPECT_EQ(mono, (std::vector<float>{0.25f, 0.25f}));
  EXPECT_EQ(*monitor->with([](audio::SampleQueue &q) { return q.size(); }), 1u);

  // With the volume poisoned, the gain is 1.0: the last queued 0.5 plays as 0.5, then the queue is
  // empty.
  poison(*volume);
  renderer.render(mono, 1);
  EXPECT_EQ(mono, (std::vector<float>{0.5f, 0.0f})) << "a poisoned volume plays at 1.0";
  // A poisoned buffer yields no samples, so every slot is zeroed.
  poison(*monitor);
  std::vector<float> silent(4, 9.0f);
  renderer.render(silent, 2);
  EXPECT_EQ(silent, std::vector<float>(4, 0.0f)) << "a poisoned buffer plays silence";
}

// One second of 700 Hz at 25 kHz is queued, then rendered to a 48 kHz device.
TEST(Monitor, ConvertsToTheDeviceRateAtTheSamePitch) {
  auto monitor = std::make_shared<audio::CaptureBuffer>();
  auto volume = std::make_shared<Volume>(1.0f);
  std::vector<float> tone(25000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 700.0f * static_cast<float>(i) / 25000.0f);
  monitor->with([&](audio::SampleQueue &q) { q.append(tone); });
  MonitorRenderer renderer(monitor, volume, 48000);
  std::vector<float> out(2 * 48000 * 3 / 4); // 0.75 s of stereo
  // Renders in 10 ms calls of 480 stereo frames, as a device callback would.
  for (std::size_t i = 0; i < out.size(); i += 2 * 480)
    renderer.render(std::span<float>(out).subspan(i, 2 * 480), 2);
  // Zero crossings of the left channel over the middle half second: 700 Hz gives 700.
  int crossings = 0;
  // Skips the first 1/8 s (6,000 frames) so the converter's start-up does not count, then looks at
  // 24,000 frames, half a second. 700 Hz crosses zero 1,400 times a second, so 700 are expected.
  for (std::size_t f = 48000 / 8; f < 48000 / 8 + 24000; ++f)
    crossings += (out[2 * f] < 0) != (out[2 * f + 2] < 0);
  EXPECT_NEAR(crossings, 700, 4);
  float peak = 0;
  for (std::size_t f = 48000 / 8; f < 48000 / 8 + 24000; ++f)
    peak = std::max(peak, std::abs(out[2 * f]));
  // At volume 1.0, the converted tone keeps its 0.5 peak.
  EXPECT_NEAR(peak, 0.5f, 0.02f);
  // 0.75 s at 48 kHz takes 0.75 s of 25 kHz audio, and the converter reads a little ahead.
  const auto left = *monitor->with([](audio::SampleQueue &q) { return q.size(); });
  // 0.75 s takes 18,750 of the 25,000 queued samples, leaving about 6,250. The 500 of slack allows
  // for the converter's read-ahead.
  EXPECT_NEAR(static_cast<double>(left), 25000.0 - 18750.0, 500.0);
}

// --- the commands -----------------------------------------------------------------------

struct Rig {
  FakeHost host;
  std::shared_ptr<Control> control = std::make_shared<Control>();
  std::shared_ptr<SdrState> state = std::make_shared<SdrState>();
  Registry registry;
  cw::testing::EventLog log;
  // The context carries the event log, which is where decoded text is collected.
  Context ctx{nullptr, &log};

  Rig() {
    host.default_out = audio::Device{"speaker", "Speaker"};
    host.configs.emplace("speaker", audio::StreamConfig{2, audio_rate, audio::SampleFormat::F32});
    // The CW feature beside it, for cw_set_tone; its microphone never starts here.
    auto routes = std::make_shared<cw::ToneRoutes>();
    // The SDR and CW features share one ToneRoutes, so cw_set_tone can reach a running SDR
    // session.
    register_commands(registry, SdrDeps{state, &host, testing::synthetic_opener(control), routes});
    cw::register_commands(registry, cw::CwDeps{std::make_shared<cw::CwState>(), &host, routes});
  }
  ~Rig() {
    // Lifts any gate (-1 means no gate), so a read blocked in the source returns and sdr_stop can
    // finish.
    control->allow_reads(-1);
    call("sdr_stop");
  }
  std::string call(const char *name, Json args = Json::object()) {
    auto r = registry.call(name, args, ctx);
    // Flattens results to "ok <json>" or "error <text>", so tests compare plain strings.
    return r ? "ok " + r->dump() : "error " + r.error();
  }
  bool running() {
    // Listening means the shared state holds a session.
    return *state->with([](std::optional<SdrSession> &s) { return s.has_value(); });
  }
};

struct StartupCase {
  const char *name;
  std::function<void(Rig &)> arrange;
  Json args;
  std::string expected;
};

class Startup : public ::testing::TestWithParam<StartupCase> {};

// For each failure: the exact text, no session left behind, and no synthetic source still alive.
TEST_P(Startup, FailsWithItsTextAndReleasesTheDongle) {
  const auto &c = GetParam();
  Rig rig;
  c.arrange(rig);
  EXPECT_EQ(rig.call("sdr_start", c.args), c.expected);
  EXPECT_FALSE(rig.running());
  EXPECT_EQ(rig.control->open_count(), 0);
}

const Json kStart{{"freqHz", 7030000}};

INSTANTIATE_TEST_SUITE_P(
    Table, Startup,
    ::testing::Values(
        StartupCase{"no_dongle", [](Rig &r) { r.control->open_error = "no RTL-SDR device found"; }, kStart,
                    "error No RTL-SDR dongle detected (no RTL-SDR device found) — plug one in and try again."},
        StartupCase{"tuner_refuses", [](Rig &r) { r.control->tune_error = "PLL not locked"; }, kStart,
                    "error Could not tune dongle: PLL not locked"},
        StartupCase{"gain_refused", [](Rig &r) { r.control->gain_error = "no gain"; }, kStart,
                    "error Could not set gain: no gain"},
        StartupCase{"rate_refused", [](Rig &r) { r.control->rate_error = "bad rate"; }, kStart,
                    "error Could not set sample rate: bad rate"},
        StartupCase{"no_speaker", [](Rig &r) { r.host.default_out.reset(); }, kStart,
                    "error No speaker/output device detected."},
        StartupCase{"speaker_config", [](Rig &r) { r.host.configs.clear(); }, kStart,
                    "error Could not read speaker config: no such device"},
        StartupCase{
            "speaker_in_i16",
            [](Rig &r) {
              // insert_or_assign replaces the float config set in Rig's constructor.
              r.host.configs.insert_or_assign("speaker", audio::StreamConfig{2, 48000, audio::SampleFormat::I16});
            },
            kStart, "error Unsupported speaker format: I16"},
        StartupCase{"speaker_will_not_open", [](Rig &r) { r.host.build_error = "Access denied"; }, kStart,
                    "error Could not open speaker output: Access denied"},
        StartupCase{"speaker_will_not_start", [](Rig &r) { r.host.start_error = "Suspended"; }, kStart,
                    "error Could not start speaker playback: Suspended"},
        StartupCase{"tone_out_of_range", [](Rig &) {}, Json{{"freqHz", 7030000}, {"toneHz", 3001}},
                    "error CW tone must be between 100 and 3000 Hz"},
        StartupCase{"frequency_not_u32", [](Rig &) {}, Json{{"freqHz", -1}},
                    "error invalid args `freqHz` for command `sdr_start`: invalid value: integer `-1`, expected u32"}),
    [](const auto &info) { return std::string(info.param.name); });

// With no session, the two setters fail, but stopping still succeeds.
TEST(Commands, NothingRunning) {
  Rig rig;
  EXPECT_EQ(rig.call("sdr_set_frequency", Json{{"freqHz", 7040000}}), "error Not listening");
  EXPECT_EQ(rig.call("sdr_set_volume", Json{{"volume", 0.5}}), "error Not listening");
  EXPECT_EQ(rig.call("sdr_stop"), "ok null");
}

TEST(Commands, PoisonedStateAndControls) {
  Rig rig;
  // Real-time pacing keeps the session running while its controls are poisoned.
  rig.control->pace = 1;
  ASSERT_EQ(rig.call("sdr_start", kStart), "ok null");
  // Takes the session's shared retune and volume holders, so they can be poisoned from outside.
  auto session = *rig.state->with([](std::optional<SdrSession> &s) { return std::pair(s->retune, s->volume); });
  poison(*session.first);
  poison(*session.second);
  EXPECT_EQ(rig.call("sdr_set_frequency", Json{{"freqHz", 7040000}}), "error Retune control unavailable");
  EXPECT_EQ(rig.call("sdr_set_volume", Json{{"volume", 0.5}}), "error Volume control unavailable");
  EXPECT_EQ(rig.call("sdr_stop"), "ok null");
  // Once the state itself is poisoned, all four commands fail with one text, start included.
  poison(*rig.state);
  for (const char *name : {"sdr_start", "sdr_stop", "sdr_set_frequency", "sdr_set_volume"})
    EXPECT_EQ(rig.call(name, Json{{"freqHz", 7030000}, {"volume", 1}}), "error SDR state unavailable") << name;
}

TEST(Receiver, DecodesAKeyedCarrierAndStops) {
  Rig rig;
  ::anvil::testing::MorseSignal s;
  s.sample_rate = iq_rate;
  s.wpm = 25;
  s.tail_s = 1.5f;
  rig.control->envelope = ::anvil::testing::morse_envelope("VVV TEST", s);
  rig.control->pace = 8;
  ASSERT_EQ(rig.call("sdr_start", Json{{"freqHz", 7030000}, {"toneHz", 600}}), "ok null");
  // A second start while one is running is refused, and the running session is left alone.
  EXPECT_EQ(rig.call("sdr_start", kStart), "error Already listening");
  EXPECT_EQ(::anvil::testing::tidy(rig.log.wait_for_text("TEST", 5s)), "VVV TEST");
  auto log = rig.control->entries();
  ASSERT_GE(log.size(), 4u);
  // The startup order: open device 0, tune to 7,030,000 - 600 = 7,029,400, auto gain, then the
  // rate.
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{"open 0", "tune 7029400", "auto gain", "rate 250000"}));

  EXPECT_EQ(rig.call("sdr_stop"), "ok null");
  EXPECT_FALSE(rig.running());
  EXPECT_EQ(rig.control->open_count(), 0) << "the dongle is released when sdr_stop answers";
  EXPECT_EQ(*rig.host.closed, 1) << "and the monitor closed";
}

TEST(Receiver, OnlyTheNewestRetuneIsAppliedBeforeTheNextRead) {
  Rig rig;
  // A gate of 0 blocks the first read, so retunes pile up while the receiver waits.
  rig.control->gate = 0;
  ASSERT_EQ(rig.call("sdr_start", kStart), "ok null");
  // Waits until the receiver thread is inside its first read.
  ASSERT_TRUE(rig.control->wait_reads_entered(1, 2s));
  EXPECT_EQ(rig.call("sdr_set_frequency", Json{{"freqHz", 7040000}}), "ok null");
  // 500 Hz less the 700 Hz tone gives a centre of 0.
  EXPECT_EQ(rig.call("sdr_set_frequency", Json{{"freqHz", 500}}), "ok null");
  // Lets exactly one read finish. The log then shows only "tune 0" before the next read, so the
  // earlier 7,039,300 is never applied.
  rig.control->allow_reads(1);
  ASSERT_TRUE(rig.control->wait_reads_entered(2, 2s));
  EXPECT_EQ(rig.control->entries(),
            (std::vector<std::string>{"open 0", "tune 7029300", "auto gain", "rate 250000", "read", "tune 0"}));
  // The session clamps 1.7 to 1.0, and below, -0.2 to 0.0.
  EXPECT_EQ(rig.call("sdr_set_volume", Json{{"volume", 1.7}}), "ok null");
  EXPECT_EQ(*rig.state->with([](std::optional<SdrSession> &s) { return *s->volume->with([](float &v) { return v; }); }),
            1.0f);
  EXPECT_EQ(rig.call("sdr_set_volume", Json{{"volume", -0.2}}), "ok null");
  EXPECT_EQ(*rig.state->with([](std::optional<SdrSession> &s) { return *s->volume->with([](float &v) { return v; }); }),
            0.0f);
}

// cw_set_tone while receiving: the dongle moves so the carrier sounds at the new tone,
// and the decoder listens there from the audio read after the move; the text sent
// after it decodes. Either half alone would hear nothing (the AFC reaches 150 Hz).
TEST(Receiver, NewToneMidStreamMovesTheCentreAndTheDecoder) {
  Rig rig;
  ::anvil::testing::MorseSignal s;
  s.sample_rate = iq_rate;
  s.wpm = 25;
  auto first = ::anvil::testing::morse_envelope("TEST", s);
  // read_bytes / 2 pairs are made per read.
  const std::size_t per_read = read_bytes / 2;
  // Enough reads to cover "TEST", plus one.
  const int first_reads = static_cast<int>(first.size() / per_read + 1);
  // Pads with silence to whole reads, so the second text starts at the first read after the gate
  // opens.
  first.resize(static_cast<std::size_t>(first_reads) * per_read, 0.0f);
  const auto second = ::anvil::testing::morse_envelope("VVV CQ DE W1AW", s);
  first.insert(first.end(), second.begin(), second.end());
  rig.control->envelope = first;
  // The gate admits exactly those reads, so the source blocks before the second text while the
  // tone changes.
  rig.control->gate = first_reads;
  ASSERT_EQ(rig.call("sdr_start", Json{{"freqHz", 7030000}}), "ok null");
  EXPECT_EQ(::anvil::testing::tidy(rig.log.wait_for_text("TEST", 5s)), "TEST");
  EXPECT_EQ(rig.call("cw_set_tone", Json{{"toneHz", 1100}}), "ok null");
  rig.control->allow_reads(-1);
  EXPECT_EQ(::anvil::testing::tidy(rig.log.wait_for_text("W1AW", 10s)), "TEST VVV CQ DE W1AW");
  const auto log = rig.control->entries();
  // The new centre is 7,030,000 - 1,100 = 7,028,900.
  EXPECT_NE(std::find(log.begin(), log.end(), "tune 7028900"), log.end()) << "centre moved to 7030000 - 1100";
  EXPECT_EQ(rig.call("sdr_stop"), "ok null");
  // After sdr_stop, no session exists to take the tone.
  EXPECT_EQ(rig.call("cw_set_tone", Json{{"toneHz", 900}}), "error Not listening") << "nothing runs now";
}

} // namespace
} // namespace anvil::sdr
