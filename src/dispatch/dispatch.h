// Requests to local model runtimes: one prompt to one channel's runtime
// (dispatch_local_request) and the Ollama model unload (unload_local_model).
//
// Two wire dialects, chosen by the channel name alone: exactly "ollama" speaks
// Ollama's /api/chat; every other channel speaks the OpenAI-compatible
// /v1/chat/completions. Nothing is kept between calls.
//
// Thread safety: every call builds its own client; calls may run concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/failure.h"
#include "lib/json.h"
#include "lib/result.h"

namespace anvil::dispatch {

enum class Dialect { Ollama, OpenAi };

inline constexpr uint32_t token_budget_cap = 500;
inline constexpr uint32_t token_budget_default = 200;

struct DispatchRequest {
  std::string channel;
  uint16_t port = 0;
  std::string model;
  std::string prompt;
  std::optional<uint32_t> max_tokens;
  std::vector<uint16_t> custom_blocklist;
  std::optional<float> temperature;
  std::optional<float> top_p;
};

struct DispatchResult {
  std::string channel;
  std::string model;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  std::string text;
};

// The answer record, keys in order: channel, model, promptTokens, completionTokens,
// totalTokens, text.
Json to_json(const DispatchResult &result);

Dialect dialect_for(std::string_view channel);
std::string chat_url(Dialect dialect, uint16_t port);
std::string unload_url(uint16_t port);

// The request body of the dialect, with the derived settings: budget min(maxTokens,
// 500) or 200; temperature clamped to 0..2 and top-p to 0..1, sent only when given.
Json chat_body(Dialect dialect, const DispatchRequest &request);

// Reads counts (non-negative JSON integers only, else 0) and text (JSON strings only,
// else "") from a parsed reply; missing fields are not an error. Requests read the
// reply's bytes with reply.h instead; this form over a whole document is the
// reference those readers are held to in the tests and the fuzz targets.
DispatchResult read_reply(Dialect dialect, const Json &reply, std::string channel, std::string model);

// "Local model error: {status}", followed by " — {message}" when the reply's body
// carries the server's own message (see read_server_message).
std::string status_message(long status, std::string_view body);

// Failures: "Blocked by Port Director: {}", "Local model unreachable on port {}: {}",
// "Local model error: {}" (status_message), "Bad response from local model: {}", or the client's
// build error. A refusal of the URL asked for carries ErrorKind::PortBlocked.
Kinded<DispatchResult> dispatch_local_request(const DispatchRequest &request);

// False without any traffic unless channel is exactly "ollama". Failures:
// "Blocked by Port Director: {}", "Could not reach Ollama on port {}: {}",
// "Ollama refused the unload: {}", or the client's build error; kinds as above.
Kinded<bool> unload_local_model(std::string_view channel, uint16_t port, std::string_view model);

} // namespace anvil::dispatch
