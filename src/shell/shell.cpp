// Start-up: the command line, the display, one window per data directory, then the
// main window (shell/main_window.h) and the GTK main loop.
#include "shell/shell.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include "lib/config.h"
#include "lib/single_instance.h"
#include "shell/main_window.h"

namespace anvil::shell {

int run(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--dev")
      options.dev = true;
    else if (arg == "--automation")
      options.automation = true;
    else if (arg.starts_with("--exit-after-load")) {
      int hold = 0;
      if (arg.starts_with("--exit-after-load="))
        hold = std::atoi(std::string(arg.substr(18)).c_str());
      options.exit_after_load_ms = std::max(0, hold);
    } else if (arg == "--version") {
      fmt::print("{} {}\n", config::product_name, config::version());
      return 0;
    } else {
      fmt::print(stderr, "usage: {0} [--dev] [--automation] [--exit-after-load[=MS]] | {0} invoke NAME [JSON-ARGS]\n",
                 config::executable_name);
      return 2;
    }
  }
  // The page keeps about 6 MB of live script objects, but its steady work (a task every
  // few seconds, replies, ticks) makes short-lived state that outlives a young-generation
  // collection. Under that activity the script engine's generational collector put off
  // its whole-heap collection for the length of a 30-minute session (one in 30 minutes,
  // measured): dead old objects piled up to 48 MB and the web process grew by about
  // 90 MB. Whole-heap collections every time keep it flat, with no longer pauses and
  // about 0.4 % of a core while busy; at rest nothing allocates, so nothing collects.
  // The web process inherits the environment; this is set before GTK starts any thread.
  // A value the user set is kept.
  g_setenv("JSC_useGenerationalGC", "false", FALSE);
  int gtk_argc = 1;
  char **gtk_argv = argv;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    fmt::print(stderr, "error while running {}: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)\n",
               config::product_name);
    return 1;
  }
  // A second start shows the running window instead of opening a second console on
  // the same ledger and ports. Automation sessions are each a test's own window.
  static std::optional<SingleInstance> instance;
  if (auto dir = config::ensure_app_data_dir(); dir && !options.automation) {
    if (auto claimed = SingleInstance::claim(*dir); claimed && !claimed->is_first()) {
      if (auto shown = claimed->ask_to_show(); !shown) {
        fmt::print(stderr, "error while running Bastion Anvil: {}\n", shown.error());
        return 1;
      }
      return 0;
    } else if (claimed) {
      instance.emplace(std::move(*claimed));
    }
  }
  static Shell shell; // lives until the process exits
  if (auto built = shell.build(options); !built) {
    fmt::print(stderr, "error while running {}: {}\n", config::product_name, built.error());
    return 1;
  }
  if (instance && instance->listen_fd() >= 0)
    g_unix_fd_add(
        instance->listen_fd(), G_IO_IN,
        +[](int, GIOCondition, gpointer) -> gboolean {
          if (instance->take_requests())
            shell.bring_forward();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  gtk_main();
  return 0;
}

} // namespace anvil::shell
