#include "dispatch/commands.h"

#include "dispatch/discovery.h"
#include "dispatch/dispatch.h"

namespace anvil::dispatch {
namespace {

Expected<DispatchRequest> decode_dispatch(const ArgReader &a) {
  TRY(channel, a.required<std::string>("channel"));
  TRY(port, a.required<uint16_t>("port"));
  TRY(model, a.required<std::string>("model"));
  TRY(prompt, a.required<std::string>("prompt"));
  TRY(max_tokens, a.optional<uint32_t>("maxTokens"));
  TRY(blocklist, a.optional<std::vector<uint16_t>>("customBlocklist"));
  TRY(temperature, a.optional<float>("temperature"));
  TRY(top_p, a.optional<float>("topP"));
  return DispatchRequest{std::move(channel), port,       std::move(model),
                         std::move(prompt),  max_tokens, blocklist.value_or(std::vector<uint16_t>{}),
                         temperature,        top_p};
}

struct UnloadArgs {
  std::string channel;
  uint16_t port;
  std::string model;
};

Expected<UnloadArgs> decode_unload(const ArgReader &a) {
  TRY(channel, a.required<std::string>("channel"));
  TRY(port, a.required<uint16_t>("port"));
  TRY(model, a.required<std::string>("model"));
  return UnloadArgs{std::move(channel), port, std::move(model)};
}

struct ProbeArgs {
  uint16_t port;
  std::string id;
};

Expected<ProbeArgs> decode_probe(const ArgReader &a) {
  TRY(port, a.required<uint16_t>("port"));
  TRY(id, a.required<std::string>("id"));
  return ProbeArgs{port, std::move(id)};
}

} // namespace

void register_commands(Registry &registry) {
  registry.add(make_command("dispatch_local_request", ThreadClass::Task, decode_dispatch,
                            [](DispatchRequest request, Context &) -> Kinded<Json> {
                              TRY(result, dispatch_local_request(request));
                              return to_json(result);
                            }));
  registry.add(
      make_command("unload_local_model", ThreadClass::Task, decode_unload, [](UnloadArgs a, Context &) -> Kinded<Json> {
        TRY(accepted, unload_local_model(a.channel, a.port, a.model));
        return Json(accepted);
      }));
  registry.add(make_command("scan_local_ports", ThreadClass::Task, no_args, [](NoArgs, Context &) -> Expected<Json> {
    TRY(results, scan_local_ports());
    Json out = Json::array();
    for (const auto &result : results)
      out.push_back(to_json(result));
    return out;
  }));
  registry.add(
      make_command("probe_local_port", ThreadClass::Task, decode_probe, [](ProbeArgs a, Context &) -> Expected<Json> {
        TRY(result, probe_local_port(a.port, std::move(a.id)));
        return to_json(result);
      }));
}

} // namespace anvil::dispatch
