// Decoding a recorded file (WAV, FLAC, anything libsndfile reads) with the live decode
// loop, for `bastion-anvil decode-cw`.
#pragma once

#include <filesystem>
#include <string>

#include "cw/decoder.h"
#include "lib/result.h"

namespace anvil::cw {

// The decoded text, without leading or trailing spaces. Channels are averaged, as for a
// live input; 1.3 s of silence is added after the end so a last character is flushed.
Expected<std::string> decode_recording(const std::filesystem::path &path, float tone, Squelch squelch = Squelch::On);

} // namespace anvil::cw
