// The live CW decoder's commands: cw_list_inputs, cw_start, cw_stop. A running decoder
// is one worker thread that owns the capture stream and runs run_decode_loop.
#pragma once

#include <optional>

#include "audio/device.h"
#include "audio/session.h"
#include "lib/registry.h"

namespace anvil::cw {

struct CwSession : audio::SessionBase {};
using CwState = audio::DeviceState<CwSession>;

// The process-wide state, shared by every registry.
CwState &cw_state();

// The tone to listen for: 700 Hz when not given, else 100 to 3000 Hz inclusive.
Expected<float> check_tone(std::optional<float> tone_hz);

// Registers the commands on the desktop's audio host and the process-wide state.
void register_commands(Registry &registry);
// The same on a given host and state (tests).
void register_commands(Registry &registry, audio::AudioHost &host, CwState &state);

} // namespace anvil::cw
