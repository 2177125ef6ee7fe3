// The telemetry record: one metered or blocked event of the console.
//
// Decoding follows the registry's argument rules: the nine fields below `metadata` are
// required with their JSON types, `rft_level` is an integer literal in 0..4294967295,
// the two amounts accept any JSON number, `metadata` may be absent or null (both mean
// none), and members not listed here are ignored. Decoding normalises `metadata`:
// object members are sorted by the bytes of their names at every depth, and of
// repeated names the last one wins.
//
// Encoding writes one compact JSON object. Numbers take the shortest form that reads
// back to the same value; a whole floating-point value keeps ".0" (12.0); integers
// inside `metadata` stay integers; `rft_level` is an integer.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"
#include "lib/utf8.h"

namespace anvil::telemetry {

struct TelemetryEvent {
  std::string id;
  std::string created_at;
  std::string session_id;
  std::string model;
  std::string event_type;
  double tokens_consumed = 0;
  double cost_usd = 0;
  uint32_t rft_level = 0;
  std::string wandb_mode;
  // Never holds a JSON null: a null arriving on the wire decodes to std::nullopt.
  std::optional<Json> metadata;

  bool operator==(const TelemetryEvent &) const = default;
};

// Decodes one record. Errors are the problem texts of the registry's argument error,
// e.g. "missing field `wandb_mode`" or "invalid type: floating point `2.5`, expected u32".
Expected<TelemetryEvent> decode_event(const Json &value);

// Decodes an array of records (the `events` argument of `append_telemetry`).
Expected<std::vector<TelemetryEvent>> decode_events(const Json &value);

// The ledger line of a record: members in field order (id … wandb_mode, metadata),
// `metadata` left out when absent. No trailing line feed. Fails only when a text field
// is not valid UTF-8 (possible only for records built in code, never decoded ones).
Expected<std::string> encode_line(const TelemetryEvent &event);

// The same record with its members in ascending byte order of their names
// (cost_usd, created_at, event_type, id, metadata, model, rft_level, session_id,
// tokens_consumed, wandb_mode), `metadata` left out when absent.
Expected<std::string> encode_sorted(const TelemetryEvent &event);

// The record as a JSON value in field order, for command results.
Json to_json(const TelemetryEvent &event);

// Normalises a JSON value the way `metadata` is stored: object members sorted by the
// bytes of their names at every depth. Fails when a record would nest deeper than
// 128 levels (the record itself being the first).
Expected<Json> normalize_metadata(const Json &value);

// Appends the shortest text that reads back to `value`, keeping ".0" on whole values
// (1e16 → "1e16", 1e15 → "1000000000000000.0", 1e-7 → "1e-7"). `value` must be finite.
void append_number(std::string &out, double value);

// The shared UTF-8 check.
using ::anvil::is_valid_utf8;

} // namespace anvil::telemetry
