/*
 * Registers two Port Director commands: one answers the standard blocked ports, and the other runs
 * check_url on a URL against a caller-given port list.
 */
#include "egress/commands.h"

#include <string>
#include <vector>

#include "egress/egress.h"

namespace anvil::egress {
namespace {

struct CheckEgressArgs {
  std::string url;
  std::vector<uint16_t> custom_blocklist;
};

// Both arguments are required; a missing or ill-typed one fails decoding before check_url runs.
Expected<CheckEgressArgs> decode_check_egress(const ArgReader &a) {
  TRY(url, a.required<std::string>("url"));
  TRY(ports, a.required<std::vector<uint16_t>>("customBlocklist"));
  return CheckEgressArgs{std::move(url), std::move(ports)};
}

} // namespace

void register_commands(Registry &registry) {
  registry.add(make_command("default_blocked_ports", ThreadClass::Main, no_args,
                            [](NoArgs, Context &) -> Expected<Json> { return Json(standard_blocked_ports); }));
  // Answers null or the refusal exactly as check_url words it; opens no connection.
  registry.add(
      make_command("check_egress", ThreadClass::Main, decode_check_egress,
                   [](CheckEgressArgs a, Context &) -> Status { return check_url(a.url, a.custom_blocklist); }));
}

} // namespace anvil::egress
