// The CW decoder against its goals, on generated Morse (tests/support/morse_signal.h),
// all in one run:
//   1. character error rate (Levenshtein distance / characters sent) of 20 WPM Morse
//      with +-10 % timing jitter against the SNR, noise counted in 3 kHz;
//   2. 40 WPM cold starts over short transmissions, 5 and 12 WPM clean, Farnsworth
//      18/10 (characters at 18 WPM spaced as 10 WPM) and its word spaces;
//   3. characters printed per 10 s of noise alone: steady, after 2 s of silence,
//      across a 20 dB step, and after a transmission at -8 dB, through the file path;
//   4. the decoder over 10 minutes of 48 kHz audio at +10 dB and at -10 dB (where the
//      duration model runs), run_decode_loop over the same with events built as for
//      the page, and the SDR chain (demodulate_block, then the loop at 25 kHz) over
//      I/Q at 250,000 pairs per second: how many times faster than real time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>

#include <fmt/format.h>

#include "cw/decoder.h"
#include "sdr/signal.h"
#include "support/morse_signal.h"

namespace {

using namespace anvil;
using Clock = std::chrono::steady_clock;

const std::string kText = "CQ CQ DE W1AW W1AW THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 PARIS PARIS "
                          "VVV TEST DE K1ABC K1ABC RST 599 599 NAME BOB QTH BOSTON";

const std::string kShortTexts[] = {"CQ CQ DE K1ABC K1ABC K",
                                   "K1ABC DE W1AW GM UR RST 599 599 BK",
                                   "R TNX FER CALL NAME BOB QTH BOSTON",
                                   "73 ES GL DE W1AW SK",
                                   "QRL? DE N0XYZ",
                                   "TEST DE G4ABC G4ABC"};

struct Collect final : cw::EventOut {
  std::string text;
  void emit(const char *name, const cw::CwEvent &e) override {
    if (std::string_view(name) == cw::kDecodeEvent)
      text += e.text;
  }
};

// The file path's way: all samples, then finish.
std::string decode(const std::vector<float> &a, float rate, float tone = 700, cw::Squelch squelch = cw::Squelch::On) {
  cw::CwDecoder d(rate, tone, squelch);
  Collect out;
  d.process(a, out);
  d.finish(out);
  return testing::tidy(out.text);
}

double cer_of(const std::string &text, testing::MorseSignal s) {
  return testing::char_error_rate(text, decode(testing::morse_audio(text, s), s.sample_rate, 700));
}

// Runs per SNR (cw_bench snr N; 5 by default): five leave -10 dB uncertain by a few
// points, too coarse to compare two detectors there.
void sensitivity(int seeds) {
  fmt::print("character error rate, 20 WPM, +-10 % jitter, {} runs of {} characters:\n", seeds, kText.size());
  fmt::print("  SNR (3 kHz)   CER\n");
  for (float snr : {99.0f, 10.0f, 0.0f, -3.0f, -5.0f, -6.0f, -7.0f, -8.0f, -9.0f, -10.0f, -11.0f, -12.0f}) {
    double cer = 0;
    for (int seed = 1; seed <= seeds; ++seed) {
      testing::MorseSignal s;
      s.jitter = 0.1f;
      s.snr_db = snr > 90 ? std::numeric_limits<float>::infinity() : snr;
      s.seed = static_cast<uint32_t>(seed);
      cer += cer_of(kText, s) / seeds;
    }
    const char *goal = snr > 90 ? "(goal 0 %)" : snr == -8.0f ? "(goal <= 2 %)" : snr == -10.0f ? "(goal <= 5 %)" : "";
    fmt::print("  {:>9}     {:5.1f} % {}\n", snr > 90 ? std::string("clean") : fmt::format("{:+.0f} dB", snr),
               100 * cer, goal);
  }
}

void speeds() {
  double cold = 0;
  std::size_t sent = 0;
  for (const auto &t : kShortTexts) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      testing::MorseSignal s;
      s.wpm = 40;
      s.jitter = 0.05f;
      s.snr_db = 10;
      s.seed = seed;
      cold += cer_of(t, s) * static_cast<double>(t.size());
      sent += t.size();
    }
  }
  fmt::print("\n40 WPM cold start, {} short texts x 3 at +10 dB: {:.1f} % (goal <= 5 %)\n", std::size(kShortTexts),
             100 * cold / static_cast<double>(sent));
  for (float wpm : {5.0f, 12.0f, 50.0f}) {
    testing::MorseSignal s;
    s.wpm = wpm;
    fmt::print("{:.0f} WPM clean: {:.1f} % (goal 0 %)\n", wpm, 100 * cer_of(kText, s));
  }
  double farns = 0;
  std::size_t spaces_wrong = 0;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    testing::MorseSignal s;
    s.wpm = 18;
    s.spacing_wpm = 10;
    s.jitter = 0.05f;
    s.snr_db = 0;
    s.seed = seed;
    const auto got = decode(testing::morse_audio(kText, s), s.sample_rate);
    farns += testing::char_error_rate(kText, got) / 3;
    spaces_wrong += static_cast<std::size_t>(
        std::abs(std::count(got.begin(), got.end(), ' ') - std::count(kText.begin(), kText.end(), ' ')));
  }
  fmt::print("Farnsworth 18/10 at 0 dB: {:.1f} % (goal <= 2 %), word spaces off by {} over 3 runs\n", 100 * farns,
             spaces_wrong);
}

std::size_t printed(std::string text) {
  std::erase(text, ' ');
  return text.size();
}

void noise_alone() {
  const float minutes = 3;
  testing::MorseSignal s;
  std::size_t steady = 0, after_silence = 0, stepped = 0;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    s.seed = seed;
    s.snr_db = 0;
    steady += printed(decode(testing::noise_audio(minutes * 60 / 3, s), s.sample_rate));
    // 2 s of silence, then noise; and quiet noise that jumps 20 dB, ten times each.
    for (int i = 0; i < 6; ++i) {
      s.seed = seed * 100 + static_cast<uint32_t>(i);
      auto quiet = testing::noise_audio(2, s);
      std::vector<float> silent(quiet.size(), 0.0f);
      auto loud = testing::noise_audio(8, s);
      silent.insert(silent.end(), loud.begin(), loud.end());
      after_silence += printed(decode(silent, s.sample_rate));
      for (float &x : quiet)
        x *= 0.1f;
      quiet.insert(quiet.end(), loud.begin(), loud.end());
      stepped += printed(decode(quiet, s.sample_rate));
    }
  }
  // The noise that goes on after a transmission, while the decoder is still set for it:
  // what a 30 s tail adds to what a 1.5 s tail printed (the noise over the
  // transmission is the same sample for sample, as the generator is seeded alike).
  std::size_t after_signal = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    testing::MorseSignal t;
    t.jitter = 0.1f;
    t.snr_db = -8;
    t.seed = seed;
    const auto short_tail = printed(decode(testing::morse_audio("CQ CQ DE W1AW K", t), t.sample_rate));
    t.tail_s = 31.5f;
    const auto long_tail = printed(decode(testing::morse_audio("CQ CQ DE W1AW K", t), t.sample_rate));
    after_signal += long_tail > short_tail ? long_tail - short_tail : 0;
  }
  fmt::print("\nnoise alone, characters per 10 s (goal <= 1): steady {:.2f} ({} min), 2 s silence then noise {:.2f}, "
             "20 dB step {:.2f} (18 x 10 s each), after a transmission {:.2f} (6 x 30 s)\n",
             static_cast<double>(steady) / (minutes * 6), minutes, static_cast<double>(after_silence) / 18.0,
             static_cast<double>(stepped) / 18.0, static_cast<double>(after_signal) / 18.0);
}

// Counts cw-level events and ends the loop after the last whole block, building the
// JSON payload of every event as the shell's sink receives it.
class CountingSink final : public EventSink {
public:
  CountingSink(audio::StopFlag stop, std::size_t levels) : stop_(std::move(stop)), wanted_(levels) {}
  void emit(std::string_view event, const Json &payload) override {
    bytes_ += payload.size();
    if (event == cw::kLevelEvent && ++levels_ >= wanted_)
      stop_.set();
  }

private:
  audio::StopFlag stop_;
  std::size_t wanted_;
  std::size_t levels_ = 0;
  std::size_t bytes_ = 0;
};

double run_loop(std::vector<float> samples, float rate) {
  // One level per 10 ms of audio, less the decision's start-up delay.
  const std::size_t levels = static_cast<std::size_t>(static_cast<double>(samples.size()) / rate * 100.0) - 20;
  audio::CaptureBuffer buffer;
  buffer.with([&](audio::SampleQueue &q) { q.append(samples); });
  audio::StopFlag stop;
  CountingSink sink(stop, levels);
  auto t0 = Clock::now();
  cw::run_decode_loop(&sink, buffer, stop, rate, 700);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<float> repeat_to(std::vector<float> one, std::size_t n) {
  std::vector<float> out;
  out.reserve(n);
  while (out.size() < n)
    out.insert(out.end(), one.begin(), one.begin() + static_cast<std::ptrdiff_t>(std::min(one.size(), n - out.size())));
  return out;
}

void decode_speed() {
  testing::MorseSignal s;
  s.jitter = 0.1f;
  s.snr_db = 10;
  const double seconds = 600;
  auto audio = repeat_to(testing::morse_audio(kText, s), static_cast<std::size_t>(seconds * s.sample_rate));
  {
    cw::CwDecoder d(s.sample_rate, 700);
    Collect out;
    auto t0 = Clock::now();
    d.process(audio, out);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    fmt::print("\ndecoder, 10 min of 48 kHz audio: {:.3f} s = {:.0f}x real time (goal 1000x)\n", took, seconds / took);
  }
  {
    // A weak signal, where the duration model runs beside the matched filter.
    testing::MorseSignal w = s;
    w.snr_db = -10;
    const auto weak = repeat_to(testing::morse_audio(kText, w), static_cast<std::size_t>(seconds * w.sample_rate));
    cw::CwDecoder d(w.sample_rate, 700);
    Collect out;
    auto t0 = Clock::now();
    d.process(weak, out);
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    fmt::print("decoder, the same at -10 dB: {:.3f} s = {:.0f}x real time\n", took, seconds / took);
  }
  const double took = run_loop(std::move(audio), s.sample_rate);
  fmt::print("decode loop with its buffer and the page's events, the same: {:.3f} s = {:.0f}x real time\n", took,
             seconds / took);
}

void sdr_chain() {
  // A keyed carrier 700 Hz above the centre, as unsigned 8-bit I/Q with a little noise.
  testing::MorseSignal s;
  s.sample_rate = sdr::iq_rate;
  const auto env = testing::morse_envelope(kText, s);
  const double seconds = 60;
  const std::size_t pairs = static_cast<std::size_t>(seconds * sdr::iq_rate);
  std::vector<uint8_t> iq(pairs * 2);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 4);
  for (std::size_t p = 0; p < pairs; ++p) {
    const double ph = 2 * std::numbers::pi * 700.0 * static_cast<double>(p) / sdr::iq_rate;
    const double a = 80.0 * env[p % env.size()];
    iq[2 * p] = static_cast<uint8_t>(std::clamp(std::lround(127.5 + a * std::cos(ph) + noise(rng)), 0L, 255L));
    iq[2 * p + 1] = static_cast<uint8_t>(std::clamp(std::lround(127.5 + a * std::sin(ph) + noise(rng)), 0L, 255L));
  }
  auto t0 = Clock::now();
  std::vector<float> audio;
  audio.reserve(pairs / 10);
  for (std::size_t off = 0; off < iq.size(); off += sdr::read_bytes)
    sdr::demodulate_block(std::span<const uint8_t>(iq).subspan(off, std::min(sdr::read_bytes, iq.size() - off)), audio);
  const double demod = std::chrono::duration<double>(Clock::now() - t0).count();
  const double decode = run_loop(std::move(audio), static_cast<float>(sdr::audio_rate));
  fmt::print("SDR chain, 60 s at 250,000 I/Q pairs/s: demodulate {:.3f} s + decode {:.3f} s = {:.0f}x real time "
             "(goal 100x)\n",
             demod, decode, seconds / (demod + decode));
}

} // namespace

int main(int argc, char **argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only == "show" && argc >= 5) {
    // One run shown whole: show WPM SNR SEED [SPACING_WPM]
    testing::MorseSignal s;
    s.wpm = std::stof(argv[2]);
    s.snr_db = std::stof(argv[3]);
    s.seed = static_cast<uint32_t>(std::stoi(argv[4]));
    s.jitter = 0.1f;
    if (argc > 5)
      s.spacing_wpm = std::stof(argv[5]);
    cw::CwDecoder d(s.sample_rate, 700);
    Collect out;
    d.process(testing::morse_audio(kText, s), out);
    d.finish(out);
    fmt::print("{}\nwpm {:.1f} listening {:.1f}\n", testing::tidy(out.text), d.wpm(), d.listening_hz());
    return 0;
  }
  if (only.empty() || only == "snr")
    sensitivity(only == "snr" && argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  if (only.empty() || only == "speed")
    speeds();
  if (only.empty() || only == "noise")
    noise_alone();
  if (only.empty() || only == "time") {
    decode_speed();
    sdr_chain();
  }
}
