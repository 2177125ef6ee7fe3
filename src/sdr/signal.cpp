#include "sdr/signal.h"

#include <algorithm>
#include <cmath>

namespace anvil::sdr {

void demodulate_block(std::span<const uint8_t> bytes, std::vector<float> &out) {
  const std::size_t pairs = bytes.size() / 2;
  out.reserve(out.size() + pairs / 10);
  for (std::size_t group = 0; group + 10 <= pairs; group += 10) {
    float sum = 0;
    for (std::size_t p = group; p < group + 10; ++p)
      sum += static_cast<float>(bytes[2 * p]) - 127.5f;
    out.push_back(sum / 10.0f / 127.5f);
  }
}

std::vector<float> demodulate_block(std::span<const uint8_t> bytes) {
  std::vector<float> out;
  demodulate_block(bytes, out);
  return out;
}

uint32_t center_frequency(uint32_t freq_hz, float tone_hz) {
  // The cast truncates, so 7,030,000 Hz with a 600.7 Hz tone gives a centre of 7,029,400 Hz.
  const auto tone = static_cast<int64_t>(tone_hz);
  const int64_t center = static_cast<int64_t>(freq_hz) - tone;
  return center < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(center, UINT32_MAX));
}

float clamp_volume(float volume) { return std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f); }

} // namespace anvil::sdr
