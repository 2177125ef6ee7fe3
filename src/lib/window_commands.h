#pragma once

#include "registry.h"

namespace anvil {
// quit_app, set_toolbar_expanded, start_resize.
void register_window_commands(Registry &registry);
// The answer of window commands when there is no window (headless runner).
inline constexpr const char *no_window_message = "this command needs the application window";
} // namespace anvil
