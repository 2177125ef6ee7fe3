// The main window: the GTK window and its web view, the host the window commands
// reach, dragging and edge resizing started from the page, the navigation lock and
// the automation hooks. Built once, on the window thread, and kept until the process
// exits.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "lib/bridge.h"
#include "lib/events.h"
#include "lib/executor.h"
#include "lib/host.h"
#include "lib/registry.h"
#include "shell/gobject.h"
#include "shell/transport.h"
#include "shell/window_ops.h"

namespace anvil::shell {

struct Options {
  bool dev = false;        // load the development page source instead of the embedded page
  bool automation = false; // allow WebKitWebDriver to drive the window
  // Start-up check for support and benchmarks: print the time from start to the
  // page's load event, stay idle this long, then quit.
  std::optional<int> exit_after_load_ms;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Ends the process at once: commands may still be in flight on pool threads (an
// HTTP request can take two minutes), and quitting must not wait for them.
[[noreturn]] void exit_now(int code);

// The last button press on the web view: a window drag or resize needs it.
struct PointerPress {
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
  GdkDevice *device = nullptr;
};

class Shell;

class GtkWindowHost final : public WindowHost {
public:
  explicit GtkWindowHost(Shell &shell) : shell_(shell) {}
  Expected<std::optional<Monitor>> current_monitor() override;
  Status set_logical_size(int width, int height) override;
  Status start_resize_east() override;
  void quit(int code) override;

private:
  Shell &shell_;
};

class Shell {
public:
  Options options;
  GtkWidget *window = nullptr;
  WebKitWebView *view = nullptr;
  Registry registry;
  GtkWindowHost host{*this};
  ScriptEventSink events{[this](std::string script) { run_page_script(std::move(script)); }};
  Context context{&host, &events};
  Bridge bridge{registry, context, [](std::function<void()> job) { task_pool().spawn(std::move(job)); }};
  PointerPress press;
  Ref<AppIndicator> tray;
  std::shared_ptr<GtkWindowOps> window_ops;
  std::shared_ptr<winstate::Watcher> geometry_watcher;

  Status build(const Options &opts);
  // Shows the window and gives it the focus (a second start asked for it).
  void bring_forward();
  void start_drag();
  void release_pointer();
  // Callable from any thread.
  void run_page_script(std::string script);
  // The back end's events on their way to the page, and the answers held behind them.
  PageScripts page_scripts;
};

} // namespace anvil::shell
