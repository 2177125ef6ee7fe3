// GTK window facilities behind the small interfaces the back-end modules use.
#pragma once

#include <memory>

#include <gtk/gtk.h>

#include "lib/host.h"

namespace anvil::shell {

// A GDK monitor in physical pixels.
Monitor monitor_of(GdkMonitor* monitor);

class GtkWindowOps {
public:
  explicit GtkWindowOps(GtkWindow* window) : window_(window) {}
  GtkWindow* window() const { return window_; }

private:
  GtkWindow* window_;
};

// Puts the saved geometry back and starts saving moves and resizes.
void restore_and_watch(const std::shared_ptr<GtkWindowOps>& ops);

} // namespace anvil::shell
