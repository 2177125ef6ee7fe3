// The SDR's signal chain: the dongle's I/Q bytes to 25 kHz audio for the CW decoder
// and the monitor, and the tuning that puts a CW carrier at the tone pitch.
//
// Thread safety: plain functions.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace anvil::sdr {

inline constexpr uint32_t iq_rate = 250'000;
inline constexpr uint32_t audio_rate = 25'000;
inline constexpr std::size_t read_bytes = 262'144;

// The I byte of each pair, averaged over groups of 10 pairs and scaled to -1 .. 1; pairs
// after the last whole group are dropped. Output length: floor(bytes / 20).
std::vector<float> demodulate_block(std::span<const uint8_t> bytes);
// Appends to out instead (no allocation when out has room).
void demodulate_block(std::span<const uint8_t> bytes, std::vector<float> &out);

// The dongle's centre: the frequency minus the whole-hertz tone, 0 when negative.
uint32_t center_frequency(uint32_t freq_hz, float tone_hz);

float clamp_volume(float volume);

} // namespace anvil::sdr
