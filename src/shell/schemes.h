// The page's URL schemes: bastion://app/ serves the embedded page (with the
// content-security policy), asset://localhost/ the library's maps folder. Asset files
// are opened and read on a pool thread and answered on the window thread, so a slow or
// never-ready file (a FIFO) cannot hold the window.
#pragma once

#include <string_view>

#include <webkit2/webkit2.h>

namespace anvil::shell {

inline constexpr const char *app_scheme = "bastion";
inline constexpr const char *app_page = "bastion://app/index.html";

// Registers both schemes on the context, as secure and CORS-enabled.
void register_schemes(WebKitWebContext *context);

} // namespace anvil::shell
