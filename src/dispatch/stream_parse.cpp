/*
 * Turns a streamed chat reply, fed in byte chunks split anywhere, into text deltas and a running
 * summary. feed cuts the bytes into lines and keeps an unfinished tail in line_ across calls.
 * read_line repairs the UTF-8, then either parses each line as one JSON chunk (Ollama dialect) or
 * gathers server-sent event data lines into event_ until a blank line hands them to read_event.
 * read_chunk adds a chunk's text to the caller's string and its counts to summary_. Every failure
 * goes through stop, which keeps the message in error_; once summary_.ended is set, further input
 * is dropped.
 */
#include "dispatch/stream_parse.h"

#include <fmt/format.h>

#include "dispatch/reply.h"
#include "lib/utf8.h"

namespace anvil::dispatch {
namespace {

// A server-sent event field line: the name, and the value without the one space that
// may follow the colon (the HTML standard's rule).
struct Field {
  std::string_view name;
  std::string_view value;
};

// A line with no colon is all name with an empty value, and only one space is dropped, so "data:
// x" yields the value " x".
Field split_field(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return {line, {}};
  std::string_view value = line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ')
    value.remove_prefix(1);
  return {line.substr(0, colon), value};
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

} // namespace

// The message is stored before failing, which is what makes every later feed and finish answer the
// same error.
Status ChatStreamParser::stop(std::string message) {
  error_ = message;
  return fail(std::move(message));
}

Expected<std::string> ChatStreamParser::feed(std::string_view bytes) {
  if (error_)
    return fail(*error_);
  std::string text;
  if (summary_.ended)
    return text;
  // Every byte fed counts toward max_stream_reply, whether or not it has completed a line yet.
  total_ += bytes.size();
  if (total_ > max_stream_reply) {
    TRY_VOID(stop("Local model reply too large"));
  }
  while (!bytes.empty() && !summary_.ended) {
    const auto newline = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, newline);
    // The held tail and this piece are measured together, so a line split over many calls is
    // bounded as a whole rather than piece by piece.
    if (line_.size() + piece.size() > max_stream_line)
      TRY_VOID(stop(fmt::format("Bad response from local model: a line longer than {} bytes", max_stream_line)));
    // There is no line end yet, so the piece waits in line_ for the next feed or for finish.
    if (newline == std::string_view::npos) {
      line_.append(piece);
      break;
    }
    bytes.remove_prefix(newline + 1);
    // With nothing held, the piece is read straight from the input without a copy. For example,
    // feeding `data: {"a"` holds it; a later feed of `:1}\n\n` appends to it and reads the whole
    // line, and the blank line then ends the event.
    if (line_.empty()) {
      TRY_VOID(read_line(piece, text));
    } else {
      line_.append(piece);
      // line_ is emptied before the read so the next line starts fresh; the clear() after the move
      // leaves it defined as empty.
      std::string line = std::move(line_);
      line_.clear();
      TRY_VOID(read_line(line, text));
    }
  }
  return text;
}

Expected<std::string> ChatStreamParser::finish() {
  if (error_)
    return fail(*error_);
  std::string text;
  if (summary_.ended)
    return text;
  if (!line_.empty()) {
    std::string line = std::move(line_);
    line_.clear();
    TRY_VOID(read_line(line, text));
  }
  // An event whose closing blank line never came, because the body ended, is still delivered.
  if (dialect_ == Dialect::OpenAi && has_event_)
    TRY_VOID(read_event(text));
  return text;
}

Status ChatStreamParser::read_line(std::string_view line, std::string &text) {
  // One trailing CR is dropped so that CRLF line ends read like LF.
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  // Ill-formed bytes become U+FFFD here, so no delta can carry them on.
  std::string repaired;
  if (!is_valid_utf8(line)) {
    repaired = utf8_lossy(line);
    line = repaired;
  }
  if (dialect_ == Dialect::Ollama)
    return is_blank(line) ? Status{} : read_chunk(line, text);

  // A blank line ends an event; a blank line with no data gathered does nothing.
  if (line.empty())
    return has_event_ ? read_event(text) : Status{};
  if (line.front() == ':')
    return {}; // a comment: servers send these to keep the connection alive
  const Field field = split_field(line);
  if (field.name == "data") {
    // Several data lines of one event are joined with a newline, as the event-stream format asks.
    if (has_event_)
      event_.push_back('\n');
    if (event_.size() + field.value.size() > max_stream_line)
      return stop(fmt::format("Bad response from local model: a line longer than {} bytes", max_stream_line));
    event_.append(field.value);
    has_event_ = true;
  } else if (field.name == "error") {
    // llama.cpp's server reports a failure mid-stream as its own field.
    auto message = read_server_message(fmt::format("{{\"error\":{}}}", field.value));
    // The field's value is wrapped as the value of an error key for read_server_message; when that
    // yields nothing, a fixed wording takes its place.
    return stop(fmt::format("Local model error: {}", message ? *message : "the stream reported an error"));
  }
  return {}; // event:, id:, retry: and unknown fields change nothing here
}

Status ChatStreamParser::read_event(std::string &text) {
  // The event's state is reset before its data is parsed, so the next event starts empty.
  std::string data = std::move(event_);
  event_.clear();
  has_event_ = false;
  // Only data that is exactly [DONE] ends the stream, and it carries no text.
  if (data == "[DONE]") {
    summary_.ended = true;
    return {};
  }
  return read_chunk(data, text);
}

Status ChatStreamParser::read_chunk(std::string_view json, std::string &text) {
  auto chunk = dialect_ == Dialect::Ollama ? read_ollama_chat_chunk(json) : read_openai_chat_chunk(json);
  if (!chunk)
    return stop(fmt::format("Bad response from local model: {}", chunk.error()));
  if (chunk->error) {
    return stop(fmt::format("Local model error: {}", clean_server_message(*chunk->error)));
  }
  // Only chunks with text count as deltas, and that count is the fallback completion count.
  if (!chunk->text.empty()) {
    ++summary_.deltas;
    text += chunk->text;
  }
  // A figure is overwritten only by a chunk that carries it, so a later chunk without usage keeps
  // the earlier values.
  if (chunk->prompt_tokens)
    summary_.prompt_tokens = chunk->prompt_tokens;
  if (chunk->completion_tokens)
    summary_.completion_tokens = chunk->completion_tokens;
  if (chunk->tokens_per_second)
    summary_.tokens_per_second = chunk->tokens_per_second;
  if (chunk->eval_duration_ns)
    eval_duration_ns_ = chunk->eval_duration_ns;
  if (!chunk->done_reason.empty())
    summary_.done_reason = std::move(chunk->done_reason);
  // A done chunk ends the stream. When both figures are known, the measured speed replaces any
  // server figure: 120 tokens over 2,000,000,000 ns gives 60 tokens per second.
  if (chunk->done) {
    summary_.ended = true;
    // Ollama's own speed: tokens generated over the time spent generating them.
    if (summary_.completion_tokens && eval_duration_ns_ && *eval_duration_ns_ > 0)
      summary_.tokens_per_second =
          static_cast<double>(*summary_.completion_tokens) * 1e9 / static_cast<double>(*eval_duration_ns_);
  }
  return {};
}

} // namespace anvil::dispatch
