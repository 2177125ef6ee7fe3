// What command handlers may ask of the application around them. The desktop shell
// implements these over GTK; the headless runner and the tests supply their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "events.h"
#include "json.h"
#include "result.h"

namespace anvil {

// A monitor as the windowing system reports it: position and size in physical pixels.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

// The main window, reachable from any thread (implementations marshal to the UI thread).
class WindowHost {
public:
  virtual ~WindowHost() = default;
  // The monitor the window is on; nullopt when none is known.
  virtual Expected<std::optional<Monitor>> current_monitor() = 0;
  // Resizes the window in logical pixels, keeping its top-left corner.
  virtual Status set_logical_size(int width, int height) = 0;
  // Starts an interactive resize from the east edge, driven by the pointer.
  virtual Status start_resize_east() = 0;
  // Ends the application with the given exit code.
  virtual void quit(int code) = 0;
};

class Registry;

// Everything a handler may receive by injection rather than as a JSON argument.
struct Context {
  WindowHost *window = nullptr;       // null when there is no window (headless runner, tests)
  EventSink *events = nullptr;        // null when nobody listens
  const Registry *registry = nullptr; // the registry running the call; set by it
};

} // namespace anvil
