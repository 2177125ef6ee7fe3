// Baseline for the start-up and memory benchmarks: a plain GTK window with a WebKit
// view showing an empty page, timed the same way as the application.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {
const auto started = std::chrono::steady_clock::now();
int hold_ms = 0;
void on_load(WebKitWebView *, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED)
    return;
  using Ms = std::chrono::duration<double, std::milli>;
  auto ms = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - started);
  std::printf("page loaded after %.1f ms\n", ms.count());
  std::fflush(stdout);
  g_timeout_add(
      guint(hold_ms), +[](gpointer) -> gboolean { std::_Exit(0); }, nullptr);
}
} // namespace

int main(int argc, char **argv) {
  if (argc > 1)
    hold_ms = std::atoi(argv[1]);
  if (!gtk_init_check(&argc, &argv))
    return 1;
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The size the application unfolds to on this virtual screen, so both paint the same area.
  gtk_window_set_default_size(GTK_WINDOW(window), 1600, 980);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>blank</title>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
