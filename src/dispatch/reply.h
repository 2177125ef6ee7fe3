// Readers of what a local model server answers, one per wire shape. Each reads only
// the fields this program uses, straight from the bytes in one pass, without
// building the document: time is linear in the reply's size and memory a small
// multiple of it, whatever its shape (many keys, long arrays, deep nesting within
// the limit). Outside the fields read, the reply is walked to its end, so text that
// is not one JSON document is still refused.
//
// A field that is missing or of another type counts as absent; a key given twice
// counts with its last value. A count is taken only when it is a non-negative JSON
// integer that fits 64 bits, a text only when it is a JSON string.
//
// Errors (the caller puts them after its own words): the JSON parser's message, the
// same as parse_json gives for the same text ("[json.exception.parse_error.101] ...",
// "nested deeper than 128 levels"), short and valid UTF-8.
//
// Thread safety: pure functions; callable from any thread at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace anvil::dispatch {

struct ChatReply {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  std::string text;
  bool operator==(const ChatReply &) const = default;
};

// Ollama's /api/chat: `prompt_eval_count`, `eval_count`, `message`.`content`.
Expected<ChatReply> read_ollama_chat_reply(std::string_view bytes);

// OpenAI-compatible /v1/chat/completions: `usage`.`prompt_tokens`,
// `usage`.`completion_tokens`, `choices`[0].`message`.`content`.
Expected<ChatReply> read_openai_chat_reply(std::string_view bytes);

// A model list, Ollama's /api/tags or OpenAI-compatible /v1/models: the `name`s of a
// `models` array, else the `id`s of a `data` array, else none; elements whose name
// (or id) is missing or not a string are skipped. A reply that is not an object has
// no models.
Expected<std::vector<std::string>> read_model_list(std::string_view bytes);

} // namespace anvil::dispatch
