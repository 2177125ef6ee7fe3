// The SDR receiver's commands: sdr_start, sdr_stop, sdr_set_frequency, sdr_set_volume;
// and a tone route, through which cw_set_tone retunes a running reception.
#pragma once

#include <memory>

#include "audio/device.h"
#include "cw/commands.h"
#include "lib/registry.h"
#include "sdr/iq_source.h"
#include "sdr/receiver.h"

namespace anvil::sdr {

// The feature's surroundings; tests substitute their own.
struct SdrDeps {
  std::shared_ptr<SdrState> state;
  audio::AudioHost *audio;
  IqOpener open;
  std::shared_ptr<cw::ToneRoutes> tone_routes = nullptr;
};

// librtlsdr, the desktop's sound server and the process-wide state.
SdrDeps system_sdr_deps();

void register_commands(Registry &registry, SdrDeps deps = system_sdr_deps());

} // namespace anvil::sdr
