/*
 * Gathers the commands of every feature into one Registry at start-up. Most features add theirs
 * through their own register_commands, while the three SIEM commands are added here one by one
 * with Registry::add.
 */
#include "commands/all_commands.h"

#include "cw/commands.h"
#include "dispatch/commands.h"
#include "egress/commands.h"
#include "integrity/commands.h"
#include "nomad/commands.h"
#include "runs/commands.h"
#include "sdr/commands.h"
#include "siem/forwarder.h"
#include "siem/siem.h"
#include "talkback/commands.h"
#include "telemetry/commands.h"
#include "vault/commands.h"
#include "window/commands.h"

namespace anvil {

void register_all_commands(Registry &registry) {
  window::register_commands(registry);
  egress::register_commands(registry);
  dispatch::register_commands(registry);
  vault::register_commands(registry);
  telemetry::register_commands(registry);
  registry.add(siem::post_siem_event_command());
  registry.add(siem::forward_siem_event_command());
  registry.add(siem::siem_forward_status_command());
  nomad::register_commands(registry);
  integrity::register_commands(registry);
  talkback::register_commands(registry);
  cw::register_commands(registry);
  sdr::register_commands(registry);
  runs::register_commands(registry);
}

} // namespace anvil
