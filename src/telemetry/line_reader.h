// Decodes ledger lines, one record per line. The fast path parses with simdjson and accepts a line only
// when every member it knows is well typed; anything else (bad JSON, numbers simdjson
// cannot hold, repeated members, wrong types) goes to the registry's own decoder,
// which decides. So both paths accept exactly the same lines and agree on values.
//
// Thread safety: one decoder per thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "telemetry/event.h"

namespace anvil::telemetry {

// Lines handed to the fast path are read this many bytes past their end (the
// ledger's buffer carries zeroed padding after the text).
inline constexpr std::size_t line_padding = 64;

class LineDecoder {
public:
  LineDecoder();
  ~LineDecoder();
  LineDecoder(const LineDecoder &) = delete;
  LineDecoder &operator=(const LineDecoder &) = delete;

  // The two members the filters need; views stay valid until the next call.
  struct Probe {
    std::string_view model;
    std::string_view event_type;
  };
  // The filter members of a line that holds a record; nullopt for any other line.
  std::optional<Probe> probe(std::string_view line);
  // The record of a line; nullopt for a damaged line.
  std::optional<TelemetryEvent> decode(std::string_view line);

  // The two paths alone, for checking that they agree: the fast one answers nullopt
  // whenever it leaves the line to the slow one.
  std::optional<TelemetryEvent> decode_fast(std::string_view line);
  static std::optional<TelemetryEvent> decode_slow(std::string_view line);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace anvil::telemetry
