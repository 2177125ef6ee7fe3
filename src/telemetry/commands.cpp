#include "telemetry/commands.h"

namespace anvil::telemetry {

void register_commands(Registry&) {}

} // namespace anvil::telemetry
