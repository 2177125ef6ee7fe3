// The main window's remembered geometry: put back at start-up when it still lies on
// a connected monitor, and saved to "window-state.json" in the application data
// directory once the window has been still for a moment after a move or resize.
//
// Everything here is best effort: no function reports a failure, and none throws.
// The windowing facilities stay in the shell, behind WindowOps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/host.h"
#include "lib/result.h"

namespace anvil::winstate {

// The window's outer frame, in physical pixels.
struct WindowState {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WindowState &) const = default;
};

inline constexpr std::string_view file_name = "window-state.json";
// How long the window must be still before its geometry is written.
inline constexpr std::chrono::milliseconds save_delay{600};

// The window as the shell exposes it, in physical pixels. Implemented by the shell;
// the geometry getters are called from save threads, so an implementation over a
// single-threaded toolkit marshals them to its UI thread.
class WindowOps {
public:
  virtual ~WindowOps() = default;
  virtual Expected<std::vector<Monitor>> monitors() = 0;
  virtual Expected<std::pair<int32_t, int32_t>> outer_position() = 0;
  virtual Expected<std::pair<uint32_t, uint32_t>> outer_size() = 0;
  virtual Status move_to(int32_t x, int32_t y) = 0;
  virtual Status resize_to(uint32_t width, uint32_t height) = 0;
};

// {"x":..,"y":..,"width":..,"height":..}: compact, in that key order, no newline.
std::string encode(const WindowState &state);
// Any JSON object holding the four keys as integers in range (extra keys and
// whitespace allowed); anything else is nothing.
std::optional<WindowState> decode(std::string_view text);

// Whether the saved top-left corner lies on the monitor: it may stick out up to 20
// pixels left of or above it, and must leave 120 pixels to its right and 40 below,
// so that the top bar can still be grabbed.
bool accepts(const WindowState &state, const Monitor &monitor);
bool accepts(const WindowState &state, std::span<const Monitor> monitors);
// Whether the saved size is worth putting back (a sliver is not).
bool restores_size(const WindowState &state);

// The application data directory (created, with any missing parents) joined with
// "window-state.json"; nothing when the directory cannot be resolved or created.
std::optional<std::filesystem::path> state_path();

// The state saved at path, if the file is there and well-formed.
std::optional<WindowState> load(const std::filesystem::path &path);
// Replaces the file at path whole; a failed write leaves the previous file.
void save(const std::filesystem::path &path, const WindowState &state);

// Start-up: moves (and maybe resizes) the window to the saved geometry when a
// connected monitor accepts it.
void restore(WindowOps &window);

// Saves the geometry after moves and resizes, trailing-edge debounced: every event
// starts a thread that sleeps for the delay and saves only if no later event came
// meanwhile, so a drag of a hundred moves writes once, after it stops.
//
// The watcher holds the window weakly: a save thread that wakes after the window is
// gone finds nothing and ends. Call on_move_or_resize from the UI thread; it only
// bumps a counter and starts a thread.
class Watcher {
public:
  explicit Watcher(std::weak_ptr<WindowOps> window, std::chrono::milliseconds delay = save_delay);

  void on_move_or_resize();

private:
  std::weak_ptr<WindowOps> window_;
  // Shared with the pending save threads; lives as long as its last holder.
  std::shared_ptr<std::atomic<uint64_t>> generation_;
  std::chrono::milliseconds delay_;
};

} // namespace anvil::winstate
