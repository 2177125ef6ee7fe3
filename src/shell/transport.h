// The bridge's transport over WebKit's script messages: a page request arrives as an
// "anvil" message ({cmd, args}) and leaves as that message's reply, sent on the window
// thread whichever thread answered it. The bridge core (lib/bridge.h) decides where
// a command runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "lib/bridge.h"
#include "lib/script_queue.h"

namespace anvil::shell {

class PageScripts;

// Hands every "anvil" message to the bridge, whose answers go after the page scripts
// started before them. The bridge and the scripts must outlive the content.
void receive_requests(WebKitUserContentManager *content, const Bridge &bridge, PageScripts &scripts);

// Answers "anvilRaw" messages with default_blocked_ports' answer without the registry,
// so that the bridge's own cost can be measured against the bare round trip.
void receive_raw_requests(WebKitUserContentManager *content);

// Runs the back end's scripts in the page in the order and at the pace ScriptQueue
// decides, and holds the bridge's answers behind them. Window thread only; must outlive
// the views it runs scripts in.
class PageScripts {
public:
  void run(WebKitWebView *view, std::string script);
  void after(std::function<void()> job);

private:
  static void on_done(GObject *view, GAsyncResult *result, gpointer self);
  static gboolean on_timer(gpointer self);
  void kick(WebKitWebView *view);

  ScriptQueue queue_{std::chrono::milliseconds(16)}; // one frame
  guint timer_ = 0;
  WebKitWebView *timer_view_ = nullptr;
};

} // namespace anvil::shell
