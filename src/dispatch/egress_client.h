// The HTTP client for requests to local model runtimes, bound to the Port Director.
//
// - Every redirect target passes check_url with the caller's port list, then the
//   local-host rule (no name other than localhost, no address off loopback), before
//   anything is resolved or opened; at most five redirects are followed, a sixth
//   redirect response is the final response.
// - Every socket, first hop included, must point at a loopback address on a port
//   that passes the same lists (this also covers URL-parser differences).
// Refusals read "Blocked by Port Director: {}" for the URL asked for and
// "Blocked by Port Director on redirect: {}" for a redirect target, and arrive as
// http::Failure::Kind::Refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "dispatch/http_client.h"
#include "lib/result.h"

namespace anvil::dispatch {

inline constexpr std::chrono::milliseconds dispatch_time_limit{120'000};
inline constexpr int egress_max_redirects = 5;

Expected<http::Client> client_with_egress_policy(std::vector<uint16_t> user_ports,
                                                 std::chrono::milliseconds time_limit = dispatch_time_limit);

// The redirect policy and the connection guard on their own.
Expected<http::RedirectAction> vet_redirect(const http::Redirect &redirect, const std::vector<uint16_t> &user_ports);
Status vet_connection(const http::Connection &connection, const std::vector<uint16_t> &user_ports);

} // namespace anvil::dispatch
