#include "vault/commands.h"

namespace anvil::vault {

void register_commands(Registry&) {}

} // namespace anvil::vault
