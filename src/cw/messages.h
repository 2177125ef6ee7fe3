// The live CW decoder's texts to the operator.
#pragma once

#include <chrono>

#include "audio/session.h"

namespace anvil::cw::messages {

// The handshake texts and the five-second wait, given in the order audio::Handshake declares its
// members, so they must stay in that order.
inline constexpr audio::Handshake handshake{"CW state unavailable",
                                            "Already listening",
                                            std::chrono::seconds(5),
                                            "Microphone did not start in time",
                                            "Stopped before the microphone started",
                                            "Not listening"};

// Only the operator's message; the 100 to 3000 Hz bounds it names are checked wherever it is used.
inline constexpr const char *tone_out_of_range = "CW tone must be between 100 and 3000 Hz";

} // namespace anvil::cw::messages
