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

// --- key patterns fed as block magnitudes ---------------------------------------------

struct Collect final : EventOut {
  std::vector<CwEvent> decodes;
  std::vector<CwEvent> levels;
  void emit(const char *name, const CwEvent &e) override {
    (std::string_view(name) == kDecodeEvent ? decodes : levels).push_back(e);
  }
  std::string text() const {
    std::string s;
    for (auto &e : decodes)
      s += e.text;
    return s;
  }
};

// Runs key runs: positive = blocks of tone, negative = blocks of silence. Ten silent
// blocks come first, so the envelope has a floor before the first tone.
Collect run(const std::vector<int> &runs, Squelch squelch, CwDecoder *keep = nullptr) {
  CwDecoder local(48000, 700, squelch);
  CwDecoder &d = keep ? *keep : local;
  Collect out;
  for (int i = 0; i < 10; ++i)
    d.step(0.0f, out);
  for (int r : runs)
    for (int i = 0; i < std::abs(r); ++i)
      d.step(r > 0 ? 0.3f : 0.0f, out);
  return out;
}

struct KeyCase {
  const char *name;
  std::vector<int> runs;
  std::string text;  // concatenated cw-decode texts
  std::string morse; // their patterns joined by '|'
};

class Keying : public ::testing::TestWithParam<std::tuple<KeyCase, Squelch>> {};

TEST_P(Keying, DecodesTheExpectedEvents) {
  const auto &[c, squelch] = GetParam();
  auto out = run(c.runs, squelch);
  EXPECT_EQ(out.text(), c.text);
  std::string morse;
  for (auto &e : out.decodes)
    morse += (morse.empty() ? "" : "|") + e.morse;
  EXPECT_EQ(morse, c.morse);
}

// At the start the dot is 6 blocks: tones under 12 are dots; gaps of 12 end a
// character and gaps of 30 a word; 121 silent blocks flush what is pending.
INSTANTIATE_TEST_SUITE_P(
    Table, Keying,
    ::testing::Combine(
        ::testing::Values(KeyCase{"tone_of_11_is_a_dot", {11, -130}, "E", "."},
                          KeyCase{"tone_of_exactly_12_is_a_dash", {12, -130}, "T", "-"},
                          KeyCase{"gap_of_11_joins_elements", {6, -11, 6, -130}, "I", ".."},
                          KeyCase{"gap_of_exactly_12_ends_the_character", {6, -12, 6, -130}, "EE", ".|."},
                          KeyCase{"gap_of_29_is_no_word_space", {6, -29, 6, -130}, "EE", ".|."},
                          KeyCase{"gap_of_exactly_30_is_a_word_space", {6, -30, 6, -130}, "E E", ".|/|."},
                          KeyCase{"idle_flush_needs_121_silent_blocks", {6, -120}, "", ""},
                          KeyCase{"idle_flush_at_121", {6, -121}, "E", "."},
                          KeyCase{"word_space_after_a_flush_with_nothing_pending", {6, -200, 6, -130}, "E E", ".|/|."},
                          KeyCase{"held_tone_decodes_nothing_until_it_ends", {500}, "", ""},
                          KeyCase{"seven_elements_are_a_question_mark",
                                  {6, -6, 6, -6, 6, -6, 6, -6, 6, -6, 6, -6, 6, -130},
                                  "?",
                                  "......."},
                          KeyCase{
                              "question_mark_pattern", {6, -6, 6, -6, 18, -6, 18, -6, 6, -6, 6, -130}, "?", "..--.."}),
        ::testing::Values(Squelch::Off, Squelch::On)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Squelch::On ? "_squelched" : "_bare");
    });

TEST(Keying, EventFieldsOfEachKind) {
  auto out = run({6, -12, 6, -30, 6, -121}, Squelch::On);
  ASSERT_EQ(out.decodes.size(), 4u); // E (new tone), E (new tone), word space, E (idle flush)
  EXPECT_TRUE(out.decodes[0].mark);
  EXPECT_FLOAT_EQ(out.decodes[0].level, 1.0f);
  EXPECT_FLOAT_EQ(out.decodes[0].wpm, 20.0f);
  EXPECT_EQ(out.decodes[2].morse, "/");
  EXPECT_EQ(out.decodes[2].text, " ");
  EXPECT_TRUE(out.decodes[2].mark);
  EXPECT_FALSE(out.decodes[3].mark);
  EXPECT_EQ(out.decodes[3].level, 0.0f);
  // One cw-level per block, empty texts, mark following the key.
  EXPECT_EQ(out.levels.size(), 10u + 6 + 12 + 6 + 30 + 6 + 121);
  EXPECT_TRUE(out.levels[10].morse.empty() && out.levels[10].text.empty());
  EXPECT_TRUE(out.levels[10].mark);
  EXPECT_FALSE(out.levels[16].mark);
}

TEST(Keying, FirstBlockIsAlwaysKeyUp) {
  CwDecoder d(48000, 700, Squelch::Off);
  Collect out;
  d.step(0.4f, out);
  ASSERT_EQ(out.levels.size(), 1u);
  EXPECT_FALSE(out.levels[0].mark);
  EXPECT_EQ(out.levels[0].level, 0.0f);
}

struct SpeedCase {
  const char *name;
  std::vector<int> tones; // each followed by 12 silent blocks
  float dot;
  std::string morse;
};

class Speed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(Speed, LearnsTheDotLength) {
  const auto &c = GetParam();
  CwDecoder d(48000, 700, Squelch::On);
  std::vector<int> runs;
  for (int t : c.tones) {
    runs.push_back(t);
    runs.push_back(-12);
  }
  runs.push_back(-130);
  auto out = run(runs, Squelch::On, &d);
  EXPECT_NEAR(d.dot(), c.dot, 1e-4);
  EXPECT_NEAR(d.wpm(), 1200.0f / (c.dot * 10.0f), 1e-3);
  std::string morse;
  for (auto &e : out.decodes)
    morse += e.morse;
  EXPECT_EQ(morse, c.morse);
}

INSTANTIATE_TEST_SUITE_P(Table, Speed,
                         ::testing::Values(SpeedCase{"dot_of_100ms", {10}, 6.6f, "."},
                                           SpeedCase{"dash_of_300ms_teaches_a_third", {30}, 6.6f, "-"},
                                           SpeedCase{"dot_at_the_learnt_length_keeps_it", {6}, 6.0f, "."},
                                           SpeedCase{"slow_dashes_reach_the_top_clamp", std::vector<int>(40, 600),
                                                     60.0f, std::string(40, '-')}));

// --- generated audio ------------------------------------------------------------------

std::string decode(const std::vector<float> &audio, float rate, float tone, Squelch squelch) {
  CwDecoder d(rate, tone, squelch);
  Collect out;
  const std::size_t n = d.block_length();
  for (std::size_t i = 0; i + n <= audio.size(); i += n)
    d.process(std::span<const float>(audio).subspan(i, n), out);
  return testing::tidy(out.text());
}

// A sender usually opens with VVV, which also teaches the decoder the speed.
const std::string kMessage = "VVV CQ DE W1AW THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 .,?/-";

struct AudioCase {
  float wpm;
  float rate;
  float tone;
  float jitter;
};

class CleanAudio : public ::testing::TestWithParam<std::tuple<AudioCase, Squelch>> {};

TEST_P(CleanAudio, DecodesExactly) {
  const auto &[c, squelch] = GetParam();
  testing::MorseSignal s;
  s.wpm = c.wpm;
  s.sample_rate = c.rate;
  s.tone = c.tone;
  s.jitter = c.jitter;
  EXPECT_EQ(decode(testing::morse_audio(kMessage, s), c.rate, c.tone, squelch), kMessage);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CleanAudio,
    ::testing::Combine(::testing::Values(AudioCase{12, 48000, 700, 0}, AudioCase{20, 48000, 700, 0},
                                         AudioCase{28, 44100, 600, 0}, AudioCase{35, 48000, 700, 0},
                                         AudioCase{20, 8000, 800, 0.1f}, AudioCase{25, 25000, 700, 0.1f},
                                         AudioCase{15, 48000, 650, 0.1f}),
                       ::testing::Values(Squelch::Off, Squelch::On)));

// A NaN or infinity in the audio (a damaged file, a failed conversion) is silence. As
// the very first sample it once seeded the envelope with NaN, and every later block,
// the whole message, decoded to nothing; mid-message it must cost at most its own block.
struct NonFiniteCase {
  const char *name;
  float value;
  std::size_t at; // sample index
};

class NonFinite : public ::testing::TestWithParam<std::tuple<NonFiniteCase, Squelch>> {};

TEST_P(NonFinite, CountsAsSilence) {
  const auto &[c, squelch] = GetParam();
  testing::MorseSignal s;
  s.sample_rate = 8000;
  auto audio = testing::morse_audio("VVV CQ TEST", s);
  audio.at(c.at) = c.value;
  EXPECT_EQ(decode(audio, s.sample_rate, s.tone, squelch), "VVV CQ TEST");
  // The same value as a block's magnitude, for a caller that measures blocks itself (a
  // finite one, however large, is a loud block, not silence).
  if (std::isfinite(c.value))
    return;
  CwDecoder d(48000, 700, squelch);
  Collect first;
  d.step(c.value, first);
  EXPECT_EQ(run({6, -6, 18, -130}, squelch, &d).text(), "A");
}

INSTANTIATE_TEST_SUITE_P(
    Table, NonFinite,
    ::testing::Combine(
        ::testing::Values(NonFiniteCase{"nan_first", std::numeric_limits<float>::quiet_NaN(), 0},
                          NonFiniteCase{"infinity_first", std::numeric_limits<float>::infinity(), 0},
                          NonFiniteCase{"minus_infinity_first", -std::numeric_limits<float>::infinity(), 0},
                          NonFiniteCase{"largest_float_first", std::numeric_limits<float>::max(), 0},
                          NonFiniteCase{"nan_in_the_lead_silence", std::numeric_limits<float>::quiet_NaN(), 1000}),
        ::testing::Values(Squelch::Off, Squelch::On)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Squelch::On ? "_squelch" : "_bare");
    });

TEST(NoisyAudio, SquelchDecodesAtZeroDbAndPrintsAtMostOneCharacterPerTenSecondsOfNoise) {
  testing::MorseSignal s;
  s.jitter = 0.1f;
  s.snr_db = 0;
  std::string noise_text;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    s.seed = seed;
    noise_text += decode(testing::noise_audio(30, s), s.sample_rate, s.tone, Squelch::On);
    auto got = decode(testing::morse_audio(kMessage, s), s.sample_rate, s.tone, Squelch::On);
    EXPECT_LE(testing::char_error_rate(kMessage, got), 0.03) << got;
  }
  std::erase(noise_text, ' ');
  EXPECT_LE(noise_text.size(), 9u) << "90 s of noise gave: " << noise_text;
}

TEST(NoisyAudio, BareEnvelopeKeysOnNoise) {
  // What the squelch is for: without it, noise alone prints characters all the time.
  testing::MorseSignal s;
  s.snr_db = 0;
  EXPECT_GT(decode(testing::noise_audio(10, s), s.sample_rate, s.tone, Squelch::Off).size(), 20u);
}

} // namespace
} // namespace anvil::cw
