// Streamed replies from local model runtimes (dispatch_local_stream, dispatch_stop).
//
// A stream sends the same request as dispatch_local_request with streaming asked for,
// through the same Port Director checks, token cap and total time limit, and answers
// one record when it has ended. While it runs, its text goes to the page as
// `dispatch-delta` events {requestId, text, completionTokens}, at most one per request
// per frame (delta_frame); what is held back goes with the next event, and the last
// piece goes before the command answers. A stream that sends nothing for the silence
// limit is ended. dispatch_stop closes a running stream's connection at once; the
// stream then answers with what it had, marked stopped.
//
// Thread safety: streams run concurrently, each on its caller's thread plus one helper
// thread that flushes held text and watches for silence; StreamRegistry and
// DeltaBatcher may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/dispatch.h"
#include "egress/guarded_client.h"
#include "http/client.h"
#include "lib/events.h"
#include "lib/failure.h"
#include "lib/json.h"
#include "lib/result.h"

namespace anvil::dispatch {

inline constexpr std::string_view delta_event = "dispatch-delta";
// One page frame: six fast streams then cost the bridge at most six events a frame.
inline constexpr std::chrono::milliseconds delta_frame{16};
inline constexpr std::chrono::milliseconds default_silence_limit{30'000};
inline constexpr std::size_t max_request_id = 64;

struct StreamRequest {
  DispatchRequest request;
  std::string request_id;
  // No body byte for this long ends the stream. The wait for the first byte (a model
  // loading) is bounded by the total time limit alone.
  std::chrono::milliseconds silence_limit = default_silence_limit;
  std::chrono::milliseconds time_limit = egress::default_time_limit;
};

struct StreamResult {
  DispatchResult reply;
  bool stopped = false;
  bool estimated = false; // counts estimated because the server gave none
  std::string done_reason;
  std::optional<double> ttft_ms;           // from the call's start to the first text
  std::optional<double> tokens_per_second; // the server's own figure, else measured
};

// Keys in order: channel, model, promptTokens, completionTokens, totalTokens, text,
// stopped, estimated, doneReason, ttftMs, tokensPerSecond (null when unknown).
Json to_json(const StreamResult &result);

// The streams running now, by request id, each with the handle that ends it.
class StreamRegistry {
public:
  // Holds an id while its stream runs; leaving the scope frees it.
  class Entry {
  public:
    Entry(StreamRegistry *registry, std::string id) : registry_(registry), id_(std::move(id)) {}
    Entry(Entry &&other) noexcept : registry_(std::exchange(other.registry_, nullptr)), id_(std::move(other.id_)) {}
    Entry &operator=(Entry &&) = delete;
    Entry(const Entry &) = delete;
    ~Entry();

  private:
    StreamRegistry *registry_;
    std::string id_;
  };

  // Fails with "Stream {id} is already running".
  Expected<Entry> add(std::string id, std::shared_ptr<http::Abort> abort);
  // True when a stream with that id was running (it is being ended).
  bool stop(std::string_view id);

private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<http::Abort>, std::less<>> running_;
};

// The process's running streams, shared by the two commands.
StreamRegistry &running_streams();

// Coalesces one request's deltas into at most one event per frame. A delta is passed
// on at once when a frame has passed since the last event, else held (with any held
// before it) until due() or a later add.
class DeltaBatcher {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  DeltaBatcher(EventSink *sink, std::string request_id, Clock clock = std::chrono::steady_clock::now);

  void add(std::string_view text, uint64_t completion_tokens);
  // When held text may go; nullopt when nothing is held.
  std::optional<std::chrono::steady_clock::time_point> due() const;
  // Passes held text on if its time has come.
  void flush_due();
  // Passes held text on now (the stream's end).
  void flush();

private:
  void emit_locked(std::chrono::steady_clock::time_point now);

  EventSink *sink_;
  std::string request_id_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::string held_;
  uint64_t completion_tokens_ = 0;
  std::optional<std::chrono::steady_clock::time_point> next_due_;
};

// Failures: those of dispatch_local_request, with the server's own message after a
// non-2xx status, plus "Local model went silent for {} s", "Local model reply too
// large", "Bad response from local model: {}" and "Stream {} is already running".
// A 400 to an OpenAI-compatible request is tried once more without asking for usage,
// whose counts are then estimated.
Kinded<StreamResult> dispatch_local_stream(const StreamRequest &request, EventSink *events,
                                           StreamRegistry &streams = running_streams());

} // namespace anvil::dispatch
