// The page's downloads (the Operator's Log CSV export): WebKit does not save them by
// itself. These are saved into the user's download folder, else the home folder,
// never over an existing file, and the page hears where each went through the
// "download-saved" event: {"path": ...} or {"error": ...}.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "lib/host.h"
#include "shell/download_target.h"

namespace anvil::shell {

// Saves every download that the view's page starts from one of its own blobs and
// cancels any other. `events` must outlive the context.
void save_page_downloads(WebKitWebContext *context, WebKitWebView *view, EventSink &events, std::string page_origin);

} // namespace anvil::shell
