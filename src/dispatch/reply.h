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
#include <optional>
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

// One piece of a streamed chat reply: one NDJSON line (Ollama) or the JSON of one SSE
// `data:` line (OpenAI-compatible servers). Counts are absent unless the chunk carries
// them as non-negative integers.
struct ChatChunk {
  std::string text; // this chunk's delta, "" when none
  std::optional<uint64_t> prompt_tokens;
  std::optional<uint64_t> completion_tokens;
  std::optional<uint64_t> eval_duration_ns; // Ollama: time spent generating
  std::optional<double> tokens_per_second;  // a server's own figure (llama.cpp's timings)
  std::string done_reason;                  // Ollama's done_reason or a choice's finish_reason
  bool done = false;                        // Ollama's last object
  std::optional<std::string> error;         // the server reported an error in the stream
  bool operator==(const ChatChunk &) const = default;
};

// Ollama's /api/chat with stream true: `message`.`content`, `done`, `done_reason`,
// `prompt_eval_count`, `eval_count`, `eval_duration`, `error`.
Expected<ChatChunk> read_ollama_chat_chunk(std::string_view bytes);

// A chat.completion.chunk (or text-generation-webui's chat.completions.chunk):
// `choices`[0].`delta`.`content` and `finish_reason`, `usage` (null when absent, as vLLM
// sends it), `timings`.`predicted_per_second`, `error`.
Expected<ChatChunk> read_openai_chat_chunk(std::string_view bytes);

// The server's own words in an error reply: `error` as a string, `error`.`message`, or
// `detail` (a string, else its JSON text); control characters removed, cut to
// max_server_message characters. nullopt when the body holds none of them.
inline constexpr std::size_t max_server_message = 300;
std::optional<std::string> read_server_message(std::string_view bytes);

// A server's message made fit to show: control characters removed, cut to
// max_server_message characters. The text must be valid UTF-8.
std::string clean_server_message(std::string_view text);

// A model list, Ollama's /api/tags or OpenAI-compatible /v1/models: the `name`s of a
// `models` array, else the `id`s of a `data` array, else none; elements whose name
// (or id) is missing or not a string are skipped. A reply that is not an object has
// no models.
Expected<std::vector<std::string>> read_model_list(std::string_view bytes);

} // namespace anvil::dispatch
