// The runs commands of the bridge: runs_keep, runs_vote, runs_list,
// runs_leaderboard and runs_forget, all tasks (each reads or writes the store file).
#pragma once

#include "lib/registry.h"

namespace anvil::runs {

void register_commands(Registry &registry);

} // namespace anvil::runs
