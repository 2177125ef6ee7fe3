// The Port Director's guarded client: the one way back-end code opens an outbound
// HTTP connection. It is the general client (http/client.h) with the Port Director on
// every hop, and a reach chosen by the caller:
//
// - Reach::ThisMachine (local model runtimes): every redirect target passes check_url
//   with the caller's port list, then the local-host rule (no name other than
//   localhost, no address off loopback), before anything is resolved or opened; every
//   socket, first hop included, must point at a loopback address on a port that passes
//   the same lists (this also covers URL-parser differences).
// - Reach::AnyHost (the operator's own webhook): every redirect target passes check_url
//   with the caller's port list, and every socket's port passes the same lists; the
//   host may be anywhere.
//
// Refusals read blocked_message(why, hop): "Blocked by Port Director: {}" for the URL
// asked for and "Blocked by Port Director on redirect: {}" for a redirect target, and
// arrive as http::Failure::Kind::Refused. The caller checks the URL it asks for with
// check_url first (see egress.h), so that a refused URL costs no client.
//
// Thread safety: as http::Client (one request at a time per client).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "http/client.h"
#include "lib/result.h"

namespace anvil::egress {

enum class Reach { ThisMachine, AnyHost };

inline constexpr std::chrono::milliseconds default_time_limit{120'000};
inline constexpr int default_max_redirects = 5;

struct GuardedOptions {
  Reach reach = Reach::ThisMachine;
  std::vector<uint16_t> user_ports; // the operator's own blocked ports, or none
  std::chrono::milliseconds time_limit = default_time_limit;
  int max_redirects = default_max_redirects; // past this, a redirect is the final response
};

Expected<http::Client> guarded_client(GuardedOptions options);

// The redirect policy and the connection guard on their own.
Expected<http::RedirectAction> vet_redirect(Reach reach, const http::Redirect &redirect,
                                            const std::vector<uint16_t> &user_ports);
Status vet_connection(Reach reach, const http::Connection &connection, const std::vector<uint16_t> &user_ports);

} // namespace anvil::egress
