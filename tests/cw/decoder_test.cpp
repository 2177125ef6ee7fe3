// The decoder's parts and its behaviour on key patterns and generated audio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cw/decoder.h"
#include "support/morse_signal.h"

namespace anvil::cw {
namespace {

// --- the code table -------------------------------------------------------------------

TEST(FlushChar, EveryCodeOfTheTable) {
  const std::string characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,?/-";
  for (char c : characters) {
    auto pattern = testing::morse_pattern(c);
    ElementDecoder d;
    for (char e : pattern)
      d.push(e);
    auto got = d.flush_char();
    ASSERT_TRUE(got) << c;
    EXPECT_EQ(got->morse, pattern);
    EXPECT_EQ(got->text, std::string(1, c)) << pattern;
    EXPECT_TRUE(d.pattern().empty()) << "the pattern is taken out";
    EXPECT_FALSE(d.flush_char()) << "nothing left after " << c;
  }
}

TEST(FlushChar, UnknownPatternsAreQuestionMarks) {
  for (std::string pattern : {"...-.-", ".-.-", "-.-.--", "......", ".......", "-------", "..--..", "........"}) {
    ElementDecoder d;
    for (char e : pattern)
      d.push(e);
    auto got = d.flush_char();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "?") << pattern;
    EXPECT_EQ(got->morse, pattern);
  }
}

TEST(CwEventJson, MembersInOrderAndNonFiniteAsNull) {
  EXPECT_EQ(to_json(CwEvent{".-", "A", 20.0f, 0.5f, true}).dump(),
            R"({"morse":".-","text":"A","wpm":20.0,"level":0.5,"mark":true})");
  EXPECT_EQ(
      to_json(CwEvent{"", "", std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), false})
          .dump(),
      R"({"morse":"","text":"","wpm":null,"level":null,"mark":false})");
}

// --- block length and detector bin ----------------------------------------------------

struct BinCase {
  float rate;
  float tone;
  std::size_t n;
  int k;
  float bin_hz;
};

class Bins : public ::testing::TestWithParam<BinCase> {};

TEST_P(Bins, BlockAndBin) {
  const auto &c = GetParam();
  EXPECT_EQ(block_length(c.rate), c.n);
  Goertzel g(c.rate, c.tone, c.n);
  EXPECT_EQ(g.bin(), c.k);
  EXPECT_FLOAT_EQ(g.bin_hz(), c.bin_hz);
}

INSTANTIATE_TEST_SUITE_P(Table, Bins,
                         ::testing::Values(BinCase{6000, 700, 64, 7, 656.25f}, BinCase{8000, 700, 80, 7, 700},
                                           BinCase{44100, 700, 441, 7, 700}, BinCase{48000, 700, 480, 7, 700},
                                           BinCase{25000, 700, 250, 7, 700}, BinCase{48000, 650, 480, 7, 700},
                                           BinCase{48000, 640, 480, 6, 600}, BinCase{6000, 30, 64, 1, 93.75f},
                                           BinCase{6399, 700, 64, 7, 699.890625f}));

TEST(Goertzel, MagnitudeIsHalfTheAmplitudeOnTheBin) {
  for (float rate : {8000.0f, 48000.0f}) {
    const std::size_t n = block_length(rate);
    Goertzel g(rate, 700, n);
    std::vector<float> on(n), off(n);
    for (std::size_t i = 0; i < n; ++i) {
      on[i] = 0.8f * std::sin(2 * 3.14159265f * 700 * static_cast<float>(i) / rate);
      off[i] = 0.8f * std::sin(2 * 3.14159265f * 1300 * static_cast<float>(i) / rate);
    }
    EXPECT_NEAR(g.magnitude(on), 0.4f, 0.004f) << rate;
    EXPECT_LT(g.magnitude(off), 0.01f) << rate;
  }
}

// --- timing: marks and gaps to text ---------------------------------------------------

struct Collect final : EventOut {
  std::vector<CwEvent> decodes;
  std::size_t levels = 0;
  void emit(const char *name, const CwEvent &e) override {
    if (std::string_view(name) == kDecodeEvent)
      decodes.push_back(e);
    else
      ++levels;
  }
  std::string text() const {
    std::string s;
    for (auto &e : decodes)
      s += e.text;
    return s;
  }
};

// Key runs in milliseconds: positive = a mark, negative = a gap. The gap is fed the way
// the detector does, growing 5 ms at a time.
std::string keyed(const std::vector<int> &runs) {
  Timing t;
  Collect out;
  for (int r : runs) {
    if (r > 0) {
      t.mark(static_cast<float>(r) / 1000.0f, 1.0f, out);
    } else {
      for (int ms = 5; ms <= -r; ms += 5)
        t.gap(static_cast<float>(ms) / 1000.0f, out);
    }
  }
  t.finish(out);
  return out.text();
}

// The runs of a text at a speed (dot in ms), with every element stretched by the
// factor of its position in stretch (cycled), and gaps between characters of char_gap
// dots and between words of word_gap.
std::vector<int> runs_of(std::string_view text, int dot, float char_gap = 3, float word_gap = 7,
                         std::vector<float> stretch = {1.0f}) {
  std::vector<int> runs{-300};
  std::size_t k = 0;
  auto next = [&](float units) { return static_cast<int>(std::lround(units * dot * stretch[k++ % stretch.size()])); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ')
      continue;
    auto p = testing::morse_pattern(text[i]);
    for (std::size_t e = 0; e < p.size(); ++e) {
      runs.push_back(next(p[e] == '.' ? 1 : 3));
      if (e + 1 < p.size())
        runs.push_back(-next(1));
    }
    const bool last = i + 1 == text.size();
    if (!last)
      runs.push_back(-next(text[i + 1] == ' ' ? word_gap : char_gap));
  }
  runs.push_back(-2000);
  return runs;
}

struct TimingCase {
  const char *name;
  std::vector<int> runs;
  std::string text;
};

class Timings : public ::testing::TestWithParam<TimingCase> {};

TEST_P(Timings, DecodesTheText) { EXPECT_EQ(testing::tidy(keyed(GetParam().runs)), GetParam().text); }

const std::vector<float> kJitter{1.1f, 0.9f, 1.05f, 0.92f, 1.0f, 1.08f, 0.95f};

INSTANTIATE_TEST_SUITE_P(
    Table, Timings,
    ::testing::Values(
        // The first character already at the sender's speed, whatever it is.
        TimingCase{"cold_start_at_50_wpm", runs_of("CQ DE K1ABC", 24), "CQ DE K1ABC"},
        TimingCase{"cold_start_at_40_wpm", runs_of("TEST DE N0XYZ", 30), "TEST DE N0XYZ"},
        TimingCase{"cold_start_at_5_wpm", runs_of("CQ DE K1ABC", 240), "CQ DE K1ABC"},
        TimingCase{"cold_start_on_dots_only", runs_of("SH5 EE", 60), "SH5 EE"},
        TimingCase{"cold_start_on_dashes_only", runs_of("MOM TO", 60), "MOM TO"},
        TimingCase{"jittered_timing", runs_of("THE QUICK BROWN FOX", 60, 3, 7, kJitter), "THE QUICK BROWN FOX"},
        // Learners' spacing: characters at 18 WPM, gaps as at 10 WPM.
        TimingCase{"farnsworth_18_10_gives_words", runs_of("CQ CQ DE W1AW PARIS", 67, 9.3f, 21.7f),
                   "CQ CQ DE W1AW PARIS"},
        TimingCase{"farnsworth_jittered", runs_of("VVV TEST DE K1ABC", 67, 9.3f, 21.7f, kJitter), "VVV TEST DE K1ABC"},
        // A single mark between silences is a click, not an E; two marks are kept.
        TimingCase{"a_click_alone_is_dropped", {-300, 40, -3000}, ""},
        TimingCase{"a_click_after_text_is_dropped",
                   [] {
                     auto r = runs_of("TEST", 60);
                     r.push_back(50);
                     r.push_back(-3000);
                     return r;
                   }(),
                   "TEST"},
        TimingCase{"two_marks_alone_are_kept", {-300, 60, -60, 180, -3000}, "A"},
        TimingCase{"seven_elements_are_a_question_mark", runs_of("H", 60), "H"},
        TimingCase{"held_tone_decodes_nothing_until_it_ends", {-300}, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Timing, FollowsASpeedChangeWithinAWord) {
  auto runs = runs_of("PARIS PARIS", 60);
  runs.pop_back();
  runs.push_back(-420);
  auto fast = runs_of("PARIS PARIS PARIS", 30);
  runs.insert(runs.end(), fast.begin() + 1, fast.end());
  const auto text = testing::tidy(keyed(runs));
  EXPECT_TRUE(text.starts_with("PARIS PARIS ")) << text;
  EXPECT_TRUE(text.ends_with(" PARIS")) << text;
}

TEST(Timing, UnknownPatternsAndEventFields) {
  // Seven dots after a known speed: "?"; word spaces and characters carry the speed.
  auto runs = runs_of("PARIS", 60);
  runs.pop_back();
  runs.push_back(-420);
  for (int i = 0; i < 7; ++i) {
    runs.push_back(60);
    runs.push_back(-60);
  }
  runs.push_back(-2000);
  Timing t;
  Collect out;
  for (int r : runs) {
    if (r > 0)
      t.mark(static_cast<float>(r) / 1000.0f, 0.75f, out);
    else
      for (int ms = 5; ms <= -r; ms += 5)
        t.gap(static_cast<float>(ms) / 1000.0f, out);
  }
  EXPECT_EQ(out.text(), "PARIS ?");
  ASSERT_EQ(out.decodes.size(), 7u);
  EXPECT_EQ(out.decodes[5].morse, "/");
  EXPECT_TRUE(out.decodes[5].mark);
  EXPECT_FLOAT_EQ(out.decodes[5].level, 0.75f);
  EXPECT_EQ(out.decodes[6].morse, ".......");
  EXPECT_FALSE(out.decodes[6].mark) << "flushed by the gap after it";
  EXPECT_EQ(out.decodes[6].level, 0.0f);
  EXPECT_NEAR(out.decodes[6].wpm, 20.0f, 0.5f);
}

// --- generated audio ------------------------------------------------------------------

std::string decode(const std::vector<float> &audio, float rate, float tone, Squelch squelch = Squelch::On,
                   std::size_t chunk = 0) {
  CwDecoder d(rate, tone, squelch);
  Collect out;
  if (chunk == 0) {
    d.process(audio, out);
  } else {
    for (std::size_t i = 0; i < audio.size(); i += chunk)
      d.process(std::span<const float>(audio).subspan(i, std::min(chunk, audio.size() - i)), out);
  }
  d.finish(out);
  return testing::tidy(out.text());
}

const std::string kMessage = "CQ DE W1AW THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 .,?/-";

struct AudioCase {
  const char *name;
  float wpm;
  float rate;
  float tone_offset; // of the sender from the decoder's tone
  float jitter;
  float snr_db;
  float spacing_wpm;
  double max_cer; // 0: exact
};

class Audio : public ::testing::TestWithParam<AudioCase> {};

TEST_P(Audio, Decodes) {
  const auto &c = GetParam();
  testing::MorseSignal s;
  s.wpm = c.wpm;
  s.sample_rate = c.rate;
  s.tone = 700 + c.tone_offset;
  s.jitter = c.jitter;
  s.snr_db = c.snr_db;
  s.spacing_wpm = c.spacing_wpm;
  s.seed = 7;
  const auto got = decode(testing::morse_audio(kMessage, s), c.rate, 700);
  if (c.max_cer == 0)
    EXPECT_EQ(got, kMessage);
  else
    EXPECT_LE(testing::char_error_rate(kMessage, got), c.max_cer) << got;
}

constexpr float kClean = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Table, Audio,
                         ::testing::Values(AudioCase{"wpm_5", 5, 8000, 0, 0, kClean, 0, 0},
                                           AudioCase{"wpm_12", 12, 48000, 0, 0, kClean, 0, 0},
                                           AudioCase{"wpm_20_jitter", 20, 48000, 0, 0.1f, kClean, 0, 0},
                                           AudioCase{"wpm_35_at_44100", 35, 44100, 0, 0, kClean, 0, 0},
                                           AudioCase{"wpm_50_cold", 50, 48000, 0, 0, kClean, 0, 0},
                                           AudioCase{"wpm_25_at_25000", 25, 25000, 0, 0.1f, kClean, 0, 0},
                                           AudioCase{"farnsworth_18_10", 18, 48000, 0, 0.05f, 10, 10, 0},
                                           // The AFC finds a sender off the set tone; the first letters may go
                                           // while it listens.
                                           AudioCase{"sender_120_hz_high", 20, 48000, 120, 0, 10, 0, 0.05},
                                           AudioCase{"sender_90_hz_low", 20, 48000, -90, 0.1f, 10, 0, 0.05},
                                           // Bounds far from the measured rates (bench/cw), so a run never flakes.
                                           AudioCase{"snr_0_db", 20, 48000, 0, 0.1f, 0, 0, 0.01},
                                           AudioCase{"snr_minus_5_db", 20, 48000, 0, 0.1f, -5, 0, 0.06},
                                           AudioCase{"snr_minus_8_db", 20, 48000, 0, 0.1f, -8, 0, 0.1},
                                           // Once lost to a speed tracker that ran off to 60 WPM.
                                           AudioCase{"snr_minus_10_db", 20, 48000, 0, 0.1f, -10, 0, 0.2},
                                           // Weak signals go to the duration model, whose coherent sums and
                                           // phase reference need the tone's residual offset tracked
                                           // (untracked, 3 Hz off: 18 % wrong); at 28 WPM the thresholds alone
                                           // got 30 %.
                                           AudioCase{"snr_minus_9_db_sender_3_hz_high", 20, 48000, 3, 0.1f, -9, 0,
                                                     0.08},
                                           AudioCase{"snr_minus_9_db_at_28_wpm", 28, 48000, 0, 0.1f, -9, 0, 0.2}),
                         [](const auto &info) { return std::string(info.param.name); });

// Noise alone must not print: steady, after silence, and across a 20 dB jump.
struct NoiseCase {
  const char *name;
  float silent_s; // silence first
  float quiet_s;  // then noise 20 dB down
  float loud_s;   // then the noise
};

class NoiseAlone : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(NoiseAlone, PrintsAtMostOneCharacterPerTenSeconds) {
  const auto &c = GetParam();
  std::size_t printed = 0;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    testing::MorseSignal s;
    s.snr_db = 0;
    s.seed = seed;
    std::vector<float> a(static_cast<std::size_t>(c.silent_s * s.sample_rate), 0.0f);
    auto quiet = testing::noise_audio(c.quiet_s, s);
    for (float &x : quiet)
      a.push_back(0.1f * x);
    s.seed += 100;
    auto loud = testing::noise_audio(c.loud_s, s);
    a.insert(a.end(), loud.begin(), loud.end());
    auto text = decode(a, s.sample_rate, 700);
    std::erase(text, ' ');
    printed += text.size();
  }
  EXPECT_LE(printed, static_cast<std::size_t>(3 * (c.silent_s + c.quiet_s + c.loud_s) / 10));
}

INSTANTIATE_TEST_SUITE_P(Table, NoiseAlone,
                         ::testing::Values(NoiseCase{"steady", 0, 0, 30},
                                           NoiseCase{"after_two_seconds_of_silence", 2, 0, 10},
                                           NoiseCase{"after_a_20_db_step", 0, 2, 10}),
                         [](const auto &info) { return std::string(info.param.name); });

// While a transmission is being decoded the threshold comes down to hear weak dots; the
// noise that follows the transmission must not keep it down and print.
TEST(NoiseAlone, SilentAfterATransmission) {
  std::size_t added = 0;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    testing::MorseSignal s;
    s.jitter = 0.1f;
    s.snr_db = -6;
    s.seed = seed;
    // The same noise over the transmission (the generator is seeded alike), then 30 s
    // more of it.
    auto ended = decode(testing::morse_audio("CQ CQ DE W1AW K", s), s.sample_rate, 700);
    s.tail_s = 31.5f;
    auto tail = decode(testing::morse_audio("CQ CQ DE W1AW K", s), s.sample_rate, 700);
    std::erase(ended, ' ');
    std::erase(tail, ' ');
    added += tail.size() > ended.size() ? tail.size() - ended.size() : 0;
  }
  EXPECT_LE(added, 9u) << "at most one character per 10 s over 3 x 30 s";
}

TEST(NoisyAudio, BareDetectorKeysOnNoise) {
  // What the squelch is for: without it, noise alone prints characters all the time.
  testing::MorseSignal s;
  s.snr_db = 0;
  EXPECT_GT(decode(testing::noise_audio(10, s), s.sample_rate, s.tone, Squelch::Off).size(), 5u);
}

// The opening of a weak transmission is keyed by the thresholds while the speed is
// learned; when the duration model engages it decodes the opening again from the hops
// kept. A short call at -10 dB once lost a fifth of its characters there (seeds 1-8:
// 21 % wrong, since 4 %).
TEST(Opening, WeakShortCallDecodesFromItsFirstCharacter) {
  const std::string call = "CQ CQ DE W1AW W1AW K";
  double cer = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    testing::MorseSignal s;
    s.jitter = 0.1f;
    s.snr_db = -10;
    s.seed = seed;
    cer += testing::char_error_rate(call, decode(testing::morse_audio(call, s), s.sample_rate, 700)) / 8;
  }
  EXPECT_LE(cer, 0.12);
}

// At -3 dB through the thresholds, at -9 dB through the duration model.
TEST(Chunking, OutputDependsOnlyOnTheSamples) {
  for (float snr : {-3.0f, -9.0f}) {
    testing::MorseSignal s;
    s.snr_db = snr;
    s.jitter = 0.1f;
    const auto a = testing::morse_audio(snr > -5 ? "CQ CQ DE W1AW K" : "CQ CQ DE W1AW W1AW THE QUICK BROWN FOX K", s);
    const auto whole = decode(a, s.sample_rate, 700);
    if (snr > -5) {
      EXPECT_EQ(whole, "CQ CQ DE W1AW K");
    }
    for (std::size_t chunk : {1u, 7u, 480u, 4096u})
      EXPECT_EQ(decode(a, s.sample_rate, 700, Squelch::On, chunk), whole) << snr << " dB, " << chunk;
  }
}

// A new tone on a running decoder: what follows at the new pitch decodes.
TEST(Retune, NewToneAppliesMidStream) {
  testing::MorseSignal s;
  s.tone = 1500; // far outside the AFC's reach of 700
  auto a = testing::morse_audio("VVV TEST DE K1ABC", s);
  CwDecoder d(s.sample_rate, 700);
  Collect out;
  d.process(a, out);
  d.finish(out);
  EXPECT_EQ(testing::tidy(out.text()), "") << "not heard at 700 Hz";
  d.set_tone(1500);
  EXPECT_EQ(d.tone(), 1500.0f);
  Collect after;
  d.process(a, after);
  d.finish(after);
  EXPECT_EQ(testing::tidy(after.text()), "VVV TEST DE K1ABC");
}

// A NaN or infinity in the audio (a damaged file, a failed conversion) is silence: as
// the very first sample it once poisoned every later block.
TEST(NonFinite, CountsAsSilence) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max()}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{1000}}) {
      testing::MorseSignal s;
      s.sample_rate = 8000;
      auto audio = testing::morse_audio("VVV CQ TEST", s);
      audio.at(at) = bad;
      EXPECT_EQ(decode(audio, s.sample_rate, s.tone), "VVV CQ TEST") << bad << " at " << at;
    }
  }
}

} // namespace
} // namespace anvil::cw
