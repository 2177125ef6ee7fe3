/*
 * Builds chat requests in Ollama's dialect or the OpenAI-compatible one, sends them through a
 * guarded client whose reach is this machine, and reads the replies. dispatch_local_request sets a
 * deadline, checks the URL against the request's blocklist, posts the body and checks the status.
 * It parses the reply with the reply.h readers and then checks the deadline. read_reply reads the
 * same fields from an already parsed Json document. unload_local_model posts a keep_alive of 0 to
 * Ollama's generate endpoint.
 */
#include "dispatch/dispatch.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "dispatch/reply.h"
#include "egress/egress.h"
#include "egress/guarded_client.h"
#include "http/client.h"

namespace anvil::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// A 32-bit float written as the double with the same shortest decimal form, so 0.7f
// goes out as 0.7 rather than 0.699999988079071.
double widen(float value) { return std::stod(fmt::format("{}", value)); }

// Only a non-negative JSON integer counts. A missing key, a non-object, a negative integer such as
// -3, or a value of any other type gives 0.
uint64_t count_at(const Json &object, const char *key) {
  if (!object.is_object())
    return 0;
  auto it = object.find(key);
  if (it == object.end())
    return 0;
  if (it->is_number_unsigned())
    return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

// Returns null for a non-object or a missing key. Otherwise it returns a pointer into the object,
// valid only while that object lives.
const Json *member(const Json &object, const char *key) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Gives "" when there is no message, when content is missing, or when content is not a string.
std::string text_at(const Json *message) {
  if (message == nullptr)
    return "";
  const Json *content = member(*message, "content");
  return content != nullptr && content->is_string() ? content->get<std::string>() : "";
}

// Sums are capped at the maximum instead of wrapping. For example, max−1 plus 5 gives max, not 3.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

http::Request json_post(std::string url, const Json &body) {
  return http::Request{http::Method::Post, std::move(url), {{"Content-Type", "application/json"}}, body.dump()};
}

// A refusal of the URL asked for is the Port Director's own answer; anything else,
// a refused redirect included, is a request that could not be completed.
Failure describe_failure(const http::Failure &failure, std::string_view unreachable_format, uint16_t port) {
  // A refusal at hop 0 carries PortBlocked. Otherwise the format gets the port and the failure's
  // message, for example "Local model unreachable on port 8000: …".
  if (failure.kind == http::Failure::Kind::Refused && failure.hop == 0)
    return Failure(failure.message, ErrorKind::PortBlocked);
  return fmt::format(fmt::runtime(unreachable_format), port, failure.message);
}

} // namespace

Json to_json(const DispatchResult &r) {
  return Json{{"channel", r.channel},
              {"model", r.model},
              {"promptTokens", r.prompt_tokens},
              {"completionTokens", r.completion_tokens},
              {"totalTokens", r.total_tokens},
              {"text", r.text}};
}

// For example, status 500 with a server message "x" gives "Local model error: 500 — x". Without a
// readable message it gives "Local model error: 500".
std::string status_message(long status, std::string_view body) {
  if (auto message = read_server_message(body))
    return fmt::format("Local model error: {} — {}", status, *message);
  return fmt::format("Local model error: {}", status);
}

// The match is exact and case-sensitive, so "Ollama" speaks the OpenAI dialect.
Dialect dialect_for(std::string_view channel) { return channel == "ollama" ? Dialect::Ollama : Dialect::OpenAi; }

std::string chat_url(Dialect dialect, uint16_t port) {
  return dialect == Dialect::Ollama ? fmt::format("http://localhost:{}/api/chat", port)
                                    : fmt::format("http://localhost:{}/v1/chat/completions", port);
}

std::string unload_url(uint16_t port) { return fmt::format("http://localhost:{}/api/generate", port); }

Json chat_body(Dialect dialect, const DispatchRequest &request) {
  // Examples: maxTokens 800 gives 500, 300 gives 300, an absent value gives 200, and 0 stays 0.
  const uint32_t budget = request.max_tokens ? std::min(*request.max_tokens, token_budget_cap) : token_budget_default;
  std::optional<double> temperature, top_p;
  // Values are clamped before widening. For example, a temperature of 3.0 is sent as 2 and 0.7f is
  // sent as 0.7.
  if (request.temperature)
    temperature = widen(std::clamp(*request.temperature, 0.0f, 2.0f));
  if (request.top_p)
    top_p = widen(std::clamp(*request.top_p, 0.0f, 1.0f));
  const Json messages = Json::array({Json{{"role", "user"}, {"content", request.prompt}}});

  Json body = Json::object();
  body["model"] = request.model;
  // Ollama takes its budget as options.num_predict, its sampling settings inside options, and
  // stream set to false. The OpenAI form puts max_tokens and the settings at the top level.
  if (dialect == Dialect::Ollama) {
    body["messages"] = messages;
    body["stream"] = false;
    Json options = Json{{"num_predict", budget}};
    if (temperature)
      options["temperature"] = *temperature;
    if (top_p)
      options["top_p"] = *top_p;
    body["options"] = std::move(options);
  } else {
    body["max_tokens"] = budget;
    body["messages"] = messages;
    if (temperature)
      body["temperature"] = *temperature;
    if (top_p)
      body["top_p"] = *top_p;
  }
  return body;
}

DispatchResult read_reply(Dialect dialect, const Json &reply, std::string channel, std::string model) {
  DispatchResult result{std::move(channel), std::move(model)};
  // Ollama's counts sit at the top level. The OpenAI counts sit under usage, and a missing usage
  // leaves both counts at 0.
  if (dialect == Dialect::Ollama) {
    result.prompt_tokens = count_at(reply, "prompt_eval_count");
    result.completion_tokens = count_at(reply, "eval_count");
    result.text = text_at(member(reply, "message"));
  } else {
    if (const Json *usage = member(reply, "usage")) {
      result.prompt_tokens = count_at(*usage, "prompt_tokens");
      result.completion_tokens = count_at(*usage, "completion_tokens");
    }
    const Json *choices = member(reply, "choices");
    // Only the first choice's message is read. An empty or non-array choices leaves the text "".
    if (choices != nullptr && choices->is_array() && !choices->empty())
      result.text = text_at(member(choices->front(), "message"));
  }
  result.total_tokens = saturating_add(result.prompt_tokens, result.completion_tokens);
  return result;
}

Kinded<DispatchResult> dispatch_local_request(const DispatchRequest &request) {
  // The deadline is taken before any work, so the later check covers the URL check, the client
  // build, the send and the parse.
  const auto deadline = Clock::now() + egress::default_time_limit;
  const Dialect dialect = dialect_for(request.channel);
  const std::string url = chat_url(dialect, request.port);
  // A URL refused by the request's own blocklist fails with PortBlocked before a client is built.
  if (auto allowed = egress::check_url(url, request.custom_blocklist); !allowed)
    return fail(egress::blocked_message(allowed.error()), ErrorKind::PortBlocked);
  // The same blocklist goes to the client, so connections and redirects are also checked against
  // it.
  TRY(client, egress::guarded_client({.reach = egress::Reach::ThisMachine, .user_ports = request.custom_blocklist}));

  auto response = client.send(json_post(url, chat_body(dialect, request)));
  if (!response)
    return std::unexpected(describe_failure(response.error(), "Local model unreachable on port {}: {}", request.port));
  if (response->status < 200 || response->status > 299)
    return fail(status_message(response->status, response->body));

  // The reader is chosen by dialect. A reply it cannot read fails with "Bad response from local
  // model".
  auto reply =
      dialect == Dialect::Ollama ? read_ollama_chat_reply(response->body) : read_openai_chat_reply(response->body);
  response->body = std::string(); // the reply's text is copied out; the rest goes now
  if (!reply)
    return fail(fmt::format("Bad response from local model: {}", reply.error()));
  // The time limit is for the whole call: a reading that ends past it (the reader is
  // linear, so only a reply that arrived at the very end can) answers as a time-out.
  if (Clock::now() > deadline)
    return fail(fmt::format("Local model unreachable on port {}: Operation timed out after {} milliseconds",
                            request.port, egress::default_time_limit.count()));
  // The total is summed with saturation, as in read_reply.
  DispatchResult result{request.channel, request.model, reply->prompt_tokens, reply->completion_tokens};
  result.total_tokens = saturating_add(result.prompt_tokens, result.completion_tokens);
  result.text = std::move(reply->text);
  return result;
}

Kinded<bool> unload_local_model(std::string_view channel, uint16_t port, std::string_view model) {
  if (channel != "ollama")
    return false;
  const std::string url = unload_url(port);
  // Only the built-in list applies here; no user ports are passed.
  if (auto allowed = egress::check_url(url, {}); !allowed)
    return fail(egress::blocked_message(allowed.error()), ErrorKind::PortBlocked);
  TRY(client, egress::guarded_client({.reach = egress::Reach::ThisMachine}));

  // The model is sent with keep_alive 0, which asks Ollama to release the model now.
  auto response = client.send(json_post(url, Json{{"model", model}, {"keep_alive", 0}}));
  if (!response)
    return std::unexpected(describe_failure(response.error(), "Could not reach Ollama on port {}: {}", port));
  // Any 2xx status counts as an accepted unload.
  if (response->status < 200 || response->status > 299)
    return fail(fmt::format("Ollama refused the unload: {}", response->status));
  return true;
}

} // namespace anvil::dispatch
