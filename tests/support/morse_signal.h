// Generated Morse audio for the decoder's tests and benchmarks: a keyed sine at PARIS
// timing (dot = 1.2 / WPM seconds) with soft edges, optional timing jitter, and white
// Gaussian noise at a signal-to-noise ratio measured in a 3 kHz bandwidth.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace anvil::testing {

struct MorseSignal {
  float sample_rate = 48000;
  float tone = 700;
  float wpm = 20;
  // Farnsworth spacing: characters at wpm, gaps between characters and words stretched
  // to this overall speed (ARRL timing); 0 for standard spacing.
  float spacing_wpm = 0;
  float jitter = 0; // each element and gap lasts its length times 1 ± up to this
  float snr_db = std::numeric_limits<float>::infinity();
  float amplitude = 0.3f;
  float lead_s = 0.3f;  // silence (or noise) before the first element
  float tail_s = 1.5f;  // and after the last, long enough for the idle flush
  float edge_ms = 4.0f; // raised-cosine rise and fall
  uint32_t seed = 1;
};

// ITU Morse for the characters the tests send.
inline std::string_view morse_pattern(char c) {
  static const std::pair<char, std::string_view> table[] = {
      {'A', ".-"},     {'B', "-..."},   {'C', "-.-."},   {'D', "-.."},   {'E', "."},      {'F', "..-."},
      {'G', "--."},    {'H', "...."},   {'I', ".."},     {'J', ".---"},  {'K', "-.-"},    {'L', ".-.."},
      {'M', "--"},     {'N', "-."},     {'O', "---"},    {'P', ".--."},  {'Q', "--.-"},   {'R', ".-."},
      {'S', "..."},    {'T', "-"},      {'U', "..-"},    {'V', "...-"},  {'W', ".--"},    {'X', "-..-"},
      {'Y', "-.--"},   {'Z', "--.."},   {'0', "-----"},  {'1', ".----"}, {'2', "..---"},  {'3', "...--"},
      {'4', "....-"},  {'5', "....."},  {'6', "-...."},  {'7', "--..."}, {'8', "---.."},  {'9', "----."},
      {'.', ".-.-.-"}, {',', "--..--"}, {'?', "..--.."}, {'/', "-..-."}, {'-', "-....-"},
  };
  for (auto &[ch, p] : table)
    if (ch == c)
      return p;
  return {};
}

// The standard deviation of white noise that gives snr_db against a sine of the given
// amplitude, with the noise power counted in 3 kHz of the band.
inline float noise_sigma(float amplitude, float snr_db, float sample_rate) {
  const double tone_power = amplitude * amplitude / 2.0;
  const double in_3k = tone_power / std::pow(10.0, snr_db / 10.0);
  return static_cast<float>(std::sqrt(in_3k * (sample_rate / 2.0) / 3000.0));
}

inline void add_noise(std::vector<float> &samples, const MorseSignal &s) {
  if (!std::isfinite(s.snr_db))
    return;
  std::mt19937 rng(s.seed * 7919u + 17u);
  std::normal_distribution<float> gauss(0.0f, noise_sigma(s.amplitude, s.snr_db, s.sample_rate));
  for (float &x : samples)
    x += gauss(rng);
}

// The keying envelope, 0 (key up) to 1 (key down) with soft edges, one value per sample.
inline std::vector<float> morse_envelope(std::string_view text, const MorseSignal &s) {
  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<float> stretch(1.0f - s.jitter, 1.0f + s.jitter);
  const double dot = 1.2 / s.wpm;
  // ARRL's Farnsworth timing: the delay added over a word of 50 dots, split 3 : 4
  // between the character gaps and the word gap, in dots.
  double char_gap = 3, word_extra = 4;
  if (s.spacing_wpm > 0 && s.spacing_wpm < s.wpm) {
    const double delay = (60.0 * s.wpm - 37.2 * s.spacing_wpm) / (s.wpm * s.spacing_wpm);
    char_gap = 3.0 * delay / 19.0 / dot;
    word_extra = 7.0 * delay / 19.0 / dot - char_gap;
  }
  // Key timeline: (on, seconds).
  std::vector<std::pair<bool, double>> keying{{false, s.lead_s}};
  auto add = [&](bool on, double units) { keying.push_back({on, units * dot * (s.jitter > 0 ? stretch(rng) : 1.0f)}); };
  bool first_in_word = true;
  for (char c : text) {
    if (c == ' ') {
      if (!first_in_word)
        add(false, word_extra); // a character gap already follows the character
      first_in_word = true;
      continue;
    }
    auto pattern = morse_pattern(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      add(true, pattern[i] == '.' ? 1 : 3);
      add(false, i + 1 < pattern.size() ? 1 : char_gap);
    }
    first_in_word = false;
  }
  keying.push_back({false, s.tail_s});

  std::vector<float> out;
  double total = 0;
  for (auto &k : keying)
    total += k.second;
  out.reserve(static_cast<std::size_t>(total * s.sample_rate) + 16);
  const double edge = s.edge_ms / 1000.0 * s.sample_rate;
  double clock = 0;
  for (auto &[on, seconds] : keying) {
    const auto start = static_cast<std::size_t>(std::llround(clock * s.sample_rate));
    clock += seconds;
    const auto end = static_cast<std::size_t>(std::llround(clock * s.sample_rate));
    for (std::size_t i = start; i < end; ++i) {
      float env = 0;
      if (on) {
        const double from_start = static_cast<double>(i - start), to_end = static_cast<double>(end - i);
        const double e = std::min({1.0, from_start / edge, to_end / edge});
        env = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * e));
      }
      out.push_back(env);
    }
  }
  return out;
}

inline std::vector<float> morse_audio(std::string_view text, const MorseSignal &s) {
  auto out = morse_envelope(text, s);
  const double w = 2.0 * std::numbers::pi * s.tone / s.sample_rate;
  for (std::size_t n = 0; n < out.size(); ++n)
    out[n] = static_cast<float>(s.amplitude * out[n] * std::sin(w * static_cast<double>(n)));
  add_noise(out, s);
  return out;
}

inline std::vector<float> noise_audio(float seconds, const MorseSignal &s) {
  std::vector<float> out(static_cast<std::size_t>(seconds * s.sample_rate), 0.0f);
  add_noise(out, s);
  return out;
}

// Levenshtein distance over the characters, divided by the sent length.
inline double char_error_rate(std::string_view sent, std::string_view got) {
  std::vector<std::size_t> prev(got.size() + 1), cur(got.size() + 1);
  for (std::size_t j = 0; j <= got.size(); ++j)
    prev[j] = j;
  for (std::size_t i = 1; i <= sent.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= got.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (sent[i - 1] == got[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return sent.empty() ? 0.0 : static_cast<double>(prev[got.size()]) / static_cast<double>(sent.size());
}

// Collapses runs of spaces and trims the ends, as a reader sees decoded text.
inline std::string tidy(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' '))
      continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

} // namespace anvil::testing
