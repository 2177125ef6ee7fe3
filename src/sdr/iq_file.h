// Decoding an I/Q recording for `bastion-anvil decode-cw --iq`: interleaved unsigned
// 8-bit I/Q pairs with 127.5 as zero, as rtl_sdr writes them (`rtl_sdr -s 250000
// capture.cu8`), with a CW carrier `offset` hertz from the centre. The bytes go through
// the receiver's own demodulator in reads of the receiver's size, then through the CW
// decoder at a tenth of the I/Q rate, so a capture decodes as the live receiver would
// have decoded it.
//
// Thread safety: plain functions; callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cw/decoder.h"
#include "lib/result.h"

namespace anvil::sdr {

// The I/Q rates a recording may have: the demodulator keeps a tenth of them as audio,
// which must carry a 3 kHz tone; RTL-SDR dongles go up to 3.2 MHz.
inline constexpr uint32_t min_iq_file_rate = 80'000;
inline constexpr uint32_t max_iq_file_rate = 3'200'000;

// A rate (whole hertz) and an offset (hertz, either side of the centre) read from the
// command line. Errors: "I/Q sample rate must be a whole number of hertz from 80000 to
// 3200000" and "CW offset must be between 100 and 3000 Hz either side of the centre".
Expected<uint32_t> parse_iq_rate(std::string_view text);
Expected<float> parse_iq_offset(std::string_view text);

// The decoded text, without leading or trailing spaces. Only regular files are read.
// Errors: "Could not read I/Q recording {path}: {why}", where why is the system's text,
// "not a regular file" or "an odd number of bytes ({n}): I/Q pairs are two bytes".
Expected<std::string> decode_iq_recording(const std::filesystem::path &path, uint32_t rate, float offset_hz,
                                          cw::Squelch squelch = cw::Squelch::On);

} // namespace anvil::sdr
