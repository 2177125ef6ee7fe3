// The tray icon and its menu: show, hide and quit the window.
#pragma once

#include <string>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "lib/result.h"
#include "shell/gobject.h"

namespace anvil::shell {

// The tray, shown at once; its items act on `main_window`, which must outlive it.
Expected<Ref<AppIndicator>> build_tray(GtkWidget *main_window);

// The application's icon is looked up by its theme name (the application identifier):
// installed, it is in the hicolor theme; in the build tree, the resource folder's icons/
// holds the same hicolor layout and joins the theme's search path. Empty when installed.
std::string icon_folder();

} // namespace anvil::shell
