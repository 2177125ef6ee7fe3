// Turning a recording into what the speech model reads: 16 kHz mono.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace anvil::talkback {

inline constexpr uint32_t speech_sample_rate = 16000;

// Averages each frame of `channels` interleaved samples to one (0 channels counts as
// 1; a shorter last frame is averaged over its own length), then resamples to 16 kHz by
// linear interpolation without a low-pass filter. 16 kHz and empty input pass
// unchanged after the down-mix.
std::vector<float> downmix_and_resample(std::span<const float> interleaved, uint16_t channels, uint32_t sample_rate);

} // namespace anvil::talkback
