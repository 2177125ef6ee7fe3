// The session tools every device feature (CW, SDR, talkback) is built from: the
// feature's state, the start handshake and the stop. The features bring their own
// texts (a Handshake) and their own session records.
//
// A feature's state is one lock around an optional session. The lock is held only to
// look at or change the slot, never while a worker is awaited:
//   start  marks the slot as starting (refusing a second start), starts one worker
//          thread, waits (bounded) for the worker to report that its devices are open,
//          and only then stores the session;
//   stop   cancels a start that is still waiting (that start answers at once with the
//          feature's "stopped" text), takes a running session out, sets its stop flag
//          and joins its worker.
// A worker that does not report in time is abandoned with its stop flag set: it ends
// by itself once its own bounded calls return, and the state joins it when destroyed.
//
// Thread safety: the state object may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture.h"
#include "audio/guarded.h"
#include "lib/failure.h"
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

// A feature's texts and its start limit.
struct Handshake {
  const char *unavailable;     // the state lock is poisoned
  const char *already_running; // a session is stored or starting
  std::chrono::milliseconds limit;
  const char *timed_out;   // no report within the limit, or the worker ended silently
  const char *stopped;     // a stop came while the start was waiting
  const char *not_running; // a control command with no session
};

// The meeting point of one start: the worker's report, or a stop's cancellation.
class StartLatch {
public:
  enum class Outcome { Waiting, Reported, EndedSilently, Cancelled };

  explicit StartLatch(StopFlag stop) : stop_(std::move(stop)) {}

  void report(Status status) { settle(Outcome::Reported, std::move(status)); }
  void ended_silently() { settle(Outcome::EndedSilently, {}); }
  // Also asks the worker to end.
  void cancel() {
    stop_.set();
    settle(Outcome::Cancelled, {});
  }

  // Waits at most limit for the first of the above; Waiting when none came.
  std::pair<Outcome, Status> wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, limit, [&] { return outcome_ != Outcome::Waiting; });
    return {outcome_, status_};
  }

private:
  void settle(Outcome outcome, Status status) {
    std::lock_guard lock(mutex_);
    if (outcome_ != Outcome::Waiting)
      return;
    outcome_ = outcome;
    status_ = std::move(status);
    settled_.notify_all();
  }

  StopFlag stop_;
  std::mutex mutex_;
  std::condition_variable settled_;
  Outcome outcome_ = Outcome::Waiting;
  Status status_;
};

// The sending end of the one-shot report a worker makes once its devices are open.
// Dropping it unsent counts as "ended without reporting".
class StartReport {
public:
  explicit StartReport(std::shared_ptr<StartLatch> latch) : latch_(std::move(latch)) {}
  StartReport(StartReport &&) = default;
  StartReport &operator=(StartReport &&) = delete;
  StartReport(const StartReport &) = delete;
  ~StartReport() {
    if (latch_ && !sent_)
      latch_->ended_silently();
  }

  void success() { send({}); }
  void error(std::string text) { send(fail(std::move(text))); }

private:
  void send(Status status) {
    if (!latch_ || sent_)
      return;
    sent_ = true;
    latch_->report(std::move(status));
  }
  std::shared_ptr<StartLatch> latch_;
  bool sent_ = false;
};

template <class Session> class DeviceState;

template <class Session, class Check, class Launch>
Kinded<void> start_session(DeviceState<Session> &state, const Handshake &h, Check check, Launch launch);
template <class Session> Expected<std::optional<Session>> take_session(DeviceState<Session> &state, const Handshake &h);

// One lock around an optional session (and the bookkeeping of a start in progress).
template <class Session> class DeviceState {
public:
  DeviceState() = default;
  DeviceState(const DeviceState &) = delete;
  DeviceState &operator=(const DeviceState &) = delete;

  // Runs fn(std::optional<Session>&) under the lock; as Guarded::with.
  template <class Fn> auto with(Fn &&fn) {
    return slot_.with([&](Slot &slot) -> decltype(auto) { return fn(slot.session); });
  }

private:
  struct Slot {
    std::optional<Session> session;
    std::shared_ptr<StartLatch> starting;
    std::vector<std::thread> abandoned; // workers that missed their start limit
    Slot() = default;
    Slot(const Slot &) = delete;
    ~Slot() {
      session.reset();
      for (auto &worker : abandoned)
        if (worker.joinable())
          worker.join();
    }
  };
  Guarded<Slot> slot_;

  template <class S, class Check, class Launch>
  friend Kinded<void> start_session(DeviceState<S> &state, const Handshake &h, Check check, Launch launch);
  template <class S> friend Expected<std::optional<S>> take_session(DeviceState<S> &state, const Handshake &h);
};

// Runs the start handshake.
//   check():  Status, the feature's argument checks (before any thread)
//   launch(StopFlag, StartReport): Expected<Session>, builds the session record and
//            starts its worker thread (stored in session.worker), handing it the report
template <class Session, class Check, class Launch>
Kinded<void> start_session(DeviceState<Session> &state, const Handshake &h, Check check, Launch launch) {
  StopFlag stop;
  auto latch = std::make_shared<StartLatch>(stop);
  std::optional<Kinded<void>> refused;
  bool ran = state.slot_.with([&](auto &slot) {
    if (slot.session || slot.starting) {
      refused = fail(h.already_running, ErrorKind::DeviceBusy);
      return;
    }
    if (auto ok = check(); !ok) {
      refused = std::move(ok);
      return;
    }
    slot.starting = latch;
  });
  if (!ran)
    return fail(h.unavailable);
  if (refused)
    return *refused;

  Expected<Session> launched = launch(stop, StartReport(latch));
  if (!launched) {
    state.slot_.with([&](auto &slot) {
      if (slot.starting == latch)
        slot.starting.reset();
    });
    return fail(std::move(launched.error()));
  }
  Session session = std::move(*launched);
  session.stop = stop;

  auto [outcome, reported] = latch->wait(h.limit);
  Status answer = fail(h.timed_out);
  if (outcome == StartLatch::Outcome::Reported)
    answer = reported;
  else if (outcome == StartLatch::Outcome::Cancelled)
    answer = fail(h.stopped);
  // A worker that has not reported may be stuck in a call that never returns.
  const bool abandon = outcome == StartLatch::Outcome::Waiting || outcome == StartLatch::Outcome::Cancelled;

  bool stored = false;
  ran = state.slot_.with([&](auto &slot) {
    if (slot.starting == latch)
      slot.starting.reset();
    else if (answer)
      answer = fail(h.stopped); // the stop came between the report and this lock
    if (answer) {
      slot.session = std::move(session);
      stored = true;
    } else if (abandon) {
      stop.set();
      slot.abandoned.push_back(std::move(session.worker));
    }
  });
  if (!ran) {
    answer = fail(h.unavailable);
    if (abandon && session.worker.joinable()) {
      stop.set();
      session.worker.detach(); // nowhere left to keep it
    }
  }
  if (!stored)
    session.finish(); // a worker that reported a failure or ended: it ends at once
  return answer;
}

// Cancels a waiting start and takes the running session out (nothing when none runs);
// the caller finishes it.
template <class Session>
Expected<std::optional<Session>> take_session(DeviceState<Session> &state, const Handshake &h) {
  std::optional<Session> taken;
  bool ran = state.slot_.with([&](auto &slot) {
    if (slot.starting) {
      slot.starting->cancel();
      slot.starting.reset();
    }
    taken = std::move(slot.session);
    slot.session.reset();
  });
  if (!ran)
    return fail(h.unavailable);
  return taken;
}

// Stops whatever runs or starts, and waits for a running session's worker outside the
// lock. No session is not an error.
template <class Session> Status stop_session(DeviceState<Session> &state, const Handshake &h) {
  TRY(taken, take_session(state, h));
  if (taken)
    taken->finish();
  return {};
}

// Runs fn(Session&) on the running session: the feature's "not running" text when none
// runs.
template <class Session, class Fn> Status with_session(DeviceState<Session> &state, const Handshake &h, Fn fn) {
  std::optional<Status> outcome;
  bool ran = state.with([&](std::optional<Session> &slot) {
    if (!slot) {
      outcome = fail(h.not_running);
      return;
    }
    outcome = fn(*slot);
  });
  if (!ran)
    return fail(h.unavailable);
  return *outcome;
}

} // namespace anvil::audio
