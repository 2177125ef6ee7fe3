// An IqSource that makes the unsigned 8-bit I/Q a dongle would read from a carrier at
// a given frequency, keyed by an envelope (or steady), at 250,000 pairs per second.
// Everything it is asked to do is written to a shared log; reads can be gated one by
// one and paced against the wall clock.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sdr/iq_source.h"

namespace anvil::sdr::testing {

struct Control {
  // Set by the test before opening.
  uint32_t carrier_hz = 7'030'000;
  float amplitude = 100;       // in byte steps around 127.5
  std::vector<float> envelope; // keying at 250 kHz; empty = steady carrier
  double pace = 0;             // 0: as fast as asked, else times real time
  std::string open_error, tune_error, gain_error, rate_error, read_error;
  int gate = -1; // reads still allowed; -1 = no gate

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> log;
  int reads_entered = 0;
  int open_sources = 0;

  void allow_reads(int n) {
    std::lock_guard lock(mutex);
    gate = n;
    changed.notify_all();
  }
  bool wait_reads_entered(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return reads_entered >= n; });
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex);
    return log;
  }
  int open_count() {
    std::lock_guard lock(mutex);
    return open_sources;
  }
};

class SyntheticSource final : public IqSource {
public:
  explicit SyntheticSource(std::shared_ptr<Control> c) : c_(std::move(c)) {
    std::lock_guard lock(c_->mutex);
    ++c_->open_sources;
  }
  ~SyntheticSource() override {
    std::lock_guard lock(c_->mutex);
    --c_->open_sources;
    c_->changed.notify_all();
  }

  Status set_center_freq(uint32_t hz) override {
    note(fmt::format("tune {}", hz));
    if (!c_->tune_error.empty())
      return fail(c_->tune_error);
    center_ = hz;
    return {};
  }
  Status set_auto_gain() override {
    note("auto gain");
    return c_->gain_error.empty() ? Status{} : fail(c_->gain_error);
  }
  Status set_sample_rate(uint32_t hz) override {
    note(fmt::format("rate {}", hz));
    return c_->rate_error.empty() ? Status{} : fail(c_->rate_error);
  }

  Expected<std::size_t> read(std::span<uint8_t> bytes) override {
    {
      std::unique_lock lock(c_->mutex);
      ++c_->reads_entered;
      c_->changed.notify_all();
      c_->changed.wait(lock, [&] { return c_->gate != 0; });
      if (c_->gate > 0)
        --c_->gate;
      c_->log.push_back("read");
    }
    if (!c_->read_error.empty())
      return fail(c_->read_error);
    const std::size_t pairs = bytes.size() / 2;
    if (c_->pace > 0) {
      // Hand out samples no faster than pace times real time.
      const auto due =
          started_ + std::chrono::duration<double>(static_cast<double>(made_ + pairs) / 250000.0 / c_->pace);
      std::this_thread::sleep_until(due);
    }
    const double step = 2.0 * std::numbers::pi * (static_cast<double>(c_->carrier_hz) - center_) / 250000.0;
    for (std::size_t p = 0; p < pairs; ++p, ++made_) {
      float env = 1.0f;
      if (!c_->envelope.empty())
        env = made_ < c_->envelope.size() ? c_->envelope[made_] : 0.0f;
      phase_ = std::fmod(phase_ + step, 2.0 * std::numbers::pi);
      const double a = c_->amplitude * env;
      bytes[2 * p] = byte(127.5 + a * std::cos(phase_) + dither_(rng_));
      bytes[2 * p + 1] = byte(127.5 + a * std::sin(phase_) + dither_(rng_));
    }
    return pairs * 2;
  }

private:
  static uint8_t byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }
  void note(std::string what) {
    std::lock_guard lock(c_->mutex);
    c_->log.push_back(std::move(what));
  }

  std::shared_ptr<Control> c_;
  double center_ = 0;
  double phase_ = 0;
  std::size_t made_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::mt19937 rng_{5};
  std::uniform_real_distribution<double> dither_{-0.5, 0.5};
};

inline IqOpener synthetic_opener(std::shared_ptr<Control> c) {
  return [c](uint32_t index) -> Expected<std::unique_ptr<IqSource>> {
    {
      std::lock_guard lock(c->mutex);
      c->log.push_back(fmt::format("open {}", index));
    }
    if (!c->open_error.empty())
      return fail(c->open_error);
    return std::unique_ptr<IqSource>(std::make_unique<SyntheticSource>(c));
  };
}

} // namespace anvil::sdr::testing
