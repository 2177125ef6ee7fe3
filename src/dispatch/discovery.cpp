/*
 * Asks local runtimes for their model lists with HTTP GET on localhost, through a guarded client
 * whose reach is this machine. scan_runtimes goes through the runtimes one after another and tries
 * each one's default port, then its fallback port. The first port that returns a success status is
 * recorded. probe_local_port asks one chosen port and turns each way it can fail into its own
 * message. extract_models reads either reply's body.
 */
#include "dispatch/discovery.h"

#include <algorithm>

#include <fmt/format.h>

#include "dispatch/reply.h"
#include "egress/egress.h"
#include "egress/guarded_client.h"
#include "http/client.h"

namespace anvil::dispatch {
namespace {

std::string model_list_url(uint16_t port, std::string_view path) {
  return fmt::format("http://localhost:{}/{}", port, path);
}

// Any 2xx status counts as success, so 204 is accepted and 301 is not.
bool is_success(long status) { return status >= 200 && status <= 299; }

} // namespace

Json to_json(const ProbeResult &r) {
  return Json{{"id", r.id}, {"label", r.label}, {"port", r.port}, {"online", r.online}, {"models", r.models}};
}

// A body that cannot be read yields an empty list, the same as a list with no models in it.
std::vector<std::string> extract_models(std::string_view body) {
  auto models = read_model_list(body);
  return models ? std::move(*models) : std::vector<std::string>{};
}

Expected<std::vector<ProbeResult>> scan_runtimes(std::span<const KnownRuntime> runtimes,
                                                 std::chrono::milliseconds time_limit) {
  // The ports are fixed and none is on a blocked list; the guard still keeps any
  // redirect on this machine.
  TRY(client, egress::guarded_client({.reach = egress::Reach::ThisMachine, .time_limit = time_limit}));
  std::vector<ProbeResult> results;
  results.reserve(runtimes.size());
  for (const auto &runtime : runtimes) {
    // A result starts offline, on the default port, with no models. It stays that way when neither
    // port succeeds.
    ProbeResult result{std::string(runtime.id), std::string(runtime.label), runtime.port};
    // A fallback of 0 is skipped. Text Gen WebUI, for example, is tried on 7860 and then on 5000.
    for (uint16_t port : {runtime.port, runtime.fallback_port}) {
      if (port == 0)
        continue;
      // A failed send and a non-2xx status are treated alike: the error is dropped and the next
      // port is tried.
      auto response = client.send(http::Request{http::Method::Get, model_list_url(port, runtime.path)});
      if (response && is_success(response->status)) {
        result.port = port;
        result.online = true;
        result.models = extract_models(response->body);
        break;
      }
    }
    results.push_back(std::move(result));
  }
  return results;
}

Expected<std::vector<ProbeResult>> scan_local_ports() { return scan_runtimes(known_runtimes); }

Expected<ProbeResult> probe_local_port(uint16_t port, std::string id, std::chrono::milliseconds time_limit) {
  TRY(client, egress::guarded_client({.reach = egress::Reach::ThisMachine, .time_limit = time_limit}));
  // The id is looked up among the known runtimes. An unknown id uses the generic label and the
  // generic model-list path.
  auto known = std::ranges::find(known_runtimes, std::string_view(id), &KnownRuntime::id);
  const std::string_view label = known != known_runtimes.end() ? known->label : generic_label;
  const std::string_view path = known != known_runtimes.end() ? known->path : generic_path;

  const std::string url = model_list_url(port, path);
  // The URL is checked against the built-in list alone, since no user ports are given, before any
  // traffic is sent.
  if (auto allowed = egress::check_url(url, {}); !allowed)
    return fail(egress::blocked_message(allowed.error()));

  auto response = client.send(http::Request{http::Method::Get, url});
  if (!response) {
    const auto &failure = response.error();
    // Only a refusal of the URL asked for (hop 0) is returned as is. Anything else, a refused
    // redirect included, gets the "Nothing answered" prefix.
    if (failure.kind == http::Failure::Kind::Refused && failure.hop == 0)
      return fail(failure.message);
    return fail(fmt::format("Nothing answered on port {}: {}", port, failure.message));
  }
  if (!is_success(response->status))
    return fail(fmt::format("Port {} answered {} — is that the right port?", port, response->status));

  auto models = extract_models(response->body);
  // A runtime that answers but lists no models is reported as a failure, not as online.
  if (models.empty())
    return fail(fmt::format("{} is on port {} but has no models loaded.", label, port));
  return ProbeResult{std::move(id), std::string(label), port, true, std::move(models)};
}

} // namespace anvil::dispatch
