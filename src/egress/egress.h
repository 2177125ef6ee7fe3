// The Port Director: the outbound-URL policy every back-end request passes.
//
// check_url looks at the scheme and the port only. The destination guards below add
// what keeps local traffic local: a redirect host must name this machine before any
// name is resolved, and every socket a client for this machine opens must point at a
// loopback address on an unblocked port. The guarded client (guarded_client.h) applies
// them to every request.
//
// Thread safety: pure functions over their arguments; callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "lib/result.h"

namespace anvil::egress {

// Well-known service ports (remote shells, mail, remote desktop, chat relays).
inline constexpr std::array<uint16_t, 8> standard_blocked_ports{22, 23, 25, 465, 587, 3389, 6667, 6697};
inline constexpr std::array<uint16_t, 6> high_risk_ports{4444, 5555, 6666, 7777, 8888, 9999};

// The caller's own blocked ports (the operator's custom blocklist, or empty).
using PortList = std::span<const uint16_t>;

// Tests one URL, first rule that fires decides:
//   "Unparseable URL: {}"                               the URL parser's complaint
//   "Scheme '{}' is not permitted for agent traffic"    anything but http and https
//   "Target has no resolvable port"
//   "Port {} is standard blocked" / "Port {} is high-risk" / "Port {} is user-blocked"
// The URL is parsed as RFC 3986 by libcurl's URL API (scheme lower-cased).
Status check_url(std::string_view url, PortList user_ports);

// The port rules alone, in check_url's order and with its messages.
Status check_port(uint16_t port, PortList user_ports);

// A URL host (as libcurl's URL API reports it, IPv6 in brackets) passes when it is
// "localhost" or a loopback literal (127.0.0.0/8, ::1, ::ffff:127.0.0.0/104).
// Names are never resolved here, so a refused redirect costs no DNS query.
// Refusal: "Host {} is not on this machine".
Status check_local_host(std::string_view host);

// The address a socket is about to connect to: it must be a loopback address and its
// port must pass check_port. Refusals: "Host {} is not on this machine" (the address
// as text) or check_port's message.
Status check_destination(const sockaddr *address, socklen_t length, PortList user_ports);

// The one text of every refusal the user sees, for the URL asked for (hop 0) or a
// redirect target (hop 1 and on):
//   "Blocked by Port Director: {why}" / "Blocked by Port Director on redirect: {why}"
std::string blocked_message(std::string_view why, int hop = 0);

} // namespace anvil::egress
