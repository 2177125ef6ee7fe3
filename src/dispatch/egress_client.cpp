/*
 * Enforces the egress rules on an HTTP client through two hooks. Each redirect's target URL is
 * checked against the blocked ports, and its host against the local-host rule. Each connection's
 * actual address is checked before traffic flows. client_with_egress_policy installs both hooks
 * over one shared, immutable port list and caps the number of redirects.
 */
#include "dispatch/egress_client.h"

#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>

#include "egress/egress.h"

namespace anvil::dispatch {
namespace {

// Parses the URL with libcurl's URL API, accepting schemes libcurl does not support. It answers
// nullopt when parsing fails or there is no host. The curl-allocated host is copied and then
// freed.
std::optional<std::string> host_of(const std::string &text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char *raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr)
    return std::nullopt;
  std::string host(raw);
  curl_free(raw);
  return host;
}

} // namespace

// Three checks run in order: the URL against the ports, whether it parses, and the host. The first
// failure refuses the redirect with the "on redirect" prefix.
Expected<http::RedirectAction> vet_redirect(const http::Redirect &redirect, const std::vector<uint16_t> &user_ports) {
  auto refuse = [](const std::string &why) {
    return fail(fmt::format("Blocked by Port Director on redirect: {}", why));
  };
  if (auto ok = egress::check_url(redirect.to, user_ports); !ok)
    return refuse(ok.error());
  auto host = host_of(redirect.to);
  if (!host)
    return refuse(fmt::format("Unparseable URL: {}", redirect.to));
  if (auto ok = egress::check_local_host(*host); !ok)
    return refuse(ok.error());
  return http::RedirectAction::Follow;
}

Status vet_connection(const http::Connection &connection, const std::vector<uint16_t> &user_ports) {
  // The address is the connection's actual destination, so it is checked even when the URL named a
  // host.
  auto ok = egress::check_destination(connection.address, connection.length, user_ports);
  if (ok)
    return {};
  // Hop 0 is the URL first asked for, so only later hops are reported as a redirect.
  if (connection.hop == 0)
    return fail(fmt::format("Blocked by Port Director: {}", ok.error()));
  return fail(fmt::format("Blocked by Port Director on redirect: {}", ok.error()));
}

Expected<http::Client> client_with_egress_policy(std::vector<uint16_t> user_ports,
                                                 std::chrono::milliseconds time_limit) {
  // One const list is shared by both hooks and by any copies of the options, without copying the
  // ports.
  auto ports = std::make_shared<const std::vector<uint16_t>>(std::move(user_ports));
  http::Options options;
  options.time_limit = time_limit;
  options.max_redirects = egress_max_redirects;
  options.on_redirect = [ports](http::Redirect &redirect) { return vet_redirect(redirect, *ports); };
  options.on_connect = [ports](const http::Connection &connection) { return vet_connection(connection, *ports); };
  return http::Client::create(std::move(options));
}

} // namespace anvil::dispatch
