#include "cw/decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <numbers>
#include <thread>

namespace anvil::cw {

namespace {

struct Code {
  std::string_view pattern;
  std::string_view text;
};

// International Morse (ITU-R M.1677-1), the subset the decoder names.
constexpr Code kCodes[] = {
    {".-", "A"},    {"-...", "B"},   {"-.-.", "C"},   {"-..", "D"},    {".", "E"},     {"..-.", "F"},   {"--.", "G"},
    {"....", "H"},  {"..", "I"},     {".---", "J"},   {"-.-", "K"},    {".-..", "L"},  {"--", "M"},     {"-.", "N"},
    {"---", "O"},   {".--.", "P"},   {"--.-", "Q"},   {".-.", "R"},    {"...", "S"},   {"-", "T"},      {"..-", "U"},
    {"...-", "V"},  {".--", "W"},    {"-..-", "X"},   {"-.--", "Y"},   {"--..", "Z"},  {"-----", "0"},  {".----", "1"},
    {"..---", "2"}, {"...--", "3"},  {"....-", "4"},  {".....", "5"},  {"-....", "6"}, {"--...", "7"},  {"---..", "8"},
    {"----.", "9"}, {".-.-.-", "."}, {"--..--", ","}, {"..--..", "?"}, {"-..-.", "/"}, {"-....-", "-"},
};

using Cf = std::complex<float>;

// The baseband: about 1 kHz of complex samples around the tone; 5 of them make a hop.
// Two stages: a box sum down to about 4 kHz, then a windowed-sinc low-pass (Blackman,
// 33 taps, cut at 450 Hz of the final 1 kHz) decimating by 4, so a strong signal up to
// 1.8 kHz away cannot alias into the +-200 Hz the decoder listens to.
constexpr float kFirstStageHz = 4000.0f;
constexpr std::size_t kFirDecim = 4;
constexpr std::size_t kFirTaps = 33;
constexpr float kFirCutHz = 450.0f;
// A sample this far beyond full scale is damage, not sound: it counts as silence, as a
// NaN does, instead of deafening the noise tracker for seconds.
constexpr float kDamagedSample = 1e4f;
constexpr std::size_t kHopSamples = 5;
// The bank: bins 12.5 Hz apart over +-150 Hz, plus two on each side for the Hann
// window, each summed over 8 hops (40 ms, so the Hann neighbours are 2 bins away).
constexpr int kBankHalf = 12;
constexpr int kBankBins = 2 * kBankHalf + 1 + 4;
constexpr float kBankStepHz = 12.5f;
constexpr std::size_t kSegmentHops = 8;
// The noise level follows the bank's median within one segment when it rises and over
// a few tenths of a second when it falls.
constexpr float kNoiseRise = 0.7f;
constexpr float kNoiseFall = 0.15f;
// White noise through the Hann combination keeps 0.375 of a bin's power; the median of
// the bins' smoothed powers, scaled by this, is their mean (fitted on generated noise).
constexpr float kHannNoise = 0.375f;
constexpr float kMedianToMean = 0.93f;
// The AFC moves to a bin whose long-term power stands this far above the median.
constexpr float kAfcMargin = 4.0f;
constexpr float kAfcMinAlpha = 0.04f; // about one second of segments
// The matched filter: at most 16 hops (80 ms; longer elements have SNR to spare and a
// longer coherent sum would lose a slightly mistuned tone), and 0.85 of the dot: the
// longer the sum the more of a dot's energy it gathers, but a gap jittered short must
// still dip below the hold threshold (measured on the bench: 0.7 loses weak dots, a
// whole dot merges elements).
constexpr std::size_t kMaxSpan = 16;
constexpr std::size_t kColdSpan = 4;    // a 50 WPM dot
constexpr std::size_t kMaxColdSpan = 8; // a 30 WPM dot
constexpr float kColdSnr = 30.0f;       // wanted power SNR at the cold filter's output
constexpr float kColdGlitchHops = 3.0f; // shortest mark and gap with the cold filter
constexpr float kSpanShare = 0.85f;
// Decision thresholds in noise amplitudes: on noise alone the statistic's square is
// exponential with mean 1, so 2.75 is crossed by about one hop in 2000. The adaptive
// part follows the tracked mark amplitude, the filter's mean output over a mark, which
// its ramps at both ends keep below the peak: 0.8 of it lies near the half-peak level
// where a matched filter's output keeps the element's length.
constexpr float kOpenFloor = 2.75f;
constexpr float kHoldFloor = 1.6f;
constexpr float kBareOpenFloor = 1.0f;
constexpr float kBareHoldFloor = 0.8f;
constexpr float kOpenShare = 0.8f;
constexpr float kHoldShare = 0.5f;
// While a signal is being decoded (the speed known, a mark within the last seconds) the
// false-alarm floor comes down: the timing then tells a weak dot from a noise peak, and
// at -10 dB a dot's peak sits near 3.3 noise amplitudes, too close to 2.75. It goes
// back up after a few seconds without marks, so noise after a transmission stays
// silent (fitted on the bench: -10 dB from 22 % to 12 % of characters wrong).
constexpr float kActiveOpenFloor = 2.2f;
constexpr float kActiveHoldFloor = 1.8f;
constexpr float kAmpGain = 0.25f;
constexpr float kAmpDecaySeconds = 4.0f;
// Digital silence has no noise to measure: below a sine of amplitude 1e-4 (-80 dBFS)
// nothing keys.
constexpr float kMinSigma = 2.5f * kHopSamples * 1e-4f / 2.0f / kOpenFloor;
// Decisions wait this many hops, so a rising noise level is known before the hops it
// spoils are judged.
constexpr std::size_t kDecisionDelay = kSegmentHops + 2;
// Marks and gaps shorter than this share of a dot are dropouts and clicks.
constexpr float kGlitchShare = 0.3f;
// The hops kept: the matched filter, the decision delay and the frequency estimate's
// longest lag fit easily. Hop numbers start at the ring's size, so looking back a full
// ring never goes below zero.
constexpr std::size_t kHopRing = 256;
// The residual tone offset left by the AFC's 12.5 Hz bins, from the phase of products
// of 40 ms sums kLagShort and kLagLong hops apart, averaged over a few seconds (the
// autocorrelation frequency estimators of Kay and of Fitz): the short lag is
// unambiguous over +-12.5 Hz and resolves the long lag's ambiguity, the long lag gives
// the precision (about 0.1 Hz at -10 dB) a 180 ms coherent sum needs.
constexpr std::size_t kLagShort = 8;
constexpr std::size_t kLagLong = 40;
constexpr float kFineSeconds = 2.0f;

// Below a measured SNR the key state comes from an explicit-duration hidden
// semi-Markov model (Ferguson's variable-duration HMM; S.-Z. Yu, "Hidden semi-Markov
// models", Artificial Intelligence 174, 2010) over the raw 5 ms hops, decoded by
// Viterbi with a fixed-lag traceback. A mark lasts 1 or 3 dots and a gap 1 or 3 dots
// or longer (word gaps, Farnsworth spacing and silence share one flat tail), each
// within the jitter; a mark's evidence is the likelihood ratio of a tone of the tracked
// amplitude and unknown phase in white Gaussian noise, ln I0(2|S|A/N) - d A^2/N for the
// coherent sum S of its d hops (with a phase reference, below), so every hop counts
// once (a model over the matched filter's output, whose steps overlap, counted each hop
// many times). Fitted on seeds 1-20 of the bench (-10 dB from 13.2 % to 8.5 % of
// characters wrong), checked on seeds 101-120: -10 dB from 11.5 % to 8.7 %, -9 dB from
// 4.5 % to 3.9 %, -8 dB from 1.8 % to 1.5 %, -7 dB from 0.7 % to 0.5 %.
constexpr std::size_t kSmmLag = 60; // hops (300 ms) between a hop and its decision
constexpr std::size_t kSmmRing = 1024;
// A threshold decision judges the window ending kDecisionDelay hops back, centred
// about five hops earlier: that hop is the one it stands for.
constexpr std::size_t kThrLag = 15;
constexpr std::size_t kThrRing = 64; // holds a threshold decision until the model judges its hop
static_assert(kThrRing > kSmmLag - kThrLag);
// The model takes over where the matched filter's thresholds lose characters: a hop
// SNR (tone power over noise power in one 5 ms hop) below 3, about -7 dB in 3 kHz.
// Above that it is no better (engaged from a hop SNR of 4, -5 dB went from 0.1 % to
// 0.2 % wrong).
constexpr float kSmmMaxHopSnr = 3.0f;
// It waits for ten marks after the speed is known (a speed first learned wrong at
// -10 dB, forced onto the durations, garbled the opening words), and serves down to
// 12 WPM: its work per hop grows with the longest gap it weighs (10 dots), and slower
// senders have SNR to spare in their longer elements.
constexpr std::size_t kSmmMarks = 10;
constexpr float kSmmMaxDot = 0.1f;
// The tracked mark amplitude is the filter's mean output over whole marks, ramps
// included: about 3/4 of the tone's per-hop amplitude (measured at -8 dB: 3.4 against
// 4.5 noise amplitudes). It seeds the model, which then learns the amplitude from the
// marks it decodes.
constexpr float kAmpToTone = 1.33f;
constexpr float kSmmAmpGain = 0.1f;
// A tone's phase carries from one mark to the next: the decoded marks of the last
// ~100 ms (a sum that forgets 1/20 per hop, short enough that the residual offset
// turns it little) are added to a candidate mark's coherent sum, which makes the
// evidence that of partially coherent detection (a Tikhonov phase prior whose
// concentration is the reference's own likelihood, 2A|R|/N; A. J. Viterbi, "Principles
// of coherent communication", 1966). Fitted on seeds 1-20 (-10 dB 8.5 % to 5.9 %),
// checked on seeds 101-120: -10 dB 8.7 % to 6.1 %, -9 dB 3.9 % to 2.9 %, -8 dB 1.5 %
// to 1.2 %; a longer memory (100 hops) made it worse than none. The phase is taken to
// hold with probability 0.9, else the mark's phase is unknown (a drifting or
// phase-keyed sender): with the fine frequency switched off, a certain reference lost
// 71 % of characters at -9 dB, this mixture 13 %.
constexpr float kReferenceKeep = 1.0f - 1.0f / 20.0f;
const double kLnPhaseKept = std::log(0.9);
const double kLnPhaseLost = std::log(0.1);
// Durations' spread: 8 % of the length (+-10 % jitter is 5.8 %) and half a hop.
constexpr float kDurSpread = 0.08f;
constexpr float kDurFloorHops = 0.5f;
// The opening of a transmission is keyed by the thresholds while the speed is learned,
// before the model can run: when the model then engages, it decodes the opening again
// from the hops kept, and that replaces what the thresholds made of it, which is held
// back until then. Kept at most this long; before the first mark only the last
// kOpeningLead of hops are kept. At -10 dB the first 20 characters had taken 3.1
// errors per run, the later ones 0.85 per 20. Nothing here is fitted; measured on
// seeds 1-20: -10 dB 6.0 % to 4.2 %, -9 dB 2.6 % to 1.7 %, -8 dB 1.0 % to
// 0.7 %; on seeds 101-120: -10 dB 6.1 % to 4.5 %, -9 dB 2.9 % to 2.0 %, -8 dB 1.2 %
// to 0.8 %.
constexpr float kOpeningSeconds = 10.0f;
constexpr float kOpeningLead = 1.0f;
// A signal this far (6 dB) above where the model engages never waits for it: its
// opening goes out as the thresholds decode it.
constexpr float kOpeningStrong = 4.0f;

// Timing.
constexpr float kMinDot = 0.02f; // 60 WPM
constexpr float kMaxDot = 0.3f;  // 4 WPM
constexpr std::size_t kMarkHistory = 24;
constexpr std::size_t kGapHistory = 24;
constexpr std::size_t kCharGapHistory = 16;
constexpr float kClusterRatio = 2.0f; // dashes are 3 dots; jitter and noise stay between
constexpr float kClusterMaxRatio = 5.0f;
constexpr float kWordClusterRatio = 1.6f; // word gaps are 7/3 of a character gap
constexpr float kColdIdleSeconds = 1.0f;
// A cold start locks on this many marks at least (held marks are replayed once it
// does, so waiting costs no characters): two or three marks of a weak signal, cut or
// merged by noise, once locked it on a third of the speed, and the filter, tuned to
// that, never recovered.
constexpr std::size_t kLockMarksSplit = 5;
constexpr std::size_t kLockMarksOneKind = 4;
// Below this many of either kind the cluster means are too few to tell the edge bias
// from the jitter: the dot is then their pooled estimate, without a bias.
constexpr std::size_t kBiasMarks = 3;
// Once locked, marks no Morse element can be (far shorter than a dot: noise; longer
// than a dash: elements merged by noise) do not teach the speed, and one update moves
// the dot at most this far. Without these a few bad marks shortened the filter, which
// made more bad marks: the decoder ran off to 60 WPM or 5 WPM and printed nonsense.
constexpr float kLearnShortest = 0.35f;
constexpr float kLearnLongest = 4.5f;
constexpr float kDotStepDown = 0.8f;
constexpr float kDotStepUp = 1.25f;
// After this much silence the next mark waits for a second one.
constexpr float kQuietSeconds = 2.0f;

// A split of values (in log) into two clusters, the one with the largest spread between
// their means (Otsu's method); nothing when fewer than two values.
struct Split {
  float low_mean, high_mean; // arithmetic means of each side
  float ratio;               // of their geometric means
  std::size_t low_count, high_count;
};

std::optional<Split> two_clusters(std::span<const float> values) {
  if (values.size() < 2)
    return std::nullopt;
  std::vector<float> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  std::vector<double> logs(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    logs[i] = std::log(std::max(v[i], 1e-6f));
  double total = 0;
  for (double l : logs)
    total += l;
  double best = -1, left = 0;
  std::size_t cut = 1;
  for (std::size_t i = 1; i < v.size(); ++i) {
    left += logs[i - 1];
    const double n1 = static_cast<double>(i), n2 = static_cast<double>(v.size() - i);
    const double m1 = left / n1, m2 = (total - left) / n2;
    const double between = n1 * n2 * (m2 - m1) * (m2 - m1);
    if (between > best) {
      best = between;
      cut = i;
    }
  }
  Split s{};
  double l1 = 0, l2 = 0, a1 = 0, a2 = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    (i < cut ? l1 : l2) += logs[i];
    (i < cut ? a1 : a2) += v[i];
  }
  s.low_count = cut;
  s.high_count = v.size() - cut;
  s.low_mean = static_cast<float>(a1 / static_cast<double>(s.low_count));
  s.high_mean = static_cast<float>(a2 / static_cast<double>(s.high_count));
  s.ratio =
      static_cast<float>(std::exp(l2 / static_cast<double>(s.high_count) - l1 / static_cast<double>(s.low_count)));
  return s;
}

float mean_of(const std::deque<float> &d) {
  float sum = 0;
  for (float x : d)
    sum += x;
  return d.empty() ? 0.0f : sum / static_cast<float>(d.size());
}

template <class T> void keep_last(std::deque<T> &d, std::size_t n) {
  while (d.size() > n)
    d.pop_front();
}

Cf rotation(float hz, float rate) {
  const float w = -2.0f * std::numbers::pi_v<float> * hz / rate;
  return {std::cos(w), std::sin(w)};
}

// A complex product without the library's NaN and infinity recovery, which costs a
// call per product and is never needed here (inputs are finite and bounded).
inline Cf mul(Cf a, Cf b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// Keeps a rotating phasor on the unit circle (one Newton step).
Cf renormalised(Cf p) { return p * (1.5f - 0.5f * std::norm(p)); }

} // namespace

Json to_json(const CwEvent &e) {
  auto number = [](float v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  Json j = Json::object();
  j["morse"] = e.morse;
  j["text"] = e.text;
  j["wpm"] = number(e.wpm);
  j["level"] = number(e.level);
  j["mark"] = e.mark;
  return j;
}

std::string_view character_of(std::string_view pattern) {
  for (const auto &c : kCodes)
    if (c.pattern == pattern)
      return c.text;
  return "?";
}

std::optional<ElementDecoder::Decoded> ElementDecoder::flush_char() {
  if (pattern_.empty())
    return std::nullopt;
  Decoded d{std::move(pattern_), {}};
  pattern_.clear();
  d.text = std::string(character_of(d.morse));
  return d;
}

std::size_t block_length(float sample_rate) {
  return std::max<std::size_t>(64, static_cast<std::size_t>(std::floor(sample_rate * 10.0f / 1000.0f)));
}

Goertzel::Goertzel(float sample_rate, float tone, std::size_t n) : n_(n) {
  k_ = std::max(static_cast<int>(std::round(tone * static_cast<float>(n) / sample_rate)), 1);
  const float omega = 2.0f * std::numbers::pi_v<float> * static_cast<float>(k_) / static_cast<float>(n);
  coeff_ = 2.0f * std::cos(omega);
  bin_hz_ = static_cast<float>(k_) * (sample_rate / static_cast<float>(n));
}

float Goertzel::magnitude(std::span<const float> block) const {
  float s1 = 0, s2 = 0;
  for (float x : block) {
    if (!std::isfinite(x))
      x = 0.0f;
    const float s = coeff_ * s1 - s2 + x;
    s2 = s1;
    s1 = s;
  }
  return std::sqrt(std::max(s1 * s1 + s2 * s2 - coeff_ * s1 * s2, 0.0f)) / static_cast<float>(n_);
}

// --- timing ---------------------------------------------------------------------------

float Timing::word_gap() const {
  const float floor = 4.0f * dot_ + bias_;
  std::vector<float> gaps(char_gaps_.begin(), char_gaps_.end());
  auto split = two_clusters(gaps);
  if (split && split->ratio >= kWordClusterRatio)
    return std::max(floor, std::sqrt(split->low_mean * split->high_mean));
  if (gaps.empty())
    return 5.0f * dot_ + bias_;
  // One kind of gap: character gaps (with Farnsworth spacing, long ones), so a word
  // gap is clearly longer; at the standard 3 dots this is the usual 5.
  return std::max(5.0f * dot_ + bias_, 1.6f * mean_of(char_gaps_));
}

float Timing::idle_time() const { return locked_ ? char_gap() : kColdIdleSeconds; }

void Timing::observe_mark(float m) {
  if (locked_ && (m < kLearnShortest * dot_ || m > kLearnLongest * dot_))
    return;
  marks_.push_back(m);
  keep_last(marks_, kMarkHistory);
}

void Timing::observe_gap(float g) {
  gaps_.push_back(g);
  keep_last(gaps_, kGapHistory);
  if (locked_ && g >= char_gap() && g <= 25.0f * dot_) {
    char_gaps_.push_back(g);
    keep_last(char_gaps_, kCharGapHistory);
  }
}

// The dot length from the recent marks: with dots and dashes both present, a quarter of
// the sum of the two cluster means (a dot and a dash make four dots, and an edge bias
// of the detector cancels); with one kind only, the shortest gaps tell which kind.
bool Timing::try_lock(bool force) {
  std::vector<float> marks(marks_.begin(), marks_.end());
  auto split = two_clusters(marks);
  // Clicks far shorter than the rest are noise, not dots: split what remains.
  while (split && split->ratio > kClusterMaxRatio && split->high_count >= 2) {
    std::sort(marks.begin(), marks.end());
    marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(split->low_count));
    split = two_clusters(marks);
  }
  float dot = dot_;
  float bias = bias_;
  bool known = false;
  const bool two_kinds = split && split->ratio >= kClusterRatio && split->ratio <= kClusterMaxRatio;
  if (two_kinds && (locked_ || force || marks.size() >= kLockMarksSplit)) {
    if (split->low_count >= kBiasMarks && split->high_count >= kBiasMarks) {
      // A dash is a dot and two more: the difference is free of the detector's edge
      // bias, which is then what a dot lacks.
      dot = (split->high_mean - split->low_mean) / 2.0f;
      bias = std::clamp(dot - split->low_mean, -0.4f * dot, 0.4f * dot);
    } else {
      const auto low = static_cast<float>(split->low_count), high = static_cast<float>(split->high_count);
      dot = (low * split->low_mean + high * split->high_mean / 3.0f) / (low + high);
      bias = 0;
    }
    known = true;
  } else if (!two_kinds && !marks.empty()) {
    float m = 0;
    for (float x : marks)
      m += x / static_cast<float>(marks.size());
    if (!gaps_.empty() && (gaps_.size() >= 2 || force)) {
      const float shortest = *std::min_element(gaps_.begin(), gaps_.end());
      dot = m < 2.0f * shortest ? m : m / 3.0f;
      known = marks.size() >= kLockMarksOneKind || force;
    } else if (locked_) {
      dot = m < 2.0f * dot_ ? m : m / 3.0f;
      known = marks.size() >= 4;
    }
  }
  if (known) {
    if (locked_)
      dot = std::clamp(dot, kDotStepDown * dot_, kDotStepUp * dot_);
    dot_ = std::clamp(dot, kMinDot, kMaxDot);
    bias_ = bias;
  }
  if (!locked_ && (known || force)) {
    locked_ = true;
    // The gaps seen so far teach the character gap as if they came now.
    for (float g : gaps_)
      if (g >= char_gap() && g <= 25.0f * dot_)
        char_gaps_.push_back(g);
    keep_last(char_gaps_, kCharGapHistory);
    return true;
  }
  return false;
}

void Timing::flush(float level, bool mark, EventOut &out) {
  if (auto d = elements_.flush_char())
    out.emit(kDecodeEvent, CwEvent{d->morse, d->text, wpm(), level, mark});
}

void Timing::decode_gap(float g, float level, EventOut &out) {
  if (g >= char_gap())
    flush(level, true, out);
  if (g >= word_gap())
    out.emit(kDecodeEvent, CwEvent{"/", " ", wpm(), level, true});
}

void Timing::decode_mark(float m) { elements_.push(m < 2.0f * dot_ - bias_ ? '.' : '-'); }

void Timing::mark(float m, float level, EventOut &out) {
  const bool first = !seen_mark_;
  const float g = gap_now_;
  if (locked_)
    ++marks_locked_;
  seen_mark_ = true;
  gap_now_ = 0;
  observe_mark(m);
  if (!first)
    observe_gap(g);
  if (!locked_ || quiet_) {
    held_.emplace_back(first || quiet_ ? -1.0f : g, m);
    if (locked_ ? held_.size() >= 2 : try_lock(false))
      replay(level, out);
    return;
  }
  try_lock(false);
  if (!first)
    decode_gap(g, level, out);
  decode_mark(m);
}

void Timing::replay(float level, EventOut &out) {
  bool start = true;
  for (auto [hg, hm] : held_) {
    if (hg >= 0)
      decode_gap(hg, level, out);
    else if (!start || locked_before_)
      out.emit(kDecodeEvent, CwEvent{"/", " ", wpm(), level, true});
    decode_mark(hm);
    start = false;
  }
  held_.clear();
  quiet_ = false;
  locked_before_ = true;
}

// What is held after a silence: one mark alone is a click of noise, not a character
// (a single E or T between silences is given up for the squelch's sake); more are
// decoded, with the speed as it stands when none is known yet.
void Timing::settle(EventOut &out) {
  if (held_.size() == 1) {
    if (!marks_.empty())
      marks_.pop_back();
    held_.clear();
    return;
  }
  if (!locked_)
    try_lock(true);
  replay(0.0f, out);
}

void Timing::gap(float seconds, EventOut &out) {
  gap_now_ = seconds;
  if (!seen_mark_)
    return;
  if (!held_.empty()) {
    if (seconds >= kColdIdleSeconds)
      settle(out);
    return;
  }
  if (seconds >= char_gap() && !elements_.pattern().empty())
    flush(0.0f, false, out);
  if (locked_ && seconds >= std::max(kQuietSeconds, 3.0f * word_gap()))
    quiet_ = true;
}

void Timing::restart() {
  held_.clear();
  quiet_ = false;
  locked_before_ = false;
  gap_now_ = 0;
  seen_mark_ = false;
  elements_ = ElementDecoder{};
}

void Timing::finish(EventOut &out) {
  if (!held_.empty())
    settle(out);
  flush(0.0f, false, out);
}

// --- detector -------------------------------------------------------------------------

// The semi-Markov decoder of the key state (see kSmmLag). Scores are log-likelihoods
// against "no mark anywhere", in double: they grow with time and are compared across
// up to a ring of hops.
struct CwDecoder::Smm {
  std::vector<double> mark = std::vector<double>(kSmmRing), space = std::vector<double>(kSmmRing);
  std::vector<uint16_t> mark_len = std::vector<uint16_t>(kSmmRing), space_len = std::vector<uint16_t>(kSmmRing);
  std::vector<uint8_t> space_after_space = std::vector<uint8_t>(kSmmRing);
  std::vector<Cf> hops = std::vector<Cf>(kSmmRing);
  std::vector<float> mark_prior, space_prior, chain_prior; // log-probabilities by length in hops
  // A mark ending now, by length: its coherent sums (times 2A/N) and score bounds.
  struct Candidate {
    double with_reference, alone, base, bound;
  };
  std::vector<Candidate> candidates;
  float prior_dot = 0;
  std::size_t t = 0, start = 0;
  bool on = false;
  float amp2 = 0; // the tone's per-hop power, learned from the decoded marks
  float noise = 0;
  Cf run_sum{0, 0};
  float run_hops = 0;
  Cf reference{0, 0}; // the recently decoded marks' hops

  void stop() { on = false; }

  static float gauss(float x, float mean, float sd) {
    return std::exp(-0.5f * (x - mean) * (x - mean) / (sd * sd)) / (sd * 2.5066283f);
  }
  static double ln_i0(double x) {
    return x > 3.75 ? x - 0.5 * std::log(2 * std::numbers::pi * x) : std::log1p(x * x / 4 + x * x * x * x / 64);
  }

  void set_priors(float dot) {
    prior_dot = dot;
    const auto longest_mark = static_cast<std::size_t>(std::ceil(4.5f * dot)) + 2;
    const auto longest_gap = static_cast<std::size_t>(std::ceil(10.0f * dot)) + 2;
    const float tail_from = 4.0f * dot;
    const float tail = 1.0f / (static_cast<float>(longest_gap) - tail_from);
    auto sd = [](float x) { return kDurSpread * x + kDurFloorHops; };
    mark_prior.assign(longest_mark + 1, -1e30f);
    candidates.resize(longest_mark + 1);
    space_prior.assign(longest_gap + 1, -1e30f);
    chain_prior.assign(longest_gap + 1, -1e30f);
    for (std::size_t d = 1; d <= longest_mark; ++d) {
      const float x = static_cast<float>(d);
      mark_prior[d] = std::log(0.5f * gauss(x, dot, sd(dot)) + 0.5f * gauss(x, 3 * dot, sd(3 * dot)) + 1e-12f);
    }
    for (std::size_t d = 1; d <= longest_gap; ++d) {
      const float x = static_cast<float>(d);
      const float in_tail = x >= tail_from ? tail : 0.0f;
      space_prior[d] =
          std::log(0.6f * gauss(x, dot, sd(dot)) + 0.25f * gauss(x, 3 * dot, sd(3 * dot)) + 0.15f * in_tail + 1e-12f);
      // A silence longer than the longest gap is a chain of tail pieces.
      if (in_tail > 0)
        chain_prior[d] = std::log(in_tail);
    }
  }

  // The phase reference and, from each decoded mark, the amplitude: |S|^2 = d^2 A^2 +
  // d N on average.
  int judged(std::size_t hop, int state) {
    reference *= kReferenceKeep;
    if (state == 1) {
      reference += hops[hop % kSmmRing];
      run_sum += hops[hop % kSmmRing];
      run_hops += 1;
    } else if (run_hops > 0) {
      const float est = (std::norm(run_sum) - run_hops * noise) / (run_hops * run_hops);
      if (est > 0 && run_hops >= 3)
        amp2 = amp2 <= 0 ? est : amp2 + kSmmAmpGain * (est - amp2);
      run_sum = {0, 0};
      run_hops = 0;
    }
    return state;
  }

  // One hop in (dot in hops, the tracked amplitude and noise power per hop); out, the
  // key state kSmmLag hops ago (1 mark, 0 space), or -1 while the model fills.
  int step(Cf hop, float dot, float amp, float noise_power) {
    if (!on || std::abs(dot - prior_dot) > 0.03f * prior_dot)
      set_priors(dot);
    ++t;
    if (!on) {
      on = true;
      start = t - 1;
      mark[start % kSmmRing] = space[start % kSmmRing] = 0;
      mark_len[start % kSmmRing] = space_len[start % kSmmRing] = 0;
      run_sum = {0, 0};
      run_hops = 0;
      reference = {0, 0};
    }
    noise = noise_power;
    hops[t % kSmmRing] = hop;
    if (amp2 > 0)
      amp = std::sqrt(amp2);
    const double snr = static_cast<double>(amp) * amp / noise_power, gain = 2.0 * amp / noise_power;
    const std::size_t filled = t - start;
    const double reference_alone = ln_i0(gain * std::abs(reference));
    double best = -1e300;
    uint16_t best_len = 0;
    // Each length's bound first (ln I0(x) <= x), then the exact score only where the
    // bound can beat the best so far, starting from the most promising length.
    Cf sum{0, 0};
    const std::size_t lengths = std::min(mark_prior.size() - 1, filled);
    std::size_t promising = 0;
    for (std::size_t d = 1; d <= lengths; ++d) {
      sum += hops[(t - d + 1) % kSmmRing];
      Candidate &k = candidates[d];
      k.with_reference = gain * std::sqrt(static_cast<double>(std::norm(sum + reference)));
      k.alone = gain * std::sqrt(static_cast<double>(std::norm(sum)));
      k.base = space[(t - d) % kSmmRing] + mark_prior[d] - static_cast<double>(d) * snr;
      k.bound = k.base + std::max(k.with_reference - reference_alone, k.alone);
      if (promising == 0 || k.bound > candidates[promising].bound)
        promising = d;
    }
    auto score = [&](const Candidate &k) {
      const double kept = kLnPhaseKept + ln_i0(k.with_reference) - reference_alone;
      const double lost = kLnPhaseLost + ln_i0(k.alone);
      return k.base + std::max(kept, lost) + std::log1p(std::exp(-std::abs(kept - lost)));
    };
    if (promising > 0) {
      best = score(candidates[promising]);
      best_len = static_cast<uint16_t>(promising);
    }
    for (std::size_t d = 1; d <= lengths; ++d) {
      if (d == promising || candidates[d].bound <= best)
        continue;
      const double c = score(candidates[d]);
      if (c > best)
        best = c, best_len = static_cast<uint16_t>(d);
    }
    mark[t % kSmmRing] = best;
    mark_len[t % kSmmRing] = best_len;
    best = -1e300;
    best_len = 0;
    uint8_t chained = 0;
    for (std::size_t d = 1; d < space_prior.size() && d <= filled; ++d) {
      const double c = mark[(t - d) % kSmmRing] + space_prior[d];
      if (c > best)
        best = c, best_len = static_cast<uint16_t>(d), chained = 0;
      if (chain_prior[d] > -1e29f) {
        const double c2 = space[(t - d) % kSmmRing] + chain_prior[d];
        if (c2 > best)
          best = c2, best_len = static_cast<uint16_t>(d), chained = 1;
      }
    }
    space[t % kSmmRing] = best;
    space_len[t % kSmmRing] = best_len;
    space_after_space[t % kSmmRing] = chained;
    if (filled <= kSmmLag)
      return -1;
    // Back along the best path to the hop kSmmLag ago.
    const std::size_t want = t - kSmmLag;
    std::size_t at = t;
    int state = mark[t % kSmmRing] > space[t % kSmmRing] ? 1 : 0;
    while (at > start) {
      const std::size_t d = state ? mark_len[at % kSmmRing] : space_len[at % kSmmRing];
      if (d == 0 || at - d < want)
        break;
      const int before = state ? 0 : (space_after_space[at % kSmmRing] ? 0 : 1);
      at -= d;
      state = before;
    }
    return judged(want, state);
  }
};

// The opening's hops, each with the AFC's offset when it was taken, and the characters
// the thresholds decoded from them, not yet emitted.
struct CwDecoder::Opening {
  std::deque<Cf> hops;
  std::deque<float> afc;
  std::vector<CwEvent> held;
  bool open = true;
  bool retuned = false;
};

namespace {

// Holds the decode events back while the opening is open; the meter's pass.
class Holding final : public EventOut {
public:
  Holding(const bool &open, std::vector<CwEvent> &held, EventOut &out) : open_(open), held_(held), out_(out) {}
  void emit(const char *name, const CwEvent &event) override {
    if (open_ && std::string_view(name) == kDecodeEvent)
      held_.push_back(event);
    else
      out_.emit(name, event);
  }

private:
  const bool &open_; // read at each event: the opening may close within a hop
  std::vector<CwEvent> &held_;
  EventOut &out_;
};

} // namespace

// The bank of bins around the tone, for the noise level and the AFC.
struct CwDecoder::Bank {
  std::array<Cf, kBankBins> osc{}, step{}, hop{}, seg{};
  std::array<float, kBankBins> fast{}, slow{}; // smoothed Hann powers
  std::size_t in_hop = 0, hops = 0, segments = 0;
  float offset_hz(int i) const { return (static_cast<float>(i) - static_cast<float>(kBankBins / 2)) * kBankStepHz; }
  void tune(float baseband_rate) {
    for (int i = 0; i < kBankBins; ++i) {
      osc[i] = {1, 0};
      step[i] = rotation(offset_hz(i), baseband_rate);
      seg[i] = hop[i] = {0, 0};
      fast[i] = slow[i] = 0;
    }
    in_hop = hops = segments = 0;
  }
};

CwDecoder::CwDecoder(float sample_rate, float tone, Squelch squelch)
    : rate_(sample_rate), tone_(tone), squelch_(squelch),
      decim_(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(sample_rate / kFirstStageHz)))),
      hop_s_(static_cast<float>(decim_ * kFirDecim * kHopSamples) / sample_rate), bank_(std::make_unique<Bank>()),
      smm_(std::make_unique<Smm>()), opening_(std::make_unique<Opening>()), hops_(kHopRing) {
  tune();
  opening_->open = squelch_ == Squelch::On;
  opening_->retuned = false;
}

CwDecoder::~CwDecoder() = default;

float CwDecoder::listening_hz() const { return tone_ + afc_hz_; }

float CwDecoder::baseband_rate() const { return rate_ / static_cast<float>(decim_ * kFirDecim); }

void CwDecoder::tune() {
  const float first_rate = rate_ / static_cast<float>(decim_);
  fir_.resize(kFirTaps);
  float sum = 0;
  for (std::size_t i = 0; i < kFirTaps; ++i) {
    const float n = static_cast<float>(i) - static_cast<float>(kFirTaps - 1) / 2.0f;
    const float x = 2.0f * kFirCutHz / first_rate;
    const float sinc = n == 0 ? x : std::sin(std::numbers::pi_v<float> * x * n) / (std::numbers::pi_v<float> * n);
    const float w = static_cast<float>(i) / static_cast<float>(kFirTaps - 1);
    const float blackman = 0.42f - 0.5f * std::cos(2 * std::numbers::pi_v<float> * w) +
                           0.08f * std::cos(4 * std::numbers::pi_v<float> * w);
    fir_[i] = sinc * blackman;
    sum += fir_[i];
  }
  for (float &t : fir_)
    t /= sum;
  fir_in_.assign(kFirTaps, Cf{0, 0});
  fir_pos_ = 0;
  fir_count_ = 0;
  osc_ = {1, 0};
  mix_.resize(decim_);
  for (std::size_t k = 0; k < decim_; ++k)
    mix_[k] = rotation(tone_ * static_cast<float>(k), rate_);
  step_ = rotation(tone_ * static_cast<float>(decim_), rate_);
  acc_ = {0, 0};
  in_count_ = 0;
  afc_hz_ = 0;
  det_osc_ = {1, 0};
  det_step_ = {1, 0};
  det_hop_ = {0, 0};
  lag_short_ = lag_long_ = {0, 0};
  fine_hz_ = 0;
  fine_rot_ = {1, 0};
  smm_->stop();
  // Hops taken at another tone cannot be decoded again.
  opening_->retuned = true;
  thr_.fill(Thr{});
  thr_down_ = false;
  judged_ = 0;
  bank_->tune(baseband_rate());
  std::fill(hops_.begin(), hops_.end(), Cf{0, 0});
}

void CwDecoder::set_tone(float tone) {
  if (tone == tone_)
    return;
  tone_ = tone;
  tune();
}

void CwDecoder::process(std::span<const float> samples, EventOut &out) {
  const float inv = 1.0f / static_cast<float>(decim_);
  for (float x : samples) {
    if (!(std::abs(x) < kDamagedSample))
      x = 0.0f; // NaN, infinity or damage
    // The mixer's phase within the group comes from a table, so the products do not
    // wait on each other; the group's start phase turns once per group.
    acc_ += x * mix_[in_count_];
    if (++in_count_ < decim_)
      continue;
    in_count_ = 0;
    fir_in_[fir_pos_] = mul(acc_, osc_) * inv;
    fir_pos_ = (fir_pos_ + 1) % kFirTaps;
    osc_ = renormalised(mul(osc_, step_));
    acc_ = {0, 0};
    if (++fir_count_ < kFirDecim)
      continue;
    fir_count_ = 0;
    Cf d{0, 0};
    for (std::size_t i = 0; i < kFirTaps; ++i)
      d += fir_[i] * fir_in_[(fir_pos_ + i) % kFirTaps];
    // The detector's own mixer, at the AFC's offset.
    det_hop_ += mul(d, det_osc_);
    det_osc_ = renormalised(mul(det_osc_, det_step_));
    Bank &b = *bank_;
    for (int i = 0; i < kBankBins; ++i) {
      b.hop[i] += mul(d, b.osc[i]);
      b.osc[i] = mul(b.osc[i], b.step[i]);
    }
    if (++b.in_hop < kHopSamples)
      continue;
    b.in_hop = 0;
    for (int i = 0; i < kBankBins; ++i) {
      b.osc[i] = renormalised(b.osc[i]);
      b.seg[i] += b.hop[i];
      b.hop[i] = {0, 0};
    }
    if (++b.hops == kSegmentHops) {
      b.hops = 0;
      segment();
    }
    hop(out);
  }
}

// Every 40 ms: the noise level from the median of the bank, and the AFC.
void CwDecoder::segment() {
  Bank &b = *bank_;
  ++b.segments;
  std::array<float, kBankBins - 4> power{};
  for (int i = 2; i < kBankBins - 2; ++i) {
    // Hann over the segment: the bin less half of its neighbours 1/T away.
    const Cf h = 0.5f * b.seg[i] - 0.25f * (b.seg[i - 2] + b.seg[i + 2]);
    power[i - 2] = std::norm(h);
  }
  for (auto &s : b.seg)
    s = {0, 0};
  const float slow_alpha = std::max(1.0f / static_cast<float>(b.segments), kAfcMinAlpha);
  for (std::size_t i = 0; i < power.size(); ++i) {
    b.fast[i] += (b.segments == 1 ? 1.0f : 0.5f) * (power[i] - b.fast[i]);
    b.slow[i] += slow_alpha * (power[i] - b.slow[i]);
  }
  std::array<float, kBankBins - 4> sorted{};
  std::copy_n(b.fast.begin(), sorted.size(), sorted.begin());
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const float median = sorted[sorted.size() / 2];
  // Per hop, in the units of one hop's power.
  const float measured = median * kMedianToMean / (kHannNoise * static_cast<float>(kSegmentHops));
  if (noise_ <= 0)
    noise_ = measured;
  else
    noise_ += (measured > noise_ ? kNoiseRise : kNoiseFall) * (measured - noise_);

  // AFC: the strongest steady tone, when it stands clear of the rest, and never in the
  // middle of a mark.
  if (thr_down_ || b.segments < 3)
    return;
  std::copy_n(b.slow.begin(), sorted.size(), sorted.begin());
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  const float slow_median = sorted[sorted.size() / 2];
  std::size_t best = 0;
  for (std::size_t i = 1; i < power.size(); ++i)
    if (b.slow[i] > b.slow[best])
      best = i;
  if (!(b.slow[best] > kAfcMargin * slow_median))
    return;
  // Parabolic interpolation between the neighbours, in log.
  float frac = 0;
  if (best > 0 && best + 1 < power.size()) {
    const float l = std::log(b.slow[best - 1] + 1e-30f), c = std::log(b.slow[best] + 1e-30f),
                r = std::log(b.slow[best + 1] + 1e-30f);
    const float den = l - 2 * c + r;
    if (den < 0)
      frac = std::clamp(0.5f * (l - r) / den, -0.5f, 0.5f);
  }
  const float hz = (static_cast<float>(best) - static_cast<float>(kBankHalf) + frac) * kBankStepHz;
  if (std::abs(hz - afc_hz_) < 2.0f)
    return;
  const float moved = hz - afc_hz_;
  afc_hz_ = hz;
  det_step_ = rotation(afc_hz_, baseband_rate());
  // The hops' tone moves by -moved from now on: so does the lag products' phase.
  lag_short_ *= rotation(moved * kLagShort, 1.0f / hop_s_);
  lag_long_ *= rotation(moved * kLagLong, 1.0f / hop_s_);
}

void CwDecoder::hop(EventOut &direct) {
  const std::size_t ring = hops_.size();
  hops_[hop_index_ % ring] = det_hop_;
  Opening &o = *opening_;
  if (o.open) {
    if (o.retuned || static_cast<float>(o.hops.size()) * hop_s_ >= kOpeningSeconds) {
      release(direct);
    } else {
      o.hops.push_back(det_hop_);
      o.afc.push_back(afc_hz_);
      if (!timing_.seen_mark() && o.held.empty())
        while (static_cast<float>(o.hops.size()) * hop_s_ > kOpeningLead) {
          o.hops.pop_front();
          o.afc.pop_front();
        }
    }
  }
  Holding out(o.open, o.held, direct);
  det_hop_ = {0, 0};
  ++hop_index_;
  ++hops_seen_;
  if (hops_seen_ <= kDecisionDelay + kMaxSpan) {
    // The first decision waits for a noise level and a full span; the meter does not.
    if (hops_seen_ % 2 == 0)
      out.emit(kLevelEvent, CwEvent{{}, {}, wpm(), 0.0f, false});
    return;
  }

  // The matched filter over the hops ending kDecisionDelay ago.
  const float dot = timing_.locked() ? timing_.dot() : 0.0f;
  const std::size_t span =
      dot > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(kSpanShare * dot / hop_s_)), 2, kMaxSpan)
              : cold_span_;
  span_ = span;
  Cf sum{0, 0};
  const std::size_t end = hop_index_ - kDecisionDelay; // one past the newest hop judged
  for (std::size_t i = end - span; i < end; ++i)
    sum += hops_[i % ring];
  // The filter's output per hop, and the noise's amplitude there.
  const float a = std::abs(sum) / static_cast<float>(span);
  const float sigma = std::max(std::sqrt(std::max(noise_, 0.0f) / static_cast<float>(span)), kMinSigma);
  track_fine_frequency();

  const bool bare = squelch_ == Squelch::Off;
  const bool active = timing_.active();
  const float open_floor = bare ? kBareOpenFloor : active ? kActiveOpenFloor : kOpenFloor;
  const float hold_floor = bare ? kBareHoldFloor : active ? kActiveHoldFloor : kHoldFloor;
  const float open = std::max(open_floor * sigma, kOpenShare * amp_);
  const float hold = std::max(hold_floor * sigma, kHoldShare * amp_);
  thr_down_ = a > 0 && (thr_down_ ? a > hold : a > open);
  const std::size_t t = hop_index_ - 1;
  thr_[t % kThrRing] = Thr{thr_down_, a, std::clamp(a / std::max(amp_, open), 0.0f, 1.0f)};

  // The newest hop into the semi-Markov model, turned by the residual offset.
  const Cf g = mul(hops_[t % ring], fine_rot_);
  fine_rot_ = renormalised(mul(fine_rot_, rotation(fine_hz_, 1.0f / hop_s_)));
  const float tone_amp = kAmpToTone * amp_;
  const bool weak = !bare && timing_.locked() && active && timing_.marks_locked() >= kSmmMarks &&
                    timing_.dot() <= kSmmMaxDot && amp_ > 0 && noise_ > 0 &&
                    tone_amp * tone_amp < kSmmMaxHopSnr * noise_;
  const bool decided = timing_.locked() && timing_.marks_locked() >= kSmmMarks;
  int model = -1;
  if (weak && o.open)
    model = reopen(direct);
  else if (weak)
    model = smm_->step(g, timing_.dot() / hop_s_, tone_amp, noise_);
  else
    smm_->stop();
  // A signal the model will not take (strong, slow, or gone quiet) has its opening
  // out at once.
  const bool strong =
      timing_.locked() && amp_ > 0 && noise_ > 0 && tone_amp * tone_amp > kOpeningStrong * kSmmMaxHopSnr * noise_;
  const bool slow = timing_.locked() && timing_.dot() > kSmmMaxDot;
  if (o.open && !weak && (decided || strong || slow || (timing_.locked() && timing_.quiet())))
    release(direct);

  // Each hop is judged once, in order: by the model when it speaks (kSmmLag back), else
  // by the threshold (kThrLag back). Handing over to the model waits until its lag has
  // caught up; handing back judges the hops in between from the thresholds kept.
  const float glitch =
      timing_.locked() ? kGlitchShare * timing_.dot() : kColdGlitchHops * hop_s_ * static_cast<float>(span) / kColdSpan;
  if (judged_ == 0)
    judged_ = t - kThrLag;
  const std::size_t last = model >= 0 ? t - kSmmLag : t - kThrLag;
  for (; judged_ <= last; ++judged_) {
    const Thr &e = thr_[(judged_ + kThrLag) % kThrRing];
    level_ = e.level;
    judge(model >= 0 ? model == 1 : e.down, e.a, glitch, sigma, span, out);
  }
  if (hops_seen_ % 2 == 0)
    out.emit(kLevelEvent, CwEvent{{}, {}, wpm(), level_, key_down_});
}

void CwDecoder::track_fine_frequency() {
  const std::size_t ring = hops_.size();
  auto sum_before = [&](std::size_t end) {
    Cf u{0, 0};
    for (std::size_t i = end - kSegmentHops; i < end; ++i)
      u += hops_[i % ring];
    return u;
  };
  const Cf now = sum_before(hop_index_);
  const float alpha = hop_s_ / kFineSeconds;
  lag_short_ += alpha * (mul(now, std::conj(sum_before(hop_index_ - kLagShort))) - lag_short_);
  lag_long_ += alpha * (mul(now, std::conj(sum_before(hop_index_ - kLagLong))) - lag_long_);
  const float two_pi = 2.0f * std::numbers::pi_v<float>;
  const float coarse = std::arg(lag_short_) / (two_pi * static_cast<float>(kLagShort) * hop_s_);
  const float phase = std::arg(lag_long_);
  const float turns = std::round((coarse * two_pi * static_cast<float>(kLagLong) * hop_s_ - phase) / two_pi);
  fine_hz_ = (phase + two_pi * turns) / (two_pi * static_cast<float>(kLagLong) * hop_s_);
}

// One hop's key state into the marks and gaps.
void CwDecoder::judge(bool down, float r, float glitch, float sigma, std::size_t span, EventOut &out) {
  if (down != key_down_) {
    if (down) {
      // A tone starts. After a gap too short to be one, the mark goes on.
      if (pending_mark_ > 0) {
        run_ = pending_mark_ + run_;
        pending_mark_ = 0;
      } else {
        gap_before_ = run_;
        run_ = 0;
      }
      mark_peak_ = 0;
      mark_hops_ = 0;
    } else {
      // A tone ends: a click too short to be a mark leaves the gap running.
      if (run_ < glitch) {
        run_ = gap_before_ + run_;
      } else {
        pending_mark_ = run_;
        const float mean = mark_hops_ > 0 ? mark_peak_ / static_cast<float>(mark_hops_) : 0.0f;
        amp_ = amp_ <= 0 ? mean : amp_ + kAmpGain * (mean - amp_);
        // Before the speed is known, a weak signal needs a longer filter than a 50 WPM
        // dot: as long as its measured SNR asks for (a slow sender loses nothing).
        if (!timing_.locked() && sigma > 0) {
          const float snr_hop = (amp_ / sigma) * (amp_ / sigma) / static_cast<float>(span);
          cold_span_ =
              std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(kColdSnr / snr_hop)), kColdSpan, kMaxColdSpan);
        }
        run_ = 0;
      }
    }
    key_down_ = down;
  }
  run_ += hop_s_;
  if (down) {
    mark_peak_ += r;
    mark_hops_ += 1;
  } else {
    amp_ *= 1.0f - hop_s_ / kAmpDecaySeconds;
    if (pending_mark_ > 0 && run_ >= glitch) {
      timing_.mark(pending_mark_, level_, out);
      pending_mark_ = 0;
    }
    if (pending_mark_ == 0)
      timing_.gap(run_, out);
  }
}

void CwDecoder::release(EventOut &out) {
  Opening &o = *opening_;
  o.open = false;
  for (const CwEvent &e : o.held)
    out.emit(kDecodeEvent, e);
  o.held = {};
  o.hops = {};
  o.afc = {};
}

// The model over the opening's hops, from a fresh start with the learned speed: its
// decisions are judged now, up to the newest hop the model can speak for.
int CwDecoder::reopen(EventOut &out) {
  Opening &o = *opening_;
  o.open = false;
  o.held = {};
  timing_.restart();
  key_down_ = false;
  run_ = 0;
  pending_mark_ = 0;
  gap_before_ = 0;
  mark_peak_ = 0;
  mark_hops_ = 0;
  const float amp = amp_;
  const float tone_amp = kAmpToTone * amp_;
  const float dot_hops = timing_.dot() / hop_s_;
  const float glitch = kGlitchShare * timing_.dot();
  smm_->stop();
  // Each hop turned by the offset its tone had from the detector then: the fine offset
  // now and any move of the AFC since.
  double phase = 0;
  const double two_pi_hop = 2.0 * std::numbers::pi * static_cast<double>(hop_s_);
  int state = -1;
  for (std::size_t k = 0; k < o.hops.size(); ++k) {
    const Cf turn(static_cast<float>(std::cos(phase)), static_cast<float>(-std::sin(phase)));
    phase += two_pi_hop * static_cast<double>(afc_hz_ + fine_hz_ - o.afc[k]);
    state = smm_->step(mul(o.hops[k], turn), dot_hops, tone_amp, noise_);
    if (state >= 0)
      judge(state == 1, amp, glitch, 0.0f, span_, out);
  }
  fine_rot_ = Cf(static_cast<float>(std::cos(phase)), static_cast<float>(-std::sin(phase)));
  amp_ = amp;
  judged_ = hop_index_ - 1 - kSmmLag + 1;
  o.hops = {};
  o.afc = {};
  return state < 0 ? 0 : state;
}

void CwDecoder::finish(EventOut &out) {
  if (opening_->open)
    release(out);
  // The model's decisions still waiting for their lag: silence after the end lets them
  // out.
  if (smm_->on)
    for (std::size_t i = 0; i < kSmmLag; ++i) {
      det_hop_ = {0, 0};
      hop(out);
    }
  if (key_down_ || pending_mark_ > 0)
    timing_.mark(pending_mark_ > 0 ? pending_mark_ : run_, level_, out);
  pending_mark_ = 0;
  timing_.finish(out);
}

namespace {

class SinkOut final : public EventOut {
public:
  explicit SinkOut(EventSink *sink) : sink_(sink) {}
  void emit(const char *name, const CwEvent &event) override {
    if (!sink_)
      return;
    try {
      sink_->emit(name, to_json(event));
    } catch (const std::exception &) {
      // Building the page's message can run out of memory: that event is dropped and
      // decoding goes on.
    }
  }

private:
  EventSink *sink_;
};

} // namespace

void run_decode_loop(EventSink *events, audio::CaptureBuffer &buffer, const audio::StopFlag &stop, float sample_rate,
                     float tone, Squelch squelch, std::shared_ptr<ToneSlot> tone_slot) {
  CwDecoder decoder(sample_rate, tone, squelch);
  SinkOut out(events);
  const std::size_t n = decoder.block_length();
  std::vector<float> block(n);
  while (!stop.is_set()) {
    bool poisoned = false;
    bool took = false;
    try {
      auto moved = buffer.with([&](audio::SampleQueue &samples) { return samples.take_front(block); });
      poisoned = !moved;
      took = moved.value_or(false);
    } catch (const std::exception &) {
      poisoned = true; // out of memory while taking a block: the worker ends as if poisoned
    }
    if (poisoned)
      return;
    if (!took) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (tone_slot)
      decoder.set_tone(tone_slot->load(std::memory_order_relaxed));
    decoder.process(block, out);
  }
}

} // namespace anvil::cw
