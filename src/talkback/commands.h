// talkback_start, talkback_stop and talkback_model_path on the command bridge.
#pragma once

#include <functional>
#include <memory>

#include "audio/device.h"
#include "lib/registry.h"
#include "talkback/talkback.h"

namespace anvil::talkback {

// The feature's surroundings; tests substitute their own.
struct TalkbackDeps {
  std::shared_ptr<TalkbackState> state;
  audio::AudioHost *host;
  std::function<ModelPlaces()> model_places;
};

// The desktop's sound server, the executable's resources, the application data dir
// and the process-wide state.
TalkbackDeps system_talkback_deps();

void register_commands(Registry &registry, TalkbackDeps deps = system_talkback_deps());

} // namespace anvil::talkback
