// The fields of a telemetry record, once: their names, kinds and places in
// `TelemetryEvent`. Decoding, both encoding orders, `to_json` and the ledger's fast
// reader all walk this table, so a field is added or renamed here and nowhere else.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/event.h"

namespace anvil::telemetry::fields {

enum class Kind {
  Text,     // JSON string → std::string
  Number,   // any JSON number → double
  Level,    // integer literal in 0..4294967295 → uint32_t
  Metadata, // optional, any JSON value; absent and null both mean none
};

// Exactly one member pointer is set, the one matching `kind` (none for Metadata).
struct Field {
  std::string_view name;
  Kind kind;
  std::string TelemetryEvent::*text = nullptr;
  double TelemetryEvent::*number = nullptr;
  uint32_t TelemetryEvent::*level = nullptr;

  // Every field but `metadata` must be present.
  constexpr bool required() const { return kind != Kind::Metadata; }
};

// In field order: the order of the ledger line and of command results.
inline constexpr std::array<Field, 10> table = {{
    {"id", Kind::Text, &TelemetryEvent::id},
    {"created_at", Kind::Text, &TelemetryEvent::created_at},
    {"session_id", Kind::Text, &TelemetryEvent::session_id},
    {"model", Kind::Text, &TelemetryEvent::model},
    {"event_type", Kind::Text, &TelemetryEvent::event_type},
    {"tokens_consumed", Kind::Number, nullptr, &TelemetryEvent::tokens_consumed},
    {"cost_usd", Kind::Number, nullptr, &TelemetryEvent::cost_usd},
    {"rft_level", Kind::Level, nullptr, nullptr, &TelemetryEvent::rft_level},
    {"wandb_mode", Kind::Text, &TelemetryEvent::wandb_mode},
    {"metadata", Kind::Metadata},
}};

// Indices into `table`, in field order and in ascending byte order of the names.
using Order = std::array<std::size_t, table.size()>;

inline constexpr Order field_order = [] {
  Order order{};
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  return order;
}();

inline constexpr Order sorted_order = [] {
  Order order = field_order;
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return table[a].name < table[b].name; });
  return order;
}();

// Bit i stands for table[i]; a record is complete when all required bits are seen.
static_assert(table.size() <= 32);
inline constexpr uint32_t required_mask = [] {
  uint32_t mask = 0;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].required())
      mask |= 1u << i;
  return mask;
}();

// Field lookup by name runs for every member of every ledger line, so a name is
// hashed to one slot and compared once. The slot table is built from `table`, and
// the build fails if two names ever share a slot.
constexpr std::size_t name_slot(std::string_view name) {
  if (name.empty())
    return 0;
  return (name.size() * 7 + static_cast<unsigned char>(name[0]) * 3 + static_cast<unsigned char>(name.back()) +
          static_cast<unsigned char>(name[name.size() / 2])) %
         64;
}

inline constexpr std::size_t no_field = table.size();

inline constexpr std::array<std::size_t, 64> slots = [] {
  std::array<std::size_t, 64> out{};
  out.fill(no_field);
  for (std::size_t i = 0; i < table.size(); ++i)
    out[name_slot(table[i].name)] = i;
  return out;
}();

static_assert(
    [] {
      for (std::size_t i = 0; i < table.size(); ++i)
        if (slots[name_slot(table[i].name)] != i)
          return false;
      return true;
    }(),
    "two field names share a lookup slot: change name_slot");

constexpr std::optional<std::size_t> index_of(std::string_view name) {
  std::size_t i = slots[name_slot(name)];
  if (i == no_field || table[i].name != name)
    return std::nullopt;
  return i;
}

} // namespace anvil::telemetry::fields
