/*
 * Wires the Port Director into the general HTTP client. guarded_client installs vet_redirect as
 * the redirect hook and vet_connection as the socket hook, and each checks against the chosen
 * reach and port list. The port list is moved into one shared_ptr that both hooks capture, so it
 * lives as long as the client's options. Every refusal is worded by blocked_message with the hop
 * it arose on.
 */
#include "egress/guarded_client.h"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <netinet/in.h>

#include "egress/egress.h"
#include "http/url.h"

namespace anvil::egress {
namespace {

// Returns the port in host order, or nullopt for a null address, a family other than IPv4 or IPv6,
// or a length too short for that family.
std::optional<uint16_t> port_of(const sockaddr *address, socklen_t length) {
  if (address == nullptr)
    return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
  return std::nullopt;
}

// vet_redirect only sees redirect targets, so its refusals always read as redirect ones.
constexpr int redirect_hop = 1;

} // namespace

Expected<http::RedirectAction> vet_redirect(Reach reach, const http::Redirect &redirect,
                                            const std::vector<uint16_t> &user_ports) {
  if (auto ok = check_url(redirect.to, user_ports); !ok)
    return fail(blocked_message(ok.error(), redirect_hop));
  // Any host is allowed here, so the scheme and port check is the whole policy.
  if (reach == Reach::AnyHost)
    return http::RedirectAction::Follow;
  // The URL is parsed again to get its host, in the form check_local_host expects: as the URL API
  // reports it, with IPv6 in brackets.
  auto url = http::parse_url(redirect.to);
  if (!url)
    return fail(blocked_message(fmt::format("Unparseable URL: {}", redirect.to), redirect_hop));
  if (auto ok = check_local_host(url->host); !ok)
    return fail(blocked_message(ok.error(), redirect_hop));
  return http::RedirectAction::Follow;
}

Status vet_connection(Reach reach, const http::Connection &connection, const std::vector<uint16_t> &user_ports) {
  // For this machine, check_destination tests both the loopback address and the port of the socket
  // about to open.
  if (reach == Reach::ThisMachine) {
    if (auto ok = check_destination(connection.address, connection.length, user_ports); !ok)
      return fail(blocked_message(ok.error(), connection.hop));
    return {};
  }
  // The port a socket really opens, whatever the URL parser made of the text.
  auto port = port_of(connection.address, connection.length);
  if (!port)
    return fail(blocked_message("the address has no port", connection.hop));
  if (auto ok = check_port(*port, user_ports); !ok)
    return fail(blocked_message(ok.error(), connection.hop));
  return {};
}

Expected<http::Client> guarded_client(GuardedOptions guarded) {
  auto ports = std::make_shared<const std::vector<uint16_t>>(std::move(guarded.user_ports));
  const Reach reach = guarded.reach;
  http::Options options;
  options.time_limit = guarded.time_limit;
  options.max_redirects = guarded.max_redirects;
  options.on_redirect = [reach, ports](http::Redirect &redirect) { return vet_redirect(reach, redirect, *ports); };
  options.on_connect = [reach, ports](const http::Connection &connection) {
    return vet_connection(reach, connection, *ports);
  };
  return http::Client::create(std::move(options));
}

} // namespace anvil::egress
