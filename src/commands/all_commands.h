#pragma once

#include "lib/registry.h"

namespace anvil {
// Every command of the application, registered once at start-up.
void register_all_commands(Registry &registry);
} // namespace anvil
