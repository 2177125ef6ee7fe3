#pragma once

#include "lib/registry.h"

namespace anvil::integrity {
// hash_file: a task command whose reading and hashing run on the blocking-work pool.
void register_commands(Registry &registry);
} // namespace anvil::integrity
