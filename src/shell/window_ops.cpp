#include "shell/window_ops.h"

namespace anvil::shell {

Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry); // application (logical) pixels
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale, double(scale)};
}

void restore_and_watch(const std::shared_ptr<GtkWindowOps>&) {}

} // namespace anvil::shell
