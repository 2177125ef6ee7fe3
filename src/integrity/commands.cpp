#include "integrity/commands.h"

namespace anvil::integrity {

void register_commands(Registry&) {}

} // namespace anvil::integrity
