// The window's settings fixed at build time: where and how large it opens, the tray
// menu's texts and the page's content-security policy. The shell applies them; they
// live apart from it so that tests and the headless runner need no window.
#pragma once

#include <string_view>

#include "window/toolbar.h"

namespace anvil::window {

// The launch geometry in logical pixels: the folded toolbar strip.
inline constexpr int launch_x = 24;
inline constexpr int launch_y = 38;
inline constexpr int launch_width = 1560;
inline constexpr int launch_height = toolbar_default_collapsed_height;

// The tray menu's texts.
inline constexpr std::string_view tray_show_text = "Show Toolbar";
inline constexpr std::string_view tray_hide_text = "Hide Toolbar";
inline constexpr std::string_view tray_quit_text = "Quit Bastion Anvil";

// Sent with every page file the application serves.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data:; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "worker-src 'self' blob:; connect-src 'self' asset: https://asset.localhost http://localhost:* "
    "http://127.0.0.1:*;";

} // namespace anvil::window
