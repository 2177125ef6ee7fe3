#pragma once

#include "lib/registry.h"

namespace anvil::dispatch {
// Adds this module's commands to the registry.
void register_commands(Registry &registry);
} // namespace anvil::dispatch
