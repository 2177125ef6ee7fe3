#include "cw/decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <numbers>
#include <thread>
#include <vector>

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

// The envelope and key thresholds.
constexpr float kPeakDecay = 0.995f;
constexpr float kFloorRise = 0.005f;
constexpr float kHoldLevel = 0.37f;
constexpr float kAttackLevel = 0.53f;
constexpr float kIdleFlushBlocks = 120.0f;
constexpr float kSpeedGain = 0.15f;

// The squelch: a running median of the key-up magnitude (moved 2 % per block, so a few
// loud blocks barely shift it), and the margins above it a block must clear to start a
// tone and to hold one. On white noise the bin magnitude is Rayleigh distributed: 3.5
// times its median is 4.1 sigma, cleared by about one noise block in 5000. Tuned on
// generated Morse (bench/cw): noise alone stays silent and 0 dB in 3 kHz decodes.
constexpr float kNoiseStep = 1.02f;
constexpr float kOpenMargin = 3.5f;
constexpr float kHoldMargin = 1.5f;
// The median never falls below this (a sine of amplitude 2e-4, -74 dBFS), so after
// digital silence it can climb back to a real noise level within about 2.7 s.
constexpr float kNoiseFloor = 1e-4f;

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
    // A NaN or infinity (a damaged file, a failed conversion upstream) is silence: one
    // would otherwise poison the whole block and, through the envelope, every later one.
    if (!std::isfinite(x))
      x = 0.0f;
    const float s = coeff_ * s1 - s2 + x;
    s2 = s1;
    s1 = s;
  }
  return std::sqrt(std::max(s1 * s1 + s2 * s2 - coeff_ * s1 * s2, 0.0f)) / static_cast<float>(n_);
}

CwDecoder::CwDecoder(float sample_rate, float tone, Squelch squelch)
    : n_(cw::block_length(sample_rate)), goertzel_(sample_rate, tone, n_), squelch_(squelch) {}

void CwDecoder::emit_char(const ElementDecoder::Decoded &d, float level, bool mark, EventOut &out) {
  out.emit(kDecodeEvent, CwEvent{d.morse, d.text, wpm(), level, mark});
}

void CwDecoder::step(float m, EventOut &out) {
  // Finite samples near the float limit can still overflow the detector; the envelope
  // must never hold a non-finite value, or it holds it for good.
  if (!std::isfinite(m))
    m = 0.0f;
  // Envelope: fast-attack peak and floor, each drifting slowly toward the other.
  if (!ready_) {
    hi_ = lo_ = m;
    noise_ = std::max(m, kNoiseFloor);
  }
  hi_ = m > hi_ ? m : lo_ + (hi_ - lo_) * kPeakDecay;
  lo_ = m < lo_ ? m : lo_ + (hi_ - lo_) * kFloorRise;
  const float range = std::max(hi_ - lo_, 1e-9f);
  const float level = std::clamp((m - lo_) / range, 0.0f, 1.0f);

  bool down = range > 1e-6f && level > (key_down_ ? kHoldLevel : kAttackLevel);
  if (squelch_ == Squelch::On) {
    if (down && m <= noise_ * (key_down_ ? kHoldMargin : kOpenMargin))
      down = false;
    if (!down)
      noise_ = std::max(m > noise_ ? noise_ * kNoiseStep : noise_ / kNoiseStep, kNoiseFloor);
  }

  if (down) {
    idle_ = 0;
    if (!key_down_) {
      // A tone starts: the gap that just ended is t blocks long.
      if (t_ >= 2.0f * dot_) {
        if (auto d = elements_.flush_char())
          emit_char(*d, level, true, out);
        if (t_ >= 5.0f * dot_)
          out.emit(kDecodeEvent, CwEvent{"/", " ", wpm(), level, true});
      }
      t_ = 0;
    }
  } else {
    if (key_down_) {
      // A tone ends: t blocks long. A dash teaches the dot length by a third of it.
      const bool dot = t_ < 2.0f * dot_;
      elements_.push(dot ? '.' : '-');
      const float sample = dot ? t_ : t_ / 3.0f;
      dot_ = std::clamp(dot_ + (sample - dot_) * kSpeedGain, 1.0f, 60.0f);
      t_ = 0;
    }
    idle_ += 1;
    if (idle_ > kIdleFlushBlocks) {
      if (auto d = elements_.flush_char())
        emit_char(*d, 0.0f, false, out);
      idle_ = 0;
    }
  }

  out.emit(kLevelEvent, CwEvent{{}, {}, wpm(), level, down});
  t_ += 1;
  ready_ = true;
  key_down_ = down;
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
                     float tone, Squelch squelch) {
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
    decoder.process(block, out);
  }
}

} // namespace anvil::cw
