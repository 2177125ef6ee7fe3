/*
 * Registers six commands, each pairing a name, the Task thread class, an argument decoder and a
 * handler. A decoder reads named arguments from the ArgReader into a typed struct through TRY, so
 * the first missing or ill-typed argument ends decoding with its failure and the handler never
 * runs. Handlers call the dispatch and discovery functions and turn their results into Json; a
 * failure from those calls is passed on through TRY unchanged.
 */
#include "dispatch/commands.h"

#include <fmt/format.h>

#include "dispatch/discovery.h"
#include "dispatch/dispatch.h"
#include "dispatch/stream.h"

namespace anvil::dispatch {
namespace {

// Channel, port, model and prompt are required; the other four may be absent. An absent
// customBlocklist becomes an empty list rather than staying unset. The aggregate below lists the
// values in DispatchRequest's declared field order.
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

// The id must hold 1 to max_request_id characters, so an empty string fails, and so does a string
// one character longer than the limit.
Expected<std::string> decode_request_id(const Json &value) {
  TRY(id, decode_value<std::string>(value));
  if (id.empty() || id.size() > max_request_id)
    return fail(fmt::format("expected a string of 1 to {} characters", max_request_id));
  return id;
}

// Reuses decode_dispatch, so a bad dispatch argument is reported before a bad requestId.
Expected<StreamRequest> decode_stream(const ArgReader &a) {
  TRY(request, decode_dispatch(a));
  TRY(id, a.required_with("requestId", decode_request_id));
  return StreamRequest{std::move(request), std::move(id)};
}

struct StopArgs {
  std::string request_id;
};

// The id here is read as any string, without the length check that decode_request_id applies to a
// stream's id.
Expected<StopArgs> decode_stop(const ArgReader &a) {
  TRY(id, a.required<std::string>("requestId"));
  return StopArgs{std::move(id)};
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
                              // A failure keeps its kind through TRY, so a Port Director refusal
                              // reaches the caller as PortBlocked.
                              TRY(result, dispatch_local_request(request));
                              return to_json(result);
                            }));
  registry.add(make_command("dispatch_local_stream", ThreadClass::Task, decode_stream,
                            [](StreamRequest request, Context &ctx) -> Kinded<Json> {
                              // The stream gets the context's events, through which it can report
                              // progress while the command runs.
                              TRY(result, dispatch_local_stream(request, ctx.events));
                              return to_json(result);
                            }));
  registry.add(
      make_command("dispatch_stop", ThreadClass::Task, decode_stop,
                   [](StopArgs a, Context &) -> Expected<Json> { return Json(running_streams().stop(a.request_id)); }));
  registry.add(
      make_command("unload_local_model", ThreadClass::Task, decode_unload, [](UnloadArgs a, Context &) -> Kinded<Json> {
        // The answer is false for any channel other than "ollama", true once Ollama accepted the
        // unload.
        TRY(accepted, unload_local_model(a.channel, a.port, a.model));
        return Json(accepted);
      }));
  // The results become a Json array in the order the scan produced them.
  registry.add(make_command("scan_local_ports", ThreadClass::Task, no_args, [](NoArgs, Context &) -> Expected<Json> {
    TRY(results, scan_local_ports());
    Json out = Json::array();
    for (const auto &result : results)
      out.push_back(to_json(result));
    return out;
  }));
  registry.add(
      make_command("probe_local_port", ThreadClass::Task, decode_probe, [](ProbeArgs a, Context &) -> Expected<Json> {
        // The id is moved in, because probe_local_port keeps it in its result.
        TRY(result, probe_local_port(a.port, std::move(a.id)));
        return to_json(result);
      }));
}

} // namespace anvil::dispatch
