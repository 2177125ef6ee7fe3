// The CW tone decoder: a Goertzel detector on 10 ms blocks, a peak/floor envelope with
// hysteresis, a noise-floor squelch, speed learning from the element lengths, and the
// element pattern to character table.
//
// The decoder is plain state driven one block at a time; run_decode_loop feeds it from
// a capture buffer on a worker thread. Not thread-safe: one decoder per thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/capture.h"
#include "lib/host.h"
#include "lib/json.h"

namespace anvil::cw {

inline constexpr const char *kDecodeEvent = "cw-decode";
inline constexpr const char *kLevelEvent = "cw-level";

// The payload of both events, members in this order.
struct CwEvent {
  std::string morse;
  std::string text;
  float wpm = 0;
  float level = 0;
  bool mark = false;
};

// Non-finite numbers become null.
Json to_json(const CwEvent &event);

// The character of an element pattern ("?" when not in the table).
std::string_view character_of(std::string_view pattern);

// The pattern of the character being received.
class ElementDecoder {
public:
  struct Decoded {
    std::string morse;
    std::string text;
  };
  void push(char element) { pattern_.push_back(element); }
  const std::string &pattern() const { return pattern_; }
  // Takes the pattern out with its character; nothing when the pattern is empty.
  std::optional<Decoded> flush_char();

private:
  std::string pattern_;
};

// Samples per block: 10 ms, and never fewer than 64.
std::size_t block_length(float sample_rate);

// A single-bin DFT at the multiple of sample_rate / N nearest to the tone.
class Goertzel {
public:
  Goertzel(float sample_rate, float tone, std::size_t n);
  // Non-finite samples count as silence.
  float magnitude(std::span<const float> block) const;
  float bin_hz() const { return bin_hz_; }
  int bin() const { return k_; }

private:
  std::size_t n_;
  int k_;
  float coeff_;
  float bin_hz_;
};

// Whether key-down also needs the block to stand clear of the noise floor. Off is the
// bare envelope, which keys on noise peaks when no signal is there.
enum class Squelch { Off, On };

class EventOut {
public:
  virtual ~EventOut() = default;
  virtual void emit(const char *name, const CwEvent &event) = 0;
};

class CwDecoder {
public:
  CwDecoder(float sample_rate, float tone, Squelch squelch = Squelch::On);

  std::size_t block_length() const { return n_; }
  const Goertzel &detector() const { return goertzel_; }
  float dot() const { return dot_; }
  float wpm() const { return 1200.0f / (dot_ * 10.0f); }
  bool key_down() const { return key_down_; }
  float noise() const { return noise_; }

  // One block of block_length() samples.
  void process(std::span<const float> block, EventOut &out) { step(goertzel_.magnitude(block), out); }
  // One block, given its detector magnitude (a non-finite one counts as silence).
  void step(float magnitude, EventOut &out);

private:
  void emit_char(const ElementDecoder::Decoded &d, float level, bool mark, EventOut &out);

  std::size_t n_;
  Goertzel goertzel_;
  Squelch squelch_;
  float hi_ = 0;
  float lo_ = 0;
  float noise_ = 0;
  bool ready_ = false;
  bool key_down_ = false;
  float dot_ = 6.0f;
  float t_ = 0;
  float idle_ = 0;
  ElementDecoder elements_;
};

// Decodes blocks from the buffer until the stop flag is set or the buffer's lock is
// found poisoned, emitting cw-decode and cw-level through events (may be null).
void run_decode_loop(EventSink *events, audio::CaptureBuffer &buffer, const audio::StopFlag &stop, float sample_rate,
                     float tone, Squelch squelch = Squelch::On);

} // namespace anvil::cw
