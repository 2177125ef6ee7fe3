#include "shell/transport.h"

#include <memory>
#include <string>

#include "egress/egress.h"
#include "lib/json.h"
#include "shell/gobject.h"
#include "shell/main_thread.h"

namespace anvil::shell {

namespace {

void send_reply(WebKitScriptMessageReply *reply, JSCContext *js, const CommandResult &result) {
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
  Ref<WebKitScriptMessageReply> reply;
  Ref<JSCContext> js;
};

// A Reply for the bridge core: callable from any thread, it sends the answer on the
// window thread (at once when called there).
Reply reply_on_main(WebKitScriptMessageReply *reply, JSCContext *js) {
  auto pending =
      std::make_shared<PendingReply>(Ref<WebKitScriptMessageReply>::share(reply), Ref<JSCContext>::share(js));
  return [pending](const CommandResult &result) {
    run_on_main([pending, result] { send_reply(pending->reply.get(), pending->js.get(), result); });
  };
}

// A string property of a script value; empty when absent or of another type.
std::string string_property(JSCValue *object, const char *name) {
  auto value = Ref<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  if (!jsc_value_is_string(value.get()))
    return {};
  char *text = jsc_value_to_string(value.get());
  std::string out = text;
  g_free(text);
  return out;
}

// A property as JSON text; empty when it has none (undefined).
std::string json_property(JSCValue *object, const char *name) {
  auto value = Ref<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  char *text = jsc_value_to_json(value.get(), 0);
  if (!text)
    return {};
  std::string out = text;
  g_free(text);
  return out;
}

gboolean on_request(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply, gpointer data) {
  const auto *bridge = static_cast<const Bridge *>(data);
  std::string name;
  std::string args;
  if (jsc_value_is_object(message)) {
    name = string_property(message, "cmd");
    args = json_property(message, "args");
  }
  bridge->handle_text(std::move(name), args, reply_on_main(reply, jsc_value_get_context(message)));
  return TRUE;
}

gboolean on_raw_request(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply, gpointer) {
  static const std::string ports = Json(egress::standard_blocked_ports).dump();
  auto value = Ref<JSCValue>::adopt(jsc_value_new_from_json(jsc_value_get_context(message), ports.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
  return TRUE;
}

} // namespace

void receive_requests(WebKitUserContentManager *content, const Bridge &bridge) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "anvil", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::anvil", G_CALLBACK(on_request),
                   const_cast<Bridge *>(&bridge));
}

void receive_raw_requests(WebKitUserContentManager *content) {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "anvilRaw", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::anvilRaw", G_CALLBACK(on_raw_request), nullptr);
}

void run_script(WebKitWebView *view, std::string_view script) {
  webkit_web_view_evaluate_javascript(view, script.data(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

} // namespace anvil::shell
