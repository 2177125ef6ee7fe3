/*
 * Implements the Port Director rules. check_port tries the standard, high-risk and user lists in
 * that order. check_url reads the scheme and port and then defers to check_port, as
 * check_destination does for a socket address after its loopback test, so all of them share one
 * set of port messages. check_local_host tests a URL host literal without resolving any name.
 */
#include "egress/egress.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "http/url.h"

namespace anvil::egress {
namespace {

bool contains(std::span<const uint16_t> ports, uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

bool is_loopback_v4(const in_addr &addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

bool is_loopback_v6(const in6_addr &addr) {
  if (IN6_IS_ADDR_LOOPBACK(&addr))
    return true;
  if (IN6_IS_ADDR_V4MAPPED(&addr))
    return addr.s6_addr[12] == 127;
  return false;
}

} // namespace

// A port that is on more than one list gets the message of the first list.
Status check_port(uint16_t port, PortList user_ports) {
  if (contains(standard_blocked_ports, port))
    return fail(fmt::format("Port {} is {}", port, "standard blocked"));
  if (contains(high_risk_ports, port))
    return fail(fmt::format("Port {} is {}", port, "high-risk"));
  if (contains(user_ports, port))
    return fail(fmt::format("Port {} is user-blocked", port));
  return {};
}

Status check_url(std::string_view text, PortList user_ports) {
  // No parser, no verdict: a URL that cannot be read is refused. Any scheme parses,
  // so the scheme rule (not the parser) names a foreign one.
  auto url = http::parse_url(text);
  if (!url)
    return fail(fmt::format("Unparseable URL: {}", url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return fail(fmt::format("Scheme '{}' is not permitted for agent traffic", url->scheme));
  // An explicit port wins over the scheme default, so https on port 22 is refused as standard
  // blocked.
  uint16_t port = 0;
  if (url->port)
    port = *url->port;
  else if (url->scheme == "http")
    port = 80;
  else if (url->scheme == "https")
    port = 443;
  else
    return fail("Target has no resolvable port");
  return check_port(port, user_ports);
}

Status check_local_host(std::string_view host) {
  // The address parser stops at a NUL; "127.0.0.1\0.example" must not pass as loopback.
  if (host.find('\0') != std::string_view::npos)
    return fail(fmt::format("Host {} is not on this machine", host));
  std::string name(host);
  // Case is folded so that LOCALHOST passes; the trailing dot is the fully qualified form of the
  // same name.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "localhost" || name == "localhost.")
    return {};
  // Brackets mark an IPv6 literal as the URL API reports it; the size test turns away a bare "[]".
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1 && is_loopback_v6(v6))
      return {};
  } else {
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1 && is_loopback_v4(v4))
      return {};
  }
  return fail(fmt::format("Host {} is not on this machine", host));
}

Status check_destination(const sockaddr *address, socklen_t length, PortList user_ports) {
  char text[INET6_ADDRSTRLEN] = "";
  // The length is checked before the copy so a short address is never read past its end. The copy
  // into a properly typed local is what gets read.
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    if (!is_loopback_v4(v4.sin_addr))
      return fail(fmt::format("Host {} is not on this machine", text));
    return check_port(ntohs(v4.sin_port), user_ports);
  }
  if (address != nullptr && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    if (!is_loopback_v6(v6.sin6_addr))
      return fail(fmt::format("Host {} is not on this machine", text));
    return check_port(ntohs(v6.sin6_port), user_ports);
  }
  // -1 stands for a null address.
  return fail(fmt::format("Host of address family {} is not on this machine",
                          address == nullptr ? -1 : static_cast<int>(address->sa_family)));
}

std::string blocked_message(std::string_view why, int hop) {
  return hop == 0 ? fmt::format("Blocked by Port Director: {}", why)
                  : fmt::format("Blocked by Port Director on redirect: {}", why);
}

} // namespace anvil::egress
