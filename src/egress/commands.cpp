#include "egress/commands.h"

#include "egress/egress.h"

namespace anvil::egress {

void register_commands(Registry& registry) {
  registry.add(make_command("default_blocked_ports", ThreadClass::Main, no_args,
                            [](NoArgs, Context&) -> Expected<Json> { return Json(standard_blocked_ports); }));
}

} // namespace anvil::egress
