// Readers of streamed chat replies, one per wire shape, fed the body's bytes as they
// arrive (split anywhere, a character or a line included):
//
// - Ollama's /api/chat: one JSON object a line; the last has `done` true with the
//   counts, `done_reason` and `eval_duration`.
// - OpenAI-compatible servers (also text-generation-webui's and vLLM's variants):
//   server-sent events whose `data:` lines carry chunks and end with `data: [DONE]`;
//   usage arrives on a last chunk with or without choices, or never.
//
// Everything is bounded while reading: a line over max_stream_line, a body over
// max_stream_reply, a chunk that is not JSON, or an error the server reports in the
// stream ends it with the message the command answers. Deltas are always valid UTF-8:
// a line holding ill-formed bytes has them replaced by U+FFFD before it is read.
//
// Thread safety: one parser per stream, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/dispatch.h"
#include "lib/result.h"

namespace anvil::dispatch {

inline constexpr std::size_t max_stream_line = std::size_t{1} << 20;
inline constexpr std::size_t max_stream_reply = std::size_t{4} << 20;

// What the stream told about itself so far.
struct StreamSummary {
  std::optional<uint64_t> prompt_tokens;     // the server's, when it gave them
  std::optional<uint64_t> completion_tokens; // likewise
  std::optional<double> tokens_per_second;   // the server's own figure
  std::string done_reason;                   // "" when none was given
  uint64_t deltas = 0;                       // chunks that carried text
  bool ended = false;                        // the stream said it was complete
};

class ChatStreamParser {
public:
  explicit ChatStreamParser(Dialect dialect) : dialect_(dialect) {}

  // The text the bytes completed ("" when none), or the message that ends the stream:
  // "Bad response from local model: {}", "Local model reply too large" or
  // "Local model error: {}" (the server's own words). After an error, every call
  // answers the same error; after the stream's own end, further bytes are ignored.
  Expected<std::string> feed(std::string_view bytes);

  // The body is complete: a last line without its line end is read too.
  Expected<std::string> finish();

  const StreamSummary &summary() const { return summary_; }

  // The completion count so far: the server's, else one per delta.
  uint64_t completion_tokens() const { return summary_.completion_tokens.value_or(summary_.deltas); }

private:
  Status read_line(std::string_view line, std::string &text);
  Status read_event(std::string &text);
  Status read_chunk(std::string_view json, std::string &text);
  Status stop(std::string message);

  Dialect dialect_;
  StreamSummary summary_;
  std::string line_;  // an unfinished line
  std::string event_; // the data lines of an unfinished event (server-sent events)
  bool has_event_ = false;
  std::size_t total_ = 0;
  std::optional<uint64_t> eval_duration_ns_;
  std::optional<std::string> error_;
};

} // namespace anvil::dispatch
