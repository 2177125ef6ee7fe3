/*
 * Sends one streamed chat request to a local model server and returns the text, token counts and
 * timings. dispatch_local_stream checks the URL, registers the request id so StreamRegistry::stop
 * can abort it, and builds a client limited to this machine. It then starts a watcher thread that
 * shares a Watch with the body callback. Each body piece is fed to ChatStreamParser, added to the
 * reply, handed to DeltaBatcher and stamped as the latest data. The watcher flushes batches when
 * they fall due and aborts a silent stream. After the send, the watcher is joined, the batcher
 * flushed, and the result built from the parser's summary, with estimates where the server gave no
 * counts.
 */
#include "dispatch/stream.h"

#include <algorithm>
#include <condition_variable>
#include <limits>

#include <fmt/format.h>

#include "dispatch/stream_parse.h"
#include "egress/egress.h"
#include "lib/thread.h"

namespace anvil::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// An absent value becomes JSON null, so the key is always present.
Json optional_number(const std::optional<double> &value) { return value ? Json(*value) : Json(nullptr); }

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// About four characters a token: the usual rule of thumb for English text, good
// enough for a budget when the server does not count.
uint64_t estimate_prompt_tokens(std::string_view prompt) {
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes, then divides by four
  // rounding up. 10 characters give 3, and "" gives 0.
  uint64_t characters = 0;
  for (unsigned char c : prompt)
    characters += (c & 0xC0) != 0x80;
  return (characters + 3) / 4;
}

// What the reading thread and the helper thread share.
struct Watch {
  std::mutex mutex;
  std::condition_variable wake;
  // Set by JoinWatcher to end the watcher's loop.
  bool done = false;
  // Set before the watcher aborts, so the caller can tell silence apart from a stop through the
  // registry.
  bool silent = false;
  // Unset until the first body piece arrives, so no silence limit applies before the server's
  // first bytes.
  std::optional<Clock::time_point> last_data;
};

// The helper thread: passes held text on when its frame comes and ends a stream that
// has gone silent.
void watch_stream(Watch &watch, DeltaBatcher &batcher, http::Abort &abort, std::chrono::milliseconds silence) {
  // Sleeps until the earlier of the batcher's due time and the silence deadline, or until notified
  // when neither exists. For example, with a 30 s limit and data last seen at t, it aborts at t+30
  // s unless new data moves last_data. Batcher calls are made while holding watch.mutex, and
  // nothing here takes watch.mutex while holding the batcher's lock.
  std::unique_lock lock(watch.mutex);
  while (!watch.done) {
    std::optional<Clock::time_point> wake_at = batcher.due();
    if (watch.last_data) {
      const auto silent_at = *watch.last_data + silence;
      if (Clock::now() >= silent_at) {
        watch.silent = true;
        abort.abort();
        return;
      }
      wake_at = wake_at ? std::min(*wake_at, silent_at) : silent_at;
    }
    if (wake_at)
      watch.wake.wait_until(lock, *wake_at);
    else
      watch.wake.wait(lock);
    // Released around the flush so the body callback can stamp last_data while an event is
    // emitted.
    lock.unlock();
    batcher.flush_due();
    lock.lock();
  }
}

// 30000 ms gives "30", and 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds limit) { return fmt::format("{:g}", limit.count() / 1000.0); }

} // namespace

Json to_json(const StreamResult &r) {
  return Json{{"channel", r.reply.channel},
              {"model", r.reply.model},
              {"promptTokens", r.reply.prompt_tokens},
              {"completionTokens", r.reply.completion_tokens},
              {"totalTokens", r.reply.total_tokens},
              {"text", r.reply.text},
              {"stopped", r.stopped},
              {"estimated", r.estimated},
              {"doneReason", r.done_reason},
              {"ttftMs", optional_number(r.ttft_ms)},
              {"tokensPerSecond", optional_number(r.tokens_per_second)}};
}

StreamRegistry::Entry::~Entry() {
  // An Entry whose registry_ is null removes nothing.
  if (registry_ == nullptr)
    return;
  std::lock_guard lock(registry_->mutex_);
  // Erasing the id frees it for a later stream and makes stop() return false from then on.
  registry_->running_.erase(id_);
}

Expected<StreamRegistry::Entry> StreamRegistry::add(std::string id, std::shared_ptr<http::Abort> abort) {
  std::lock_guard lock(mutex_);
  // A duplicate id is refused rather than replacing the running one, so stop() always reaches the
  // stream that registered first.
  if (running_.contains(id))
    return fail(fmt::format("Stream {} is already running", id));
  running_.emplace(id, std::move(abort));
  return Entry(this, std::move(id));
}

bool StreamRegistry::stop(std::string_view id) {
  std::shared_ptr<http::Abort> abort;
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(id);
    if (it == running_.end())
      return false;
    // The shared_ptr copy keeps the Abort alive if the Entry is erased before abort() runs.
    // Calling abort() outside the lock keeps the registry free meanwhile.
    abort = it->second;
  }
  abort->abort();
  return true;
}

StreamRegistry &running_streams() {
  static StreamRegistry registry;
  return registry;
}

DeltaBatcher::DeltaBatcher(EventSink *sink, std::string request_id, Clock clock)
    : sink_(sink), request_id_(std::move(request_id)), clock_(std::move(clock)) {}

void DeltaBatcher::add(std::string_view text, uint64_t completion_tokens) {
  std::lock_guard lock(mutex_);
  held_.append(text);
  completion_tokens_ = completion_tokens;
  const auto now = clock_();
  // The first piece is emitted at once. Later ones collect in held_ until next_due_, when either
  // this call or the watcher's flush_due sends them as one event with the latest token count.
  if (!next_due_ || now >= *next_due_)
    emit_locked(now);
}

std::optional<std::chrono::steady_clock::time_point> DeltaBatcher::due() const {
  std::lock_guard lock(mutex_);
  // nullopt when nothing is held, so the watcher does not wake for an empty frame.
  if (held_.empty())
    return std::nullopt;
  return next_due_;
}

void DeltaBatcher::flush_due() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (!next_due_ || now >= *next_due_)
    emit_locked(now);
}

void DeltaBatcher::flush() {
  std::lock_guard lock(mutex_);
  emit_locked(clock_());
}

void DeltaBatcher::emit_locked(std::chrono::steady_clock::time_point now) {
  if (held_.empty())
    return;
  // Emitted under the lock, so a request's events leave in the order of their text.
  if (sink_ != nullptr)
    sink_->emit(delta_event,
                Json{{"requestId", request_id_}, {"text", held_}, {"completionTokens", completion_tokens_}});
  held_.clear();
  // The next frame is counted from the time of this emit.
  next_due_ = now + delta_frame;
}

Kinded<StreamResult> dispatch_local_stream(const StreamRequest &stream, EventSink *events, StreamRegistry &streams) {
  const auto start = Clock::now();
  const DispatchRequest &request = stream.request;
  const Dialect dialect = dialect_for(request.channel);
  const std::string url = chat_url(dialect, request.port);
  // A URL refused here, or a first hop refused by the client, is reported as
  // ErrorKind::PortBlocked.
  if (auto allowed = egress::check_url(url, request.custom_blocklist); !allowed)
    return fail(egress::blocked_message(allowed.error()), ErrorKind::PortBlocked);

  // One Abort is shared by the registry (stop), the watcher (silence) and the send options.
  auto abort = std::make_shared<http::Abort>();
  TRY(entry, streams.add(stream.request_id, abort));
  TRY(client, egress::guarded_client({.reach = egress::Reach::ThisMachine,
                                      .user_ports = request.custom_blocklist,
                                      .time_limit = stream.time_limit}));

  Json body = chat_body(dialect, request);
  body["stream"] = true;
  if (dialect == Dialect::OpenAi)
    body["stream_options"] = Json{{"include_usage", true}};

  DeltaBatcher batcher(events, stream.request_id);
  Watch watch;
  // The thread uses these locals by reference. JoinWatcher joins it before they go out of scope.
  TRY(watcher, start_thread("dispatch-watch", [&] { watch_stream(watch, batcher, *abort, stream.silence_limit); }));
  struct JoinWatcher {
    Watch &watch;
    std::thread &thread;
    ~JoinWatcher() {
      {
        // done is set under the lock before notifying, so the watcher cannot miss it between its
        // check and its wait.
        std::lock_guard lock(watch.mutex);
        watch.done = true;
      }
      watch.wake.notify_all();
      thread.join();
    }
  };

  StreamResult result;
  result.reply.channel = request.channel;
  result.reply.model = request.model;
  std::optional<ChatStreamParser> parser;
  std::optional<Clock::time_point> first_text, last_text;
  std::optional<std::string> parse_error;
  std::expected<http::Response, http::Failure> response;
  {
    JoinWatcher join{watch, watcher};
    for (int attempt = 0;; ++attempt) {
      // A fresh parser on each attempt.
      parser.emplace(dialect);
      http::StreamOptions options;
      options.abort = abort;
      options.on_body = [&](std::string_view bytes) {
        const auto now = Clock::now();
        auto text = parser->feed(bytes);
        if (!text) {
          parse_error = text.error();
          // Returning false stops reading the body.
          return false;
        }
        if (!text->empty()) {
          if (!first_text)
            first_text = now;
          last_text = now;
          result.reply.text += *text;
          batcher.add(*text, parser->completion_tokens());
        }
        {
          std::lock_guard lock(watch.mutex);
          watch.last_data = now;
        }
        watch.wake.notify_all();
        return true;
      };
      response =
          client.send(http::Request{http::Method::Post, url, {{"Content-Type", "application/json"}}, body.dump()},
                      std::move(options));
      // Some servers refuse the usage option outright: ask once more without it.
      if (response && response->status == 400 && dialect == Dialect::OpenAi && attempt == 0 && !abort->aborted()) {
        body.erase("stream_options");
        continue;
      }
      break;
    }
  }
  // Run after the watcher is joined, so text still held is always sent.
  batcher.flush();

  // Checked before `stopped`, because the watcher's abort also marks the Abort as aborted.
  if (watch.silent)
    return fail(fmt::format("Local model went silent for {} s", seconds_text(stream.silence_limit)));
  // After a stop, errors are ignored and the partial text is returned.
  result.stopped = abort->aborted();
  if (!result.stopped) {
    if (parse_error)
      return fail(*parse_error);
    if (!response) {
      const http::Failure &failure = response.error();
      // hop 0 is the URL asked for. A refused redirect is reported as unreachable, not as
      // PortBlocked.
      if (failure.kind == http::Failure::Kind::Refused && failure.hop == 0)
        return fail(failure.message, ErrorKind::PortBlocked);
      return fail(fmt::format("Local model unreachable on port {}: {}", request.port, failure.message));
    }
    if (response->status < 200 || response->status > 299)
      return fail(status_message(response->status, response->body));
    // Text the parser still held at the end of the body.
    TRY(rest, parser->finish());
    if (!rest.empty()) {
      last_text = Clock::now();
      if (!first_text)
        first_text = last_text;
      result.reply.text += rest;
      batcher.add(rest, parser->completion_tokens());
      batcher.flush();
    }
  }

  const StreamSummary &summary = parser->summary();
  result.done_reason = summary.done_reason;
  result.estimated = !summary.completion_tokens || !summary.prompt_tokens;
  // Without a server count, completion tokens fall back to the number of deltas seen.
  result.reply.completion_tokens = summary.completion_tokens.value_or(summary.deltas);
  result.reply.prompt_tokens = summary.prompt_tokens ? *summary.prompt_tokens : estimate_prompt_tokens(request.prompt);
  const uint64_t sum = result.reply.prompt_tokens + result.reply.completion_tokens;
  // prompt 2^64-1 plus completion 1 wraps to 0, which is less than prompt, so the total becomes
  // the maximum value.
  result.reply.total_tokens =
      sum < result.reply.prompt_tokens ? std::numeric_limits<uint64_t>::max() : sum; // saturates
  if (first_text)
    result.ttft_ms = ms_between(start, *first_text);
  if (summary.tokens_per_second) {
    result.tokens_per_second = summary.tokens_per_second;
  } else if (summary.deltas >= 2 && last_text > first_text) {
    // Deltas arrive one gap apart, so n of them span n - 1 gaps.
    const double spans = static_cast<double>(summary.deltas - 1) / static_cast<double>(summary.deltas);
    result.tokens_per_second =
        static_cast<double>(result.reply.completion_tokens) * spans / (ms_between(*first_text, *last_text) / 1000.0);
  }
  return result;
}

} // namespace anvil::dispatch
