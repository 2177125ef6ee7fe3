// Device sessions and the start handshake shared by the CW decoder, the SDR receiver
// and talkback.
//
// A feature's state is one lock around an optional session. Starting locks it for the
// whole handshake: check that nothing runs, check the feature's arguments, start one
// worker thread, and wait (bounded) for the worker to report that its devices are
// open. Only a reported success stores a session; stopping takes it out, sets its stop
// flag and joins the worker.
//
// Thread safety: the state object may be used from any thread.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "audio/capture.h"
#include "audio/guarded.h"
#include "lib/result.h"

namespace anvil::audio {

// What every session holds; features derive their own records from it.
struct SessionBase {
  StopFlag stop;
  std::thread worker;

  SessionBase() = default;
  SessionBase(SessionBase &&) = default;
  SessionBase &operator=(SessionBase &&other) {
    finish();
    stop = std::move(other.stop);
    worker = std::move(other.worker);
    return *this;
  }
  ~SessionBase() { finish(); }

  // Asks the worker to end and waits for it. A record without a worker (moved from,
  // or already finished) leaves the shared flag alone.
  void finish() {
    if (!worker.joinable())
      return;
    stop.set();
    if (worker.get_id() != std::this_thread::get_id())
      worker.join();
    else
      worker.detach();
  }
};

template <class Session> using DeviceState = Guarded<std::optional<Session>>;

enum class OnTimeout { AbandonWorker, WaitForWorker };

struct Handshake {
  const char *unavailable;     // the state lock is poisoned
  const char *already_running; // a session is stored
  std::chrono::milliseconds limit;
  const char *timed_out; // no report within the limit, or the worker ended silently
  OnTimeout on_timeout;
};

inline constexpr Handshake kCwHandshake{"CW state unavailable", "Already listening", std::chrono::seconds(5),
                                        "Microphone did not start in time", OnTimeout::AbandonWorker};
inline constexpr Handshake kSdrHandshake{"SDR state unavailable", "Already listening", std::chrono::seconds(5),
                                         "SDR did not respond in time.", OnTimeout::AbandonWorker};
inline constexpr Handshake kTalkbackHandshake{"Talkback state unavailable", "Already recording",
                                              std::chrono::seconds(3), "Microphone did not respond in time.",
                                              OnTimeout::WaitForWorker};

// The sending end of the one-shot report a worker makes once its devices are open.
// Dropping it unsent counts as "ended without reporting".
class StartReport {
public:
  explicit StartReport(std::promise<Status> promise) : promise_(std::move(promise)) {}
  StartReport(StartReport &&) = default;
  StartReport &operator=(StartReport &&) = default;

  void success() { send({}); }
  void error(std::string text) { send(fail(std::move(text))); }

private:
  void send(Status status) {
    if (sent_)
      return;
    sent_ = true;
    try {
      promise_.set_value(std::move(status));
    } catch (const std::future_error &) {
    }
  }
  std::promise<Status> promise_;
  bool sent_ = false;
};

// Runs the start handshake.
//   check():  Status, the feature's argument checks (under the lock, before any thread)
//   launch(StopFlag, StartReport): Session, builds the session record and starts its
//            worker thread (stored in session.worker), handing it the report
template <class Session, class Check, class Launch>
Status start_session(DeviceState<Session> &state, const Handshake &h, Check check, Launch launch) {
  std::optional<Status> outcome;
  bool ran = state.with([&](std::optional<Session> &slot) {
    if (slot) {
      outcome = fail(h.already_running);
      return;
    }
    if (auto ok = check(); !ok) {
      outcome = ok;
      return;
    }
    StopFlag stop;
    std::promise<Status> promise;
    auto report = promise.get_future();
    Session session;
    try {
      session = launch(stop, StartReport(std::move(promise)));
    } catch (const std::system_error &e) {
      outcome = fail(fmt::format("Could not start worker thread: {}", e.what()));
      return;
    }
    session.stop = stop;
    if (report.wait_for(h.limit) != std::future_status::ready) {
      stop.set();
      if (h.on_timeout == OnTimeout::AbandonWorker)
        session.worker.detach(); // it ends by itself once it sees the flag
      else
        session.worker.join();
      outcome = fail(h.timed_out);
      return;
    }
    Status reported = fail(h.timed_out);
    try {
      reported = report.get();
    } catch (const std::future_error &) {
      // The worker ended without reporting.
    }
    if (!reported) {
      session.finish();
      outcome = reported;
      return;
    }
    slot = std::move(session);
    outcome = Status{};
  });
  if (!ran)
    return fail(h.unavailable);
  return *outcome;
}

// Takes the session out, sets its stop flag and waits for its worker. No session is not
// an error.
template <class Session> Status stop_session(DeviceState<Session> &state, const Handshake &h) {
  bool ran = state.with([](std::optional<Session> &slot) {
    if (!slot)
      return;
    Session session = std::move(*slot);
    slot.reset();
    session.finish();
  });
  if (!ran)
    return fail(h.unavailable);
  return {};
}

// Runs fn(Session&) on the running session: "Not listening" style text when none runs.
template <class Session, class Fn>
Status with_session(DeviceState<Session> &state, const Handshake &h, const char *not_running, Fn fn) {
  std::optional<Status> outcome;
  bool ran = state.with([&](std::optional<Session> &slot) {
    if (!slot) {
      outcome = fail(not_running);
      return;
    }
    outcome = fn(*slot);
  });
  if (!ran)
    return fail(h.unavailable);
  return *outcome;
}

} // namespace anvil::audio
