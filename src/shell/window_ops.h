// The GTK window behind the interfaces the back-end modules use.
#pragma once

#include <memory>

#include <gtk/gtk.h>

#include "lib/host.h"
#include "winstate/winstate.h"

namespace anvil::shell {

// A GDK monitor in physical pixels.
Monitor monitor_of(GdkMonitor *monitor);

// The main window's geometry in physical pixels, callable from any thread.
class GtkWindowOps final : public winstate::WindowOps {
public:
  explicit GtkWindowOps(GtkWindow *window) : window_(window) {}
  Expected<std::vector<Monitor>> monitors() override;
  Expected<std::pair<int32_t, int32_t>> outer_position() override;
  Expected<std::pair<uint32_t, uint32_t>> outer_size() override;
  Status move_to(int32_t x, int32_t y) override;
  Status resize_to(uint32_t width, uint32_t height) override;

private:
  int scale() const;
  GtkWindow *window_;
};

// Puts the saved geometry back, then saves every move and resize (debounced). The
// returned watcher lives as long as the window.
std::shared_ptr<winstate::Watcher> restore_and_watch(const std::shared_ptr<GtkWindowOps> &ops, GtkWindow *window);

} // namespace anvil::shell
