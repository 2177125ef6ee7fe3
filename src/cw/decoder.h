// The CW tone decoder.
//
// The detector follows the matched-filter receiver of the textbooks on on-off keying
// (the optimum detector of a rectangular pulse in white noise integrates over the whole
// pulse): the audio is mixed down around the tone and low-passed to a complex
// baseband at about 1 kHz, summed coherently over 5 ms hops, and each hop is then
// summed coherently over a window as long as the element length the speed tracker has
// learned. The decision threshold sits halfway between the tracked signal amplitude and
// the noise (with hysteresis), and never below a false-alarm floor set against a noise
// level measured across a bank of neighbouring frequencies: that level rises within a
// few hops when the noise does, so a band opening, a retune or an unmuted microphone
// does not key the decoder. The same bank finds the strongest steady tone within
// +-150 Hz of the set tone (the AFC).
//
// Below a measured SNR the key state comes instead from an explicit-duration (hidden
// semi-Markov) model over the raw 5 ms hops: marks of 1 or 3 dots and gaps of 1, 3 or
// more, each hop's evidence counted once, decoded by Viterbi 300 ms behind the signal.
// A fine frequency estimate keeps its long coherent sums on the tone.
// The model engages once the speed has been known for a few marks; the opening before
// that, which the thresholds keyed, is then decoded again by the model from the hops
// kept. A weak signal's opening characters are held until then (the speed known for
// ten marks: the first character comes 2 to 3 s late at 20 WPM), at most 10 s; a
// signal well above where the model engages, or too slow for it, goes out when the
// speed is known, as the cold start held it anyway.
//
// Timing works on whole marks and gaps, not on blocks: the dot length comes from a
// two-cluster split of recent mark lengths (dots and dashes), word spaces from the gap
// distribution (so Farnsworth spacing reads as words), and a cold start holds its first
// elements until the speed is known, then decodes them.
//
// Not thread-safe: one decoder per thread; set_tone from the decoding thread only.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// Samples per 10 ms block, never fewer than 64: the unit a live source is read in.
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

// Whether key-down must also clear the false-alarm floor above the noise. Off keys on
// the tracked levels alone, which keys on noise peaks when no signal is there.
enum class Squelch { Off, On };

class EventOut {
public:
  virtual ~EventOut() = default;
  virtual void emit(const char *name, const CwEvent &event) = 0;
};

// Marks and gaps (in seconds) to characters and word spaces.
class Timing {
public:
  // A mark of this length ended; level is reported with any character it completes.
  void mark(float seconds, float level, EventOut &out);
  // The key has been up this long (called as the gap grows); flushes a character
  // pending for longer than the idle time.
  void gap(float seconds, EventOut &out);
  // The end of the input: decodes whatever is held.
  void finish(EventOut &out);
  // Decodes again from a fresh start with the speed as learned: the characters so far
  // are forgotten.
  void restart();

  float dot() const { return dot_; }
  float wpm() const { return 1200.0f / (dot_ * 1000.0f); }
  bool locked() const { return locked_; }
  // Marks seen since the speed became known.
  std::size_t marks_locked() const { return marks_locked_; }
  // Decoding a signal: the speed known, and a mark not long ago.
  bool active() const { return locked_ && !quiet_ && held_.empty(); }
  // A mark has come since the start (or the restart).
  bool seen_mark() const { return seen_mark_; }
  bool quiet() const { return quiet_; }
  // The shortest gap that ends a character, and a word; marks and gaps as measured,
  // with the detector's edge bias (marks short, gaps long by the same) in them.
  float char_gap() const { return 2.0f * dot_ + bias_; }
  float word_gap() const;
  float idle_time() const;

private:
  void observe_mark(float m);
  void observe_gap(float g);
  bool try_lock(bool force);
  void decode_gap(float g, float level, EventOut &out);
  void decode_mark(float m);
  void flush(float level, bool mark, EventOut &out);
  void replay(float level, EventOut &out);
  void settle(EventOut &out);

  float dot_ = 0.06f;
  float bias_ = 0;
  bool locked_ = false;
  std::deque<float> marks_;
  std::deque<float> gaps_;                    // every gap after a mark, for the cold start
  std::deque<float> char_gaps_;               // gaps between characters and words
  std::vector<std::pair<float, float>> held_; // after a silence: (gap before or -1, mark)
  bool quiet_ = false;                        // the last mark was long ago
  bool locked_before_ = false;                // something was decoded before the silence
  float gap_now_ = 0;                         // the gap running since the last mark
  bool seen_mark_ = false;
  std::size_t marks_locked_ = 0;
  ElementDecoder elements_;
};

class CwDecoder {
public:
  CwDecoder(float sample_rate, float tone, Squelch squelch = Squelch::On);
  ~CwDecoder();
  CwDecoder(const CwDecoder &) = delete;
  CwDecoder &operator=(const CwDecoder &) = delete;

  // Samples in any number and any split: the output depends only on the samples.
  void process(std::span<const float> samples, EventOut &out);
  // The end of the input: what is held is decoded.
  void finish(EventOut &out);
  // Listens for a new tone from the next sample on; the learned speed is kept.
  void set_tone(float tone);

  std::size_t block_length() const { return cw::block_length(rate_); }
  float tone() const { return tone_; }
  // The frequency the detector listens on now (the tone moved by the AFC).
  float listening_hz() const;
  float dot() const { return timing_.dot(); }
  float wpm() const { return timing_.wpm(); }
  bool key_down() const { return key_down_; }
  bool locked() const { return timing_.locked(); }

private:
  struct Bank;
  struct Smm;
  struct Opening;
  // A threshold decision, kept until its hop is judged.
  struct Thr {
    bool down = false;
    float a = 0;
    float level = 0;
  };
  void hop(EventOut &out);
  void track_fine_frequency();
  void judge(bool down, float r, float glitch, float sigma, std::size_t span, EventOut &out);
  void segment();
  int reopen(EventOut &out);
  void release(EventOut &out);
  float baseband_rate() const;
  void tune();

  float rate_;
  float tone_;
  Squelch squelch_;
  std::size_t decim_;                    // input samples per first-stage sample
  float hop_s_;                          // seconds per hop
  std::vector<std::complex<float>> mix_; // the mixer across one group of decim_ samples
  std::complex<float> osc_{1, 0}, step_{1, 0}, acc_{0, 0};
  std::size_t in_count_ = 0;
  std::vector<float> fir_;                  // the second stage's taps
  std::vector<std::complex<float>> fir_in_; // and its input, a ring
  std::size_t fir_pos_ = 0, fir_count_ = 0;
  std::unique_ptr<Bank> bank_;
  float afc_hz_ = 0; // the detector's offset from the tone
  std::complex<float> det_osc_{1, 0}, det_step_{1, 0}, det_hop_{0, 0};
  std::unique_ptr<Smm> smm_;
  std::unique_ptr<Opening> opening_;
  std::vector<std::complex<float>> hops_;                // the detector's recent hops, a ring
  std::size_t hop_index_ = 256;                          // starts a ring's length in, so look-backs stay above zero
  std::complex<float> lag_short_{0, 0}, lag_long_{0, 0}; // the fine frequency's lag products
  float fine_hz_ = 0;                                    // the tone's offset from the detector
  std::complex<float> fine_rot_{1, 0};
  std::array<Thr, 64> thr_{}; // by step
  bool thr_down_ = false;     // the threshold's own key state (hysteresis)
  std::size_t judged_ = 0;    // the next hop to judge
  float noise_ = 0;           // hop power of the noise
  float amp_ = 0;             // tracked mark amplitude of the filter's output per hop
  float mark_peak_ = 0;       // the sum of the filter's output over the current mark
  float mark_hops_ = 0;
  std::size_t span_ = 0;      // hops in the matched filter
  std::size_t cold_span_ = 4; // its length until the speed is known
  float pending_mark_ = 0;    // a mark not yet reported: the gap after it may be a dropout
  float gap_before_ = 0;
  bool key_down_ = false;
  float run_ = 0; // seconds since the last key edge
  std::size_t hops_seen_ = 0;
  float level_ = 0;
  Timing timing_;
};

// Shared between a running decode loop and the command that retunes it.
using ToneSlot = std::atomic<float>;

// Decodes the buffer's samples until the stop flag is set or the buffer's lock is found
// poisoned, emitting cw-decode and cw-level through events (may be null). When tone_slot
// is given, a new value there retunes the running decoder.
void run_decode_loop(EventSink *events, audio::CaptureBuffer &buffer, const audio::StopFlag &stop, float sample_rate,
                     float tone, Squelch squelch = Squelch::On, std::shared_ptr<ToneSlot> tone_slot = nullptr);

} // namespace anvil::cw
