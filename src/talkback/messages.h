// Talkback's texts to the operator.
#pragma once

#include <chrono>

#include "audio/session.h"

namespace anvil::talkback::messages {

// The fields are given by position, so their order must follow audio::Handshake's member order;
// the texts among them are shown to the operator.
inline constexpr audio::Handshake handshake{"Talkback state unavailable",
                                            "Already recording",
                                            std::chrono::seconds(3),
                                            "Microphone did not respond in time.",
                                            "Stopped before the microphone started.",
                                            "Not recording"};

// inline constexpr gives a single definition shared by every file that includes this header.
inline constexpr const char *nothing_captured = "No audio captured — try holding the button a little longer.";

} // namespace anvil::talkback::messages
