// The window's commands: quit_app, set_toolbar_expanded, start_resize. They reach the
// window through Context::window, so they register and answer without one (the
// headless runner, tests).
#pragma once

#include "lib/registry.h"

namespace anvil::window {

void register_commands(Registry &registry);

// The answer of window commands when there is no window (headless runner).
inline constexpr const char *no_window_message = "this command needs the application window";

} // namespace anvil::window
