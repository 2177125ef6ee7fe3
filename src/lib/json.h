// The JSON value type, and the one parse for text that comes from outside the
// process: command arguments, model-server replies, ledger lines, settings files.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace anvil {
// Ordered: records cross the bridge with their keys in the documented order.
using Json = nlohmann::ordered_json;

// Deeper documents are refused while parsing, so no later copy, comparison or dump
// of a parsed value can run out of stack.
inline constexpr std::size_t json_max_depth = 128;

struct JsonLimits {
  std::size_t max_depth = json_max_depth;
  // What the parsed value may cost in memory, as a multiple of the text's size (plus
  // a fixed allowance for small texts). Text made of tiny containers (`[[[[...`)
  // expands far more than ordinary documents do; it is refused instead of held.
  std::size_t max_expansion = 16;
};

// Parses one whole JSON document. The error is the parser's message (a syntax error
// with its position), "nested deeper than N levels" or "too large to hold in
// memory", always short and valid UTF-8, so callers can put it into their own text.
Expected<Json> parse_json(std::string_view text, const JsonLimits &limits = {});

} // namespace anvil
