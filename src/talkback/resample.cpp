/*
 * Converts captured interleaved audio to the 16 kHz mono stream the speech model reads. It first
 * averages the channels of each frame, then resamples by linear interpolation.
 */
#include "talkback/resample.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace anvil::talkback {

std::vector<float> downmix_and_resample(std::span<const float> interleaved, uint16_t channels, uint32_t sample_rate) {
  const std::size_t c = channels == 0 ? 1 : channels;
  std::vector<float> mono;
  mono.reserve((interleaved.size() + c - 1) / c);
  for (std::size_t i = 0; i < interleaved.size(); i += c) {
    // n equals c for each full frame and is less only for a partial last frame: 5 samples in
    // stereo give frames of 2, 2 and 1.
    const std::size_t n = std::min(c, interleaved.size() - i);
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k)
      sum += interleaved[i + k];
    mono.push_back(sum / static_cast<float>(n));
  }
  if (sample_rate == speech_sample_rate || mono.empty())
    return mono;
  // No device reports a rate of 0; should one, there is nothing to play back at 16 kHz.
  if (sample_rate == 0)
    return {};

  const double ratio = static_cast<double>(sample_rate) / speech_sample_rate;
  // The output length rounds down: 44100 samples at 44100 Hz give ratio 2.75625 and 16000 outputs.
  const auto out_len = static_cast<std::size_t>(std::floor(static_cast<double>(mono.size()) / ratio));
  std::vector<float> out;
  out.reserve(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double p = ratio * static_cast<double>(i);
    const auto j = static_cast<std::size_t>(p);
    const float a = j < mono.size() ? mono[j] : 0.0f;
    // The last input sample has no right neighbour, so b repeats a and the output holds that
    // value.
    const float b = j + 1 < mono.size() ? mono[j + 1] : a;
    const auto frac = static_cast<float>(p - static_cast<double>(j));
    out.push_back(a + (b - a) * frac);
  }
  return out;
}

} // namespace anvil::talkback
