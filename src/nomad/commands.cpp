#include "nomad/commands.h"

namespace anvil::nomad {

void register_commands(Registry&) {}

} // namespace anvil::nomad
