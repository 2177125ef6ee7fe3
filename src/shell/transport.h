// The bridge's transport over WebKit's script messages: a page request arrives as an
// "anvil" message ({cmd, args}) and leaves as that message's reply, sent on the window
// thread whichever thread answered it. The bridge core (lib/bridge.h) decides where
// a command runs.
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

#include "lib/bridge.h"

namespace anvil::shell {

// Hands every "anvil" message to the bridge. The bridge must outlive the content.
void receive_requests(WebKitUserContentManager *content, const Bridge &bridge);

// Answers "anvilRaw" messages with default_blocked_ports' answer without the registry,
// so that the bridge's own cost can be measured against the bare round trip.
void receive_raw_requests(WebKitUserContentManager *content);

// Runs a script in the page (call on the window thread).
void run_script(WebKitWebView *view, std::string_view script);

} // namespace anvil::shell
