#include "telemetry/siem.h"

#include <algorithm>

#include <fmt/format.h>
#include <netinet/in.h>

#include "dispatch/http_client.h"
#include "egress/egress.h"
#include "vault/vault.h"

namespace anvil::telemetry {

namespace {

std::string blocked(std::string_view why) { return fmt::format("Blocked by Port Director: {}", why); }

// RFC 9110 field values hold no CR, LF, NUL or other controls (tab aside): such a value
// could split the header and inject others, so it is treated as unusable.
bool is_header_safe(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

std::optional<uint16_t> port_of(const sockaddr *address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    return ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    return ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
  return std::nullopt;
}

http::Options client_options() {
  http::Options options;
  options.time_limit = siem_time_limit;
  // The client itself drops the Authorization header for good once a hop leaves the
  // first URL's scheme, host and port; this adds the Port Director on every target.
  options.on_redirect = [](http::Redirect &redirect) -> Expected<http::RedirectAction> {
    if (auto ok = egress::check_url(redirect.to, {}); !ok)
      return fail(fmt::format("Blocked by Port Director on redirect: {}", ok.error()));
    return http::RedirectAction::Follow;
  };
  // The port a socket really opens, whatever the URL parser made of the text.
  options.on_connect = [](const http::Connection &connection) -> Status {
    auto port = port_of(connection.address, connection.length);
    if (!port)
      return fail(blocked("the address has no port"));
    if (auto ok = egress::check_port(*port, {}); !ok)
      return fail(connection.hop == 0 ? blocked(ok.error())
                                      : fmt::format("Blocked by Port Director on redirect: {}", ok.error()));
    return {};
  };
  return options;
}

} // namespace

Expected<std::string> siem_body(const TelemetryEvent &event) {
  TRY(sorted, encode_sorted(event));
  return fmt::format("{{\"event\":{},\"source\":\"{}\"}}", sorted, siem_source);
}

Status post_siem_event(std::string_view url, const TelemetryEvent &event, const KeyReader &read_key) {
  if (auto ok = egress::check_url(url, {}); !ok)
    return fail(blocked(ok.error()));
  TRY(client, http::Client::create(client_options()));
  TRY(body, siem_body(event));

  http::Request request{.method = http::Method::Post, .url = std::string(url), .headers = {}, .body = std::move(body)};
  request.headers.push_back({"Content-Type", "application/json"});
  // An unreadable value is no error: the post goes out without the header.
  if (auto key = read_key(siem_key_provider); key && !vault::trim_white_space(*key).empty() && is_header_safe(*key))
    request.headers.push_back({"Authorization", std::move(*key)});

  auto response = client.send(std::move(request));
  if (!response) {
    const auto &failure = response.error();
    if (failure.kind == http::Failure::Kind::Refused)
      return fail(failure.message);
    return fail(fmt::format("SIEM POST failed: {}", failure.message));
  }
  if (response->status < 200 || response->status > 299)
    return fail(fmt::format("SIEM endpoint returned {}", response->status));
  return {};
}

Status post_siem_event(std::string_view url, const TelemetryEvent &event) {
  return post_siem_event(url, event, [](std::string_view provider) { return vault::read_key(provider); });
}

Command post_siem_event_command() {
  struct Args {
    std::string url;
    TelemetryEvent event;
  };
  return make_command(
      "post_siem_event", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<Args> {
        TRY(url, a.required<std::string>("url"));
        TRY(event, a.required_with("event", decode_event));
        return Args{std::move(url), std::move(event)};
      },
      [](Args a, Context &) -> Status { return post_siem_event(a.url, a.event); });
}

} // namespace anvil::telemetry
