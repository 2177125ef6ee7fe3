// Forwarding of one telemetry record to the operator's SIEM webhook.
//
// The body is {"event": <record, members in byte order>, "source": "lodestar"}, posted as
// JSON with a 10-second limit for the whole request. The Authorization header carries
// the vault's `siem_webhook` value as stored, when one can be read and holds something
// other than white space; it never goes to a host other than the one in `url`.
// The URL and every redirect target pass the Port Director (no custom ports), and so
// does every socket's port: the guarded client with the reach of any host.
//
// Thread safety: each call builds its own client; calls may run concurrently.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "lib/registry.h"
#include "lib/result.h"
#include "telemetry/event.h"

namespace anvil::siem {

inline constexpr std::chrono::milliseconds siem_time_limit{10'000};
inline constexpr int siem_max_redirects = 10;
inline constexpr std::string_view siem_source = "lodestar";
inline constexpr std::string_view siem_key_provider = "siem_webhook";

// Where the Authorization value comes from (the vault's read_key).
using KeyReader = std::function<Expected<std::string>(std::string_view provider)>;

// The request body, exactly as sent.
using telemetry::TelemetryEvent;

Expected<std::string> siem_body(const TelemetryEvent &event);

// Errors: "Blocked by Port Director: {}", "Blocked by Port Director on redirect: {}",
// the client's own text when it cannot be built, "SIEM POST failed: {}" (the client's
// text), "SIEM endpoint returned {status}" for a final status outside 200..299.
Status post_siem_event(std::string_view url, const TelemetryEvent &event, const KeyReader &read_key);

// The same with the vault as the key source.
Status post_siem_event(std::string_view url, const TelemetryEvent &event);

// `post_siem_event` for the registry: arguments `url` (string) and `event` (a record).
Command post_siem_event_command();

} // namespace anvil::siem
