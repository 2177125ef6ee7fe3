// The SDR receiver's texts to the operator.
#pragma once

#include <chrono>

#include "audio/session.h"

namespace anvil::sdr::messages {

// Texts the SDR commands give the operator. handshake passes the session helpers their texts
// positionally, in audio::Handshake's field order, with a five-second time.
inline constexpr audio::Handshake handshake{"SDR state unavailable",           "Already listening",
                                            std::chrono::seconds(5),           "SDR did not respond in time.",
                                            "Stopped before the SDR started.", "Not listening"};

// Returned when the host reports no default output device.
inline constexpr const char *no_speaker = "No speaker/output device detected.";
inline constexpr const char *retune_unavailable = "Retune control unavailable";
inline constexpr const char *volume_unavailable = "Volume control unavailable";

} // namespace anvil::sdr::messages
