/*
 * Reads the JSON that local model servers send back, in one forward pass with simdjson's on-demand
 * parser. read_document parses the bytes and hands each top-level member to a per-reader callback
 * at depth 1. That callback either reads the member through a read_* helper or walks past it with
 * skip, so the whole text is validated even where nothing is kept. Each container entered adds one
 * to the depth and is refused beyond max_depth. When the walk fails, describe turns simdjson's
 * error code into the same words check_json gives for that text.
 */
#include "dispatch/reply.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <simdjson.h>

#include "lib/json.h"

namespace anvil::dispatch {
namespace {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Taken from json_max_depth in lib/json.h. A container passes only while its count stays at or
// below this number.
constexpr std::size_t max_depth = json_max_depth;

// Calls on_field(key, value) for each member of object, in order.
template <class OnField> error_code for_each_member(od::object object, OnField &&on_field) {
  // Each iteration yields a result that may carry an error. The first error ends the loop and is
  // returned, so later members are never visited.
  for (auto result : object) {
    od::field field;
    if (auto error = std::move(result).get(field))
      return error;
    std::string_view key;
    // Keys are unescaped before the callback compares them, so a key written with JSON escapes
    // matches its plain spelling.
    if (auto error = field.unescaped_key().get(key))
      return error;
    // A callback's error also stops the loop at once. The readers use this to pass refusals, such
    // as DEPTH_ERROR, straight up to read_document.
    if (auto error = on_field(key, field.value()))
      return error;
  }
  return simdjson::SUCCESS;
}

// Walks a value to its end (what the reader does not use), so that the reply is
// checked as a whole; depth counts containers, the document's own included.
error_code skip(od::value value, std::size_t depth);

error_code skip_object(od::object object, std::size_t depth) {
  return for_each_member(object, [&](std::string_view, od::value value) { return skip(value, depth); });
}

error_code skip_array(od::array array, std::size_t depth) {
  for (auto element : array) {
    od::value value;
    if (auto error = element.get(value))
      return error;
    if (auto error = skip(value, depth))
      return error;
  }
  return simdjson::SUCCESS;
}

// `depth` is the count of the container holding `value`. For example, a member of the document's
// object arrives with depth 1, and an array inside it is entered at 2. Scalars are read in full
// rather than just typed, so a malformed number, string or literal still fails the walk.
error_code skip(od::value value, std::size_t depth) {
  od::json_type type;
  if (auto error = value.type().get(type))
    return error;
  switch (type) {
  case od::json_type::object: {
    if (depth + 1 > max_depth)
      return simdjson::DEPTH_ERROR;
    od::object object;
    if (auto error = value.get_object().get(object))
      return error;
    return skip_object(object, depth + 1);
  }
  case od::json_type::array: {
    if (depth + 1 > max_depth)
      return simdjson::DEPTH_ERROR;
    od::array array;
    if (auto error = value.get_array().get(array))
      return error;
    return skip_array(array, depth + 1);
  }
  case od::json_type::number:
    // Read as a double, so any valid JSON number passes, integer or not.
    return value.get_double().error();
  case od::json_type::string:
    return value.get_string().error();
  case od::json_type::boolean:
    return value.get_bool().error();
  // type() alone does not prove the literal is well formed. is_null reads it, and a false answer
  // becomes INCORRECT_TYPE.
  case od::json_type::null: {
    bool is_null = false;
    if (auto error = value.is_null().get(is_null))
      return error;
    return is_null ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
  }
  }
  // Reached only for a type outside the cases above.
  return simdjson::INCORRECT_TYPE;
}

// A count: a non-negative integer that fits 64 bits, else 0 (a number that does not
// is still checked as a number).
error_code read_count(od::value value, std::size_t depth, uint64_t &count) {
  // Reset first, so a field of the wrong type leaves 0. A repeated key then counts with its last
  // value.
  count = 0;
  od::json_type type;
  if (auto error = value.type().get(type))
    return error;
  if (type != od::json_type::number)
    return skip(value, depth);
  // get_uint64 refuses -3, 1.5 and anything past 2^64-1. Those leave count at 0, and get_double
  // still checks that the text is a valid number. A field like "7", which is a string, goes to
  // skip and also yields 0.
  if (value.get_uint64().get(count) == simdjson::SUCCESS)
    return simdjson::SUCCESS;
  count = 0;
  return value.get_double().error();
}

// A text: a string, else "".
error_code read_text(od::value value, std::size_t depth, std::string &text) {
  // Cleared first, so a null or numeric `content` leaves "" rather than an earlier value.
  text.clear();
  od::json_type type;
  if (auto error = value.type().get(type))
    return error;
  if (type != od::json_type::string)
    return skip(value, depth);
  std::string_view view;
  if (auto error = value.get_string().get(view))
    return error;
  // Copied, because text outlives the parser that is local to read_document.
  text.assign(view);
  return simdjson::SUCCESS;
}

// Calls on_field(key, value, depth) for each member when value is an object (whose
// members sit at `depth`); any other value is skipped.
template <class OnField> error_code read_members(od::value value, std::size_t depth, OnField &&on_field) {
  od::json_type type;
  if (auto error = value.type().get(type))
    return error;
  if (type != od::json_type::object)
    return skip(value, depth);
  // The object itself is one level deeper than `depth`, so the check comes before entering it.
  if (depth + 1 > max_depth)
    return simdjson::DEPTH_ERROR;
  od::object object;
  if (auto error = value.get_object().get(object))
    return error;
  return for_each_member(object,
                         [&](std::string_view key, od::value member) { return on_field(key, member, depth + 1); });
}

// Calls on_field(key, value, depth) for each member of the first element of `choices`
// when it is an array; later elements and any other value are skipped.
template <class OnField> error_code read_first_choice(od::value value, std::size_t depth, OnField &&on_field) {
  od::json_type type;
  if (auto error = value.type().get(type))
    return error;
  if (type != od::json_type::array)
    return skip(value, depth);
  if (depth + 1 > max_depth)
    return simdjson::DEPTH_ERROR;
  od::array choices;
  if (auto error = value.get_array().get(choices))
    return error;
  // Only the first element is read. The rest are still skipped to the end so they are validated.
  // For [] nothing is read, and callers have already cleared their text. A first element that is
  // not an object is skipped by read_members.
  bool first = true;
  for (auto element : choices) {
    od::value choice;
    if (auto error = element.get(choice))
      return error;
    if (auto error = first ? read_members(choice, depth + 1, on_field) : skip(choice, depth + 1))
      return error;
    first = false;
  }
  return simdjson::SUCCESS;
}

// `message`.`content` of a chat reply.
error_code read_message(od::value value, std::size_t depth, std::string &text) {
  // If `message` is not an object, or has no string `content`, text stays "".
  text.clear();
  return read_members(value, depth, [&](std::string_view key, od::value member, std::size_t at) {
    return key == "content" ? read_text(member, at, text) : skip(member, at);
  });
}

// The `key` strings of the objects in an array; nullopt when value is no array.
error_code read_names(od::value value, std::size_t depth, std::string_view key,
                      std::optional<std::vector<std::string>> &names) {
  // names stays nullopt unless the value is an array and is filled in from the emplace onward.
  // This lets read_model_list tell "no array" apart from "empty array".
  names.reset();
  od::json_type type;
  if (auto error = value.type().get(type))
    return error;
  if (type != od::json_type::array)
    return skip(value, depth);
  if (depth + 1 > max_depth)
    return simdjson::DEPTH_ERROR;
  od::array array;
  if (auto error = value.get_array().get(array))
    return error;
  names.emplace();
  for (auto element : array) {
    od::value item;
    if (auto error = element.get(item))
      return error;
    // Per element. Within one object the last `key` member decides, so {"name":"a","name":1}
    // leaves no name and the element is left out.
    std::optional<std::string> name;
    auto error = read_members(item, depth + 1, [&](std::string_view k, od::value member, std::size_t at) {
      if (k != key)
        return skip(member, at);
      od::json_type t;
      if (auto e = member.type().get(t))
        return e;
      if (t != od::json_type::string) {
        name.reset();
        return skip(member, at);
      }
      std::string_view text;
      if (auto e = member.get_string().get(text))
        return e;
      name.emplace(text);
      return simdjson::SUCCESS;
    });
    if (error)
      return error;
    if (name)
      names->push_back(std::move(*name));
  }
  return simdjson::SUCCESS;
}

// The parser's words for text the walk refused: the same as parse_json's, so that a
// reply that is not JSON reads alike whichever reader met it. Only if that parser
// accepts what this one refused (a number beyond a double's range) are these words
// simdjson's own.
std::string describe(std::string_view bytes, error_code error) {
  // These two are the walk's own limits and are worded here. Any other error is re-parsed with
  // check_json so its message is returned. simdjson's text is used only when check_json accepts
  // the bytes.
  if (error == simdjson::DEPTH_ERROR)
    return fmt::format("nested deeper than {} levels", max_depth);
  if (error == simdjson::MEMALLOC)
    return "too large to hold in memory";
  if (auto checked = check_json(bytes); !checked)
    return checked.error();
  return simdjson::error_message(error);
}

// Parses bytes and hands each member of the document to on_field; a document that is
// not an object is walked to its end and has no members.
template <class OnField> Status read_document(std::string_view bytes, OnField &&on_field) {
  // padded_string copies the bytes and adds the padding simdjson reads past the end. An allocation
  // failure is reported with the same words as MEMALLOC.
  const simdjson::padded_string padded(bytes);
  od::parser parser;
  // The walk counts depth itself; the parser's own limit only has to stay out of its way.
  if (parser.allocate(std::max<std::size_t>(padded.size(), 64), max_depth + 2) != simdjson::SUCCESS)
    return fail("too large to hold in memory");
  od::document document;
  // The document's own object counts as depth 1, which is why members arrive at 1 and an array
  // document is skipped from 1.
  auto walk = [&]() -> error_code {
    if (auto error = parser.iterate(padded).get(document))
      return error;
    od::json_type type;
    if (auto error = document.type().get(type))
      return error;
    if (type == od::json_type::object) {
      od::object object;
      if (auto error = document.get_object().get(object))
        return error;
      if (auto error = for_each_member(
              object, [&](std::string_view key, od::value value) { return on_field(key, value, std::size_t{1}); }))
        return error;
    } else if (type == od::json_type::array) {
      od::array array;
      if (auto error = document.get_array().get(array))
        return error;
      if (auto error = skip_array(array, 1))
        return error;
    } else {
      // A lone scalar: the whole text is that one value, checked by the full parser.
      return check_json(bytes) ? simdjson::SUCCESS : simdjson::TAPE_ERROR;
    }
    // Past the document's end there must be nothing but white space.
    return document.current_location().error() == simdjson::OUT_OF_BOUNDS ? simdjson::SUCCESS
                                                                          : simdjson::TRAILING_CONTENT;
  };
  if (auto error = walk())
    return fail(describe(bytes, error));
  return {};
}

// A count that may be absent: set only for a non-negative integer that fits 64 bits.
error_code read_optional_count(od::value value, std::size_t depth, std::optional<uint64_t> &count) {
  // Unlike read_count, a value that does not fit (-2, 1.5) leaves the count unset rather than 0,
  // though the number is still validated.
  uint64_t read = 0;
  count.reset();
  od::json_type type;
  if (auto error = value.type().get(type))
    return error;
  if (type != od::json_type::number)
    return skip(value, depth);
  if (value.get_uint64().get(read) == simdjson::SUCCESS) {
    count = read;
    return simdjson::SUCCESS;
  }
  return value.get_double().error();
}

// Any valid JSON number counts, for example 42 becomes 42.0. A non-number leaves it unset.
error_code read_optional_number(od::value value, std::size_t depth, std::optional<double> &number) {
  number.reset();
  od::json_type type;
  if (auto error = value.type().get(type))
    return error;
  if (type != od::json_type::number)
    return skip(value, depth);
  double read = 0;
  if (auto error = value.get_double().get(read))
    return error;
  number = read;
  return simdjson::SUCCESS;
}

// The JSON text of any value, for a message that is not a string.
error_code read_json_text(od::value value, std::size_t depth, std::string &text) {
  od::json_type type;
  if (auto error = value.type().get(type))
    return error;
  std::string_view raw;
  // raw_json returns a whole container's text without going through skip, so the depth limit is
  // checked here first.
  if (type == od::json_type::object || type == od::json_type::array) {
    if (depth + 1 > max_depth)
      return simdjson::DEPTH_ERROR;
    if (type == od::json_type::object) {
      od::object object;
      if (auto error = value.get_object().get(object))
        return error;
      if (auto error = object.raw_json().get(raw))
        return error;
    } else {
      od::array array;
      if (auto error = value.get_array().get(array))
        return error;
      if (auto error = array.raw_json().get(raw))
        return error;
    }
  } else {
    // For a scalar, the token text is taken first, then skip validates it.
    raw = value.raw_json_token();
    if (auto error = skip(value, depth))
      return error;
  }
  // The raw text can carry the white space that followed the value before the next comma or brace.
  // That is trimmed here, so 500 followed by spaces yields "500".
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
    raw.remove_suffix(1);
  text.assign(raw);
  return simdjson::SUCCESS;
}

// `error`: a string, or an object whose `message` is the text (else the object's JSON).
error_code read_error(od::value value, std::size_t depth, std::optional<std::string> &message) {
  od::json_type type;
  if (auto error = value.type().get(type))
    return error;
  if (type == od::json_type::null) {
    message.reset();
    return skip(value, depth);
  }
  std::string text;
  if (type == od::json_type::string) {
    if (auto error = read_text(value, depth, text))
      return error;
  } else if (type == od::json_type::object) {
    std::optional<std::string> inner;
    if (depth + 1 > max_depth)
      return simdjson::DEPTH_ERROR;
    od::object object;
    if (auto error = value.get_object().get(object))
      return error;
    if (auto error = for_each_member(object, [&](std::string_view key, od::value member) {
          if (key != "message")
            return skip(member, depth + 1);
          std::string m;
          od::json_type t;
          if (auto e = member.type().get(t))
            return e;
          auto e = t == od::json_type::string ? read_text(member, depth + 1, m) : read_json_text(member, depth + 1, m);
          inner = std::move(m);
          return e;
        }))
      return error;
    // inner holds the last `message` member seen, so a repeated key counts with its last value.
    text = inner ? std::move(*inner) : std::string("(no message)");
  } else {
    if (auto error = read_json_text(value, depth, text))
      return error;
  }
  message = std::move(text);
  return simdjson::SUCCESS;
}

// Removes control characters (C0, DEL, C1) and keeps the first `limit` characters;
// the bytes are valid UTF-8 (the parser checked them).
std::string clean_message(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size() && characters < limit;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view character = text.substr(i, length);
    i += length;
    if (lead < 0x20 || lead == 0x7F)
      continue;
    // C1 controls are the two-byte sequences that start with 0xC2 and have a second byte below
    // 0xA0.
    if (lead == 0xC2 && character.size() == 2 && static_cast<unsigned char>(character[1]) < 0xA0)
      continue; // U+0080..U+009F
    out.append(character);
    ++characters;
  }
  return out;
}

} // namespace

Expected<ChatChunk> read_ollama_chat_chunk(std::string_view bytes) {
  ChatChunk chunk;
  TRY_VOID(read_document(bytes, [&](std::string_view key, od::value value, std::size_t depth) {
    if (key == "message")
      return read_message(value, depth, chunk.text);
    // A `done` that is not a boolean counts as false, not as an error.
    if (key == "done") {
      od::json_type type;
      if (auto error = value.type().get(type))
        return error;
      if (type != od::json_type::boolean) {
        chunk.done = false;
        return skip(value, depth);
      }
      return value.get_bool().get(chunk.done);
    }
    if (key == "done_reason")
      return read_text(value, depth, chunk.done_reason);
    if (key == "prompt_eval_count")
      return read_optional_count(value, depth, chunk.prompt_tokens);
    if (key == "eval_count")
      return read_optional_count(value, depth, chunk.completion_tokens);
    if (key == "eval_duration")
      return read_optional_count(value, depth, chunk.eval_duration_ns);
    if (key == "error")
      return read_error(value, depth, chunk.error);
    return skip(value, depth);
  }));
  return chunk;
}

Expected<ChatChunk> read_openai_chat_chunk(std::string_view bytes) {
  ChatChunk chunk;
  TRY_VOID(read_document(bytes, [&](std::string_view key, od::value value, std::size_t depth) {
    // The counts are reset before reading, so "usage": null leaves both absent and only the last
    // `usage` object counts.
    if (key == "usage") {
      chunk.prompt_tokens.reset();
      chunk.completion_tokens.reset();
      return read_members(value, depth, [&](std::string_view k, od::value member, std::size_t at) {
        if (k == "prompt_tokens")
          return read_optional_count(member, at, chunk.prompt_tokens);
        if (k == "completion_tokens")
          return read_optional_count(member, at, chunk.completion_tokens);
        return skip(member, at);
      });
    }
    if (key == "timings") {
      return read_members(value, depth, [&](std::string_view k, od::value member, std::size_t at) {
        return k == "predicted_per_second" ? read_optional_number(member, at, chunk.tokens_per_second)
                                           : skip(member, at);
      });
    }
    if (key == "error")
      return read_error(value, depth, chunk.error);
    if (key == "choices") {
      // Cleared so a `choices` without a first delta, or an empty one, gives "".
      chunk.text.clear();
      return read_first_choice(value, depth, [&](std::string_view k, od::value member, std::size_t at) {
        if (k == "delta")
          return read_message(member, at, chunk.text);
        if (k == "finish_reason")
          return read_text(member, at, chunk.done_reason);
        return skip(member, at);
      });
    }
    return skip(value, depth);
  }));
  return chunk;
}

std::optional<std::string> read_server_message(std::string_view bytes) {
  std::optional<std::string> error_text, detail;
  // If the walk fails, nothing is returned, even when a field was read before the failure.
  auto read = read_document(bytes, [&](std::string_view key, od::value value, std::size_t depth) {
    if (key == "error")
      return read_error(value, depth, error_text);
    if (key == "detail") {
      od::json_type type;
      if (auto error = value.type().get(type))
        return error;
      std::string text;
      auto error = type == od::json_type::string ? read_text(value, depth, text) : read_json_text(value, depth, text);
      detail = std::move(text);
      return error;
    }
    return skip(value, depth);
  });
  if (!read)
    return std::nullopt;
  // `error` is preferred over `detail` whatever their order in the body.
  std::optional<std::string> &found = error_text ? error_text : detail;
  if (!found)
    return std::nullopt;
  std::string cleaned = clean_server_message(*found);
  // A message made only of control characters, such as "\n", cleans to "" and counts as none.
  if (cleaned.empty())
    return std::nullopt;
  return cleaned;
}

std::string clean_server_message(std::string_view text) { return clean_message(text, max_server_message); }

Expected<ChatReply> read_ollama_chat_reply(std::string_view bytes) {
  ChatReply reply;
  TRY_VOID(read_document(bytes, [&](std::string_view key, od::value value, std::size_t depth) {
    if (key == "prompt_eval_count")
      return read_count(value, depth, reply.prompt_tokens);
    if (key == "eval_count")
      return read_count(value, depth, reply.completion_tokens);
    if (key == "message")
      return read_message(value, depth, reply.text);
    return skip(value, depth);
  }));
  return reply;
}

Expected<ChatReply> read_openai_chat_reply(std::string_view bytes) {
  ChatReply reply;
  TRY_VOID(read_document(bytes, [&](std::string_view key, od::value value, std::size_t depth) {
    if (key == "usage") {
      // Reset so that only the last `usage` object counts, and a non-object `usage` leaves 0.
      reply.prompt_tokens = reply.completion_tokens = 0;
      return read_members(value, depth, [&](std::string_view k, od::value member, std::size_t at) {
        if (k == "prompt_tokens")
          return read_count(member, at, reply.prompt_tokens);
        if (k == "completion_tokens")
          return read_count(member, at, reply.completion_tokens);
        return skip(member, at);
      });
    }
    if (key == "choices") {
      reply.text.clear();
      return read_first_choice(value, depth, [&](std::string_view k, od::value member, std::size_t at) {
        return k == "message" ? read_message(member, at, reply.text) : skip(member, at);
      });
    }
    return skip(value, depth);
  }));
  return reply;
}

Expected<std::vector<std::string>> read_model_list(std::string_view bytes) {
  std::optional<std::vector<std::string>> names, ids;
  TRY_VOID(read_document(bytes, [&](std::string_view key, od::value value, std::size_t depth) {
    if (key == "models")
      return read_names(value, depth, "name", names);
    if (key == "data")
      return read_names(value, depth, "id", ids);
    return skip(value, depth);
  }));
  // `models` wins even when empty: {"models":[],"data":[{"id":"x"}]} gives no models.
  if (names)
    return std::move(*names);
  if (ids)
    return std::move(*ids);
  return std::vector<std::string>{};
}

} // namespace anvil::dispatch
