#include "winstate/winstate.h"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/args.h"
#include "lib/config.h"
#include "lib/files.h"
#include "lib/json.h"
#include "lib/read_file.h"
#include "lib/thread.h"

namespace anvil::winstate {

namespace fs = std::filesystem;

namespace {
// Four numbers; anything much larger is not a state this program wrote.
constexpr std::uintmax_t max_state_bytes = 64 * 1024;
} // namespace

std::string encode(const WindowState &state) {
  return fmt::format(R"({{"x":{},"y":{},"width":{},"height":{}}})", state.x, state.y, state.width, state.height);
}

std::optional<WindowState> decode(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const Json &json = *parsed;
  // Integers only, each within its field's width.
  auto field = [&]<class T>(const char *key, T &out) {
    auto it = json.find(key);
    if (it == json.end())
      return false;
    auto value = decode_value<T>(*it);
    if (!value)
      return false;
    out = *value;
    return true;
  };
  WindowState state;
  if (!field("x", state.x) || !field("y", state.y) || !field("width", state.width) || !field("height", state.height))
    return std::nullopt;
  return state;
}

bool accepts(const WindowState &state, const Monitor &monitor) {
  // 64-bit so that monitors far out on a large virtual desktop cannot overflow.
  const int64_t x = state.x, y = state.y;
  const int64_t mx = monitor.x, my = monitor.y, mw = monitor.width, mh = monitor.height;
  return x >= mx - 20 && y >= my - 20 && x <= mx + mw - 120 && y <= my + mh - 40;
}

bool accepts(const WindowState &state, std::span<const Monitor> monitors) {
  for (const auto &monitor : monitors)
    if (accepts(state, monitor))
      return true;
  return false;
}

bool restores_size(const WindowState &state) { return state.width > 200 && state.height > 20; }

std::optional<fs::path> state_path() {
  auto dir = config::ensure_app_data_dir();
  if (!dir)
    return std::nullopt;
  return *dir / file_name;
}

std::optional<WindowState> load(const fs::path &path) {
  // Read at every start: a FIFO or a device in its place must not hold the start.
  auto text = read_regular_file(path, max_state_bytes);
  if (!text)
    return std::nullopt;
  return decode(*text);
}

void save(const fs::path &path, const WindowState &state) {
  // Replaced whole, so a failed write (a full disk) never leaves a truncated file,
  // and two writers never interleave. A state that cannot be saved is not worth a
  // message: the window opens where the desktop puts it.
  (void)replace_file(path, encode(state));
}

void restore(WindowOps &window) {
  auto path = state_path();
  if (!path)
    return;
  auto state = load(*path);
  if (!state)
    return;
  auto monitors = window.monitors();
  if (!monitors || !accepts(*state, *monitors))
    return;
  (void)window.move_to(state->x, state->y);
  if (restores_size(*state))
    (void)window.resize_to(state->width, state->height);
}

namespace {

void save_when_still(std::weak_ptr<WindowOps> window, std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t mine,
                     std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  if (generation->load() != mine)
    return; // a later move or resize will save
  auto ops = window.lock();
  if (!ops)
    return; // the window is gone
  auto position = ops->outer_position();
  if (!position)
    return;
  auto size = ops->outer_size();
  if (!size)
    return;
  ops.reset();
  auto path = state_path();
  if (!path)
    return;
  save(*path, WindowState{position->first, position->second, size->first, size->second});
}

} // namespace

Watcher::Watcher(std::weak_ptr<WindowOps> window, std::chrono::milliseconds delay)
    : window_(std::move(window)), generation_(std::make_shared<std::atomic<uint64_t>>(0)), delay_(delay) {}

void Watcher::on_move_or_resize() {
  const uint64_t mine = generation_->fetch_add(1) + 1;
  // No thread to spare: this event goes unsaved; the next one tries again.
  auto saver = start_thread("winstate-save", [window = window_, generation = generation_, mine, delay = delay_] {
    save_when_still(window, generation, mine, delay);
  });
  if (saver)
    saver->detach();
}

} // namespace anvil::winstate
