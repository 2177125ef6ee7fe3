#include "siem/siem.h"

#include <algorithm>

#include <fmt/format.h>

#include "egress/egress.h"
#include "egress/guarded_client.h"
#include "http/client.h"
#include "vault/vault.h"

namespace anvil::siem {

namespace {

// RFC 9110 field values hold no CR, LF, NUL or other controls (tab aside): such a value
// could split the header and inject others, so it is treated as unusable.
bool is_header_safe(std::string_view value) {
  return std::ranges::none_of(value, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

} // namespace

Expected<std::string> siem_body(const TelemetryEvent &event) {
  TRY(sorted, telemetry::encode_sorted(event));
  return fmt::format("{{\"event\":{},\"source\":\"{}\"}}", sorted, siem_source);
}

Status post_siem_event(std::string_view url, const TelemetryEvent &event, const KeyReader &read_key) {
  if (auto ok = egress::check_url(url, {}); !ok)
    return fail(egress::blocked_message(ok.error()));
  // The client drops the Authorization header for good once a hop leaves the first
  // URL's scheme, host and port; the guard puts the Port Director on every target.
  TRY(client, egress::guarded_client({.reach = egress::Reach::AnyHost,
                                      .user_ports = {},
                                      .time_limit = siem_time_limit,
                                      .max_redirects = siem_max_redirects}));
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
        TRY(event, a.required_with("event", telemetry::decode_event));
        return Args{std::move(url), std::move(event)};
      },
      [](Args a, Context &) -> Status { return post_siem_event(a.url, a.event); });
}

} // namespace anvil::siem
