// The bridge's core, free of any windowing toolkit: it decides where a page request
// runs and answers it exactly once. The shell keeps only the transport (reading the
// message, sending the reply, running a script in the page).
//
//   Bridge bridge(registry, context, [](std::function<void()> job) { task_pool().spawn(std::move(job)); });
//   bridge.handle_text(name, args_json_text, [](const CommandResult &r) { ...send r... });
//
// The reply carries the answer as the transport sends it: the value, or the failure as
// wire text (reply_error_text), which the page's bridge script reads back into the plain
// text or an Error carrying the failure's kind. The shell passes both on unread.
//
// Main commands and unknown names are answered before handle returns, on the calling
// thread. Task commands run on a thread the spawner starts; their answer arrives on that
// thread, so the shell's reply function must carry it to the window thread itself. When
// no thread can be started (the spawner throws), the request is answered with an error at
// once, and the exception goes no further. A job the spawner drops without running is
// answered with an error when it is destroyed.
//
// Thread safety: handle may be called from any thread; the registry and the context must
// outlive every request in flight.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "json.h"
#include "registry.h"

namespace anvil {

// Receives a request's one answer (a failure as wire text); may be called from any thread.
using Reply = std::function<void(const CommandResult &)>;

// Starts a job on a thread of its own; throws when no thread can be started.
using Spawner = std::function<void(std::function<void()>)>;

// Holds a reply and passes on exactly one answer: the first; later ones are dropped.
// Destroyed unanswered, it answers with the given fallback error (plain text).
class ReplyOnce {
public:
  ReplyOnce(Reply reply, std::string unanswered_error)
      : reply_(std::move(reply)), unanswered_error_(std::move(unanswered_error)) {}
  ~ReplyOnce();
  ReplyOnce(const ReplyOnce &) = delete;
  ReplyOnce &operator=(const ReplyOnce &) = delete;

  // Answers unless an answer was given already; tells whether this one was passed on.
  bool answer(const CommandAnswer &result);

private:
  Reply reply_;
  std::string unanswered_error_;
  std::atomic<bool> answered_ = false;
};

class Bridge {
public:
  Bridge(const Registry &registry, Context &context, Spawner spawn)
      : registry_(registry), context_(context), spawn_(std::move(spawn)) {}

  void handle(std::string name, Json args, Reply reply) const;

  // The same for a request as the page sent it: the arguments' JSON text (empty for
  // none). Text the one parse refuses (nested too deep, too large) is answered with
  // "invalid args for command `NAME`: PROBLEM", and the command does not run.
  void handle_text(std::string name, std::string_view args_text, Reply reply) const;

private:
  const Registry &registry_;
  Context &context_;
  Spawner spawn_;
};

// A request's arguments as the page sent them (JSON text); no text at all counts as no
// arguments. Errors are parse_json's.
Expected<Json> parse_request_args(std::string_view text);

// A result as reply text: invalid UTF-8 in strings is replaced, never an exception.
std::string reply_json_text(const Json &value);

// A failure on the wire: {"message": TEXT, "kind": "port_blocked"}, "kind" null when
// the failure has none.
std::string reply_error_text(const Failure &failure);

// An answer as the reply carries it: the value unchanged, a failure as reply_error_text.
CommandResult on_the_wire(const CommandAnswer &answer);

} // namespace anvil
