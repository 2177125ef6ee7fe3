#include "dispatch/commands.h"

namespace anvil::dispatch {

void register_commands(Registry&) {}

} // namespace anvil::dispatch
