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

// More members in one object are refused while parsing: a bound on what one object
// of outside text may hold, well above any reply, argument or file this program reads.
inline constexpr std::size_t json_max_members = 1u << 20;

struct JsonLimits {
  std::size_t max_depth = json_max_depth;
  // What the parsed value may cost in memory, as a multiple of the text's size (plus
  // a fixed allowance for small texts). Text made of tiny containers (`[[[[...`)
  // expands far more than ordinary documents do; it is refused instead of held.
  std::size_t max_expansion = 16;
  std::size_t max_members = json_max_members;
};

// Parses one whole JSON document, in time linear in its size. The error is the
// parser's message (a syntax error with its position), "nested deeper than N
// levels", "more than N members in one object" or "too large to hold in memory",
// always short and valid UTF-8, so callers can put it into their own text. A key
// given twice in one object keeps its first place and takes its last value.
Expected<Json> parse_json(std::string_view text, const JsonLimits &limits = {});

// Checks that text is one whole JSON document nested at most max_depth deep, without
// keeping any of it; the errors are parse_json's. For readers that take only a few
// fields from a document and need the same words for one that is not JSON.
Status check_json(std::string_view text, std::size_t max_depth = json_max_depth);

} // namespace anvil
