#pragma once

#include "lib/registry.h"

namespace anvil::vault {
// Adds this module's commands to the registry.
void register_commands(Registry &registry);
} // namespace anvil::vault
