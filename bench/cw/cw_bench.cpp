// The CW decoder against real time and against noise, on generated Morse
// (tests/support/morse_signal.h):
//   1. run_decode_loop over 10 minutes of 48 kHz audio (one core), events built as for
//      the page: how many times faster than real time;
//   2. the SDR chain (demodulate_block, then the decode loop at 25 kHz) over I/Q at
//      250,000 pairs per second: how many times faster than real time;
//   3. character error rate of 20 WPM Morse with +-10 % timing jitter at several SNRs
//      (noise in 3 kHz), and characters printed per 10 s of noise alone, for the bare
//      envelope and with the squelch.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "cw/decoder.h"
#include "sdr/signal.h"
#include "support/morse_signal.h"

namespace {

using namespace anvil;
using Clock = std::chrono::steady_clock;

const std::string kText = "CQ CQ DE W1AW W1AW THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 PARIS PARIS "
                          "VVV TEST DE K1ABC K1ABC RST 599 599 NAME BOB QTH BOSTON";

// Counts cw-level events and ends the loop after the last whole block, building the
// JSON payload of every event as the shell's sink receives it.
class CountingSink final : public EventSink {
public:
  CountingSink(audio::StopFlag stop, std::size_t blocks) : stop_(std::move(stop)), blocks_(blocks) {}
  void emit(std::string_view event, const Json &payload) override {
    bytes_ += payload.size();
    if (event == cw::kLevelEvent && ++levels_ >= blocks_)
      stop_.set();
  }

private:
  audio::StopFlag stop_;
  std::size_t blocks_;
  std::size_t levels_ = 0;
  std::size_t bytes_ = 0;
};

double run_loop(std::vector<float> samples, float rate) {
  const std::size_t blocks = samples.size() / cw::block_length(rate);
  audio::CaptureBuffer buffer;
  buffer.with([&](audio::SampleQueue &q) { q.append(samples); });
  audio::StopFlag stop;
  CountingSink sink(stop, blocks);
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
  const double took = run_loop(std::move(audio), s.sample_rate);
  fmt::print("decode loop, 10 min of 48 kHz audio: {:.3f} s = {:.0f}x real time (goal 1000x)\n", took, seconds / took);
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

struct Collect final : cw::EventOut {
  std::string text;
  void emit(const char *name, const cw::CwEvent &e) override {
    if (std::string_view(name) == cw::kDecodeEvent)
      text += e.text;
  }
};

std::string decode(const std::vector<float> &a, float rate, cw::Squelch squelch) {
  cw::CwDecoder d(rate, 700, squelch);
  Collect out;
  const std::size_t n = d.block_length();
  for (std::size_t i = 0; i + n <= a.size(); i += n)
    d.process(std::span<const float>(a).subspan(i, n), out);
  return out.text;
}

void accuracy() {
  const int seeds = 5;
  fmt::print("\ncharacter error rate, 20 WPM, +-10 % jitter, {} runs of {} characters each:\n", seeds, kText.size());
  fmt::print("  SNR (3 kHz)   bare envelope   with squelch\n");
  for (float snr : {20.0f, 10.0f, 5.0f, 0.0f, -1.0f, -2.0f, -3.0f, -5.0f}) {
    double cer[2] = {0, 0};
    for (int seed = 1; seed <= seeds; ++seed) {
      testing::MorseSignal s;
      s.jitter = 0.1f;
      s.snr_db = snr;
      s.seed = static_cast<uint32_t>(seed);
      auto a = testing::morse_audio(kText, s);
      for (auto sq : {cw::Squelch::Off, cw::Squelch::On})
        cer[sq == cw::Squelch::On] += testing::char_error_rate(kText, testing::tidy(decode(a, 48000, sq))) / seeds;
    }
    fmt::print("  {:+5.0f} dB      {:6.1f} %        {:6.1f} %\n", snr, 100 * cer[0], 100 * cer[1]);
  }
  const float minutes = 3;
  std::size_t printed[2] = {0, 0};
  for (int seed = 1; seed <= 3; ++seed) {
    testing::MorseSignal s;
    s.snr_db = 0; // the level is irrelevant to a squelch that follows the noise; any will do
    s.seed = static_cast<uint32_t>(seed);
    auto noise = testing::noise_audio(minutes * 60 / 3, s);
    for (auto sq : {cw::Squelch::Off, cw::Squelch::On}) {
      auto text = decode(noise, 48000, sq);
      std::erase(text, ' ');
      printed[sq == cw::Squelch::On] += text.size();
    }
  }
  fmt::print("characters printed per 10 s of noise alone ({} min): bare {:.1f}, with squelch {:.2f} (goal <= 1)\n",
             minutes, printed[0] / (minutes * 6), printed[1] / (minutes * 6));
}

} // namespace

int main() {
  decode_speed();
  sdr_chain();
  accuracy();
}
