/*
 * Adapts a GTK window to the winstate interface, converting between GTK's logical pixels and the
 * physical pixels of the saved state by the window's integer scale factor. Each query and change
 * runs on the main thread through on_main, so callers on any thread get the result back.
 * restore_and_watch applies the saved geometry first, then routes configure-event to a watcher
 * that saves later changes.
 */
#include "shell/window_ops.h"

#include "shell/main_thread.h"

namespace anvil::shell {

Monitor monitor_of(GdkMonitor *monitor) {
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry); // application (logical) pixels
  const int scale = gdk_monitor_get_scale_factor(monitor);
  // Example: a monitor at logical (1920, 0), 1280×720, with scale 2 becomes physical (3840, 0),
  // 2560×1440, scale 2.0.
  return Monitor{geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale,
                 double(scale)};
}

// GTK positions and sizes windows in logical pixels; the saved state is physical.
int GtkWindowOps::scale() const {
  int s = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  // A non-positive factor falls back to 1, so the divisions in move_to and resize_to never divide
  // by zero.
  return s > 0 ? s : 1;
}

Expected<std::vector<Monitor>> GtkWindowOps::monitors() {
  return on_main([]() -> Expected<std::vector<Monitor>> {
    GdkDisplay *display = gdk_display_get_default();
    if (!display)
      return fail("no display");
    std::vector<Monitor> out;
    // Indices where GDK returns no monitor are skipped, so the list can be shorter than the
    // reported count.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (GdkMonitor *m = gdk_display_get_monitor(display, i))
        out.push_back(monitor_of(m));
    return out;
  });
}

Expected<std::pair<int32_t, int32_t>> GtkWindowOps::outer_position() {
  return on_main([this]() -> Expected<std::pair<int32_t, int32_t>> {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return std::pair<int32_t, int32_t>{x * scale(), y * scale()};
  });
}

Expected<std::pair<uint32_t, uint32_t>> GtkWindowOps::outer_size() {
  return on_main([this]() -> Expected<std::pair<uint32_t, uint32_t>> {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    // A zero size is an error rather than a 0×0 result that could be saved and restored.
    if (w <= 0 || h <= 0)
      return fail("the window has no size");
    return std::pair<uint32_t, uint32_t>{uint32_t(w * scale()), uint32_t(h * scale())};
  });
}

Status GtkWindowOps::move_to(int32_t x, int32_t y) {
  return on_main([this, x, y]() -> Status {
    // Integer division truncates: physical x 1001 at scale 2 moves to logical 500, which reads
    // back as 1000.
    gtk_window_move(window_, x / scale(), y / scale());
    return {};
  });
}

Status GtkWindowOps::resize_to(uint32_t width, uint32_t height) {
  return on_main([this, width, height]() -> Status {
    gtk_window_resize(window_, int(width) / scale(), int(height) / scale());
    return {};
  });
}

std::shared_ptr<winstate::Watcher> restore_and_watch(const std::shared_ptr<GtkWindowOps> &ops, GtkWindow *window) {
  winstate::restore(*ops);
  // The watcher holds only a weak pointer to ops; the signal gets the watcher's raw pointer, so
  // the returned shared_ptr must be kept while the window can emit configure-event.
  auto watcher = std::make_shared<winstate::Watcher>(std::weak_ptr<winstate::WindowOps>(ops));
  // configure-event carries every move and resize of the toplevel.
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget *, GdkEvent *, gpointer data) -> gboolean {
                     static_cast<winstate::Watcher *>(data)->on_move_or_resize();
                     // Returning FALSE lets GTK's own handling and other handlers still see the
                     // event.
                     return FALSE;
                   }),
                   watcher.get());
  return watcher;
}

} // namespace anvil::shell
