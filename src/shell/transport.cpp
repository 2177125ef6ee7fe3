/*
 * Carries the page's requests to the bridge and its replies and event scripts back to the page. A
 * message on the "anvil" handler is split into a command name and JSON arguments and handed to the
 * bridge, together with a Reply that any thread may call; that Reply moves to the main thread and
 * goes through PageScripts::after, so the queue decides whether the answer goes out now or waits
 * behind earlier event scripts. PageScripts sends queued scripts to the view one evaluation at a
 * time, arms at most one timer when the queue says a batch is due later, and runs held replies as
 * each evaluation finishes.
 */
#include "shell/transport.h"

#include <memory>
#include <string>
#include <utility>

#include "egress/egress.h"
#include "lib/json.h"
#include "shell/gobject.h"
#include "shell/main_thread.h"

namespace anvil::shell {

namespace {

void send_reply(WebKitScriptMessageReply *reply, JSCContext *js, const CommandResult &result) {
  // A successful result becomes the page's resolved value, parsed from JSON text; a failure
  // becomes an error message on the page's side.
  if (result) {
    auto text = reply_json_text(*result);
    auto value = Ref<JSCValue>::adopt(jsc_value_new_from_json(js, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
  }
}

// The page's waiting request: its reply handle and script context, held until answered.
struct PendingReply {
  // Shared references keep the reply handle and its script context alive after the signal handler
  // returns, until the answer is sent.
  Ref<WebKitScriptMessageReply> reply;
  Ref<JSCContext> js;
};

// A Reply for the bridge core: callable from any thread, it sends the answer on the
// window thread (at once when called there).
Reply reply_on_main(WebKitScriptMessageReply *reply, JSCContext *js, PageScripts &scripts) {
  auto pending =
      std::make_shared<PendingReply>(Ref<WebKitScriptMessageReply>::share(reply), Ref<JSCContext>::share(js));
  // scripts is captured by reference, so the PageScripts must outlive every reply still pending.
  return [pending, &scripts](const CommandResult &result) {
    run_on_main([pending, result, &scripts] {
      // The result is copied into the job, so the caller's result may go away once the call
      // returns.
      scripts.after([pending, result] { send_reply(pending->reply.get(), pending->js.get(), result); });
    });
  };
}

struct RequestTarget {
  // Plain pointers owned by the signal connection; they are deleted through the destroy notify in
  // receive_requests.
  const Bridge *bridge;
  PageScripts *scripts;
};

// A string property of a script value; empty when absent or of another type.
std::string string_property(JSCValue *object, const char *name) {
  auto value = Ref<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  // Any non-string value, such as cmd: 5, gives an empty name.
  if (!jsc_value_is_string(value.get()))
    return {};
  // jsc_value_to_string returns a newly allocated string, freed once copied.
  char *text = jsc_value_to_string(value.get());
  std::string out = text;
  g_free(text);
  return out;
}

// A property as JSON text; empty when it has none (undefined).
std::string json_property(JSCValue *object, const char *name) {
  auto value = Ref<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  // With indent 0 the JSON is compact; an undefined property yields no text, so args is empty.
  char *text = jsc_value_to_json(value.get(), 0);
  if (!text)
    return {};
  std::string out = text;
  g_free(text);
  return out;
}

gboolean on_request(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply, gpointer data) {
  const auto *target = static_cast<const RequestTarget *>(data);
  std::string name;
  std::string args;
  // A non-object message still reaches the bridge, with an empty name and empty args.
  if (jsc_value_is_object(message)) {
    name = string_property(message, "cmd");
    args = json_property(message, "args");
  }
  target->bridge->handle_text(std::move(name), args,
                              reply_on_main(reply, jsc_value_get_context(message), *target->scripts));
  // TRUE tells WebKit the reply will come later; the references held in PendingReply keep it valid
  // until then.
  return TRUE;
}

gboolean on_raw_request(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply, gpointer) {
  // Built once, on the first call; every raw request gets the same list of blocked ports, whatever
  // the message holds.
  static const std::string ports = Json(egress::standard_blocked_ports).dump();
  auto value = Ref<JSCValue>::adopt(jsc_value_new_from_json(jsc_value_get_context(message), ports.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
  return TRUE;
}

} // namespace

void receive_requests(WebKitUserContentManager *content, const Bridge &bridge, PageScripts &scripts) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "anvil", nullptr);
  // The destroy notify frees the RequestTarget when the handler is disconnected or the content
  // manager is finalized.
  g_signal_connect_data(
      content, "script-message-with-reply-received::anvil", G_CALLBACK(on_request),
      new RequestTarget{&bridge, &scripts},
      [](gpointer data, GClosure *) { delete static_cast<RequestTarget *>(data); }, GConnectFlags{});
}

void receive_raw_requests(WebKitUserContentManager *content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "anvilRaw", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::anvilRaw", G_CALLBACK(on_raw_request), nullptr);
}

void PageScripts::run(WebKitWebView *view, std::string script) {
  // Queued first, then kick sends it now if nothing else is being evaluated.
  queue_.push(std::move(script));
  kick(view);
}

void PageScripts::after(std::function<void()> job) {
  // The queue either hands the job back to run now, here on the main thread, or holds it until
  // finished() releases it in on_done.
  if (auto now = queue_.after(std::move(job)))
    (*now)();
}

void PageScripts::kick(WebKitWebView *view) {
  const auto now = ScriptQueue::Clock::now();
  // A started batch is evaluated as one script; on_done kicks again when it completes, so
  // evaluations never overlap.
  if (auto batch = queue_.start(now)) {
    webkit_web_view_evaluate_javascript(view, batch->data(), gssize(batch->size()), nullptr, nullptr, nullptr,
                                        &PageScripts::on_done, this);
    return;
  }
  const auto due = queue_.due(now);
  // Nothing due, or a timer already armed, leaves things as they are.
  if (!due || timer_ != 0)
    return;
  // Rounded up so the timer never fires before the due time; 2.3 ms left gives 3 ms.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
  // The timer callback gets only this, so the view is remembered for it.
  timer_view_ = view;
  timer_ = g_timeout_add(guint(wait.count()), &PageScripts::on_timer, this);
}

gboolean PageScripts::on_timer(gpointer data) {
  auto *self = static_cast<PageScripts *>(data);
  // Cleared before kick, so kick may arm a fresh timer.
  self->timer_ = 0;
  self->kick(self->timer_view_);
  return G_SOURCE_REMOVE;
}

void PageScripts::on_done(GObject *view, GAsyncResult *result, gpointer data) {
  // The answer is not needed; an event script reports its own listeners' faults.
  if (auto *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
    g_object_unref(value);
  auto *self = static_cast<PageScripts *>(data);
  // Replies held behind the finished batch go out now, before the next batch starts.
  for (auto &job : self->queue_.finished())
    job();
  // Starts the next batch, or arms a timer, for anything queued meanwhile.
  self->kick(WEBKIT_WEB_VIEW(view));
}

} // namespace anvil::shell
