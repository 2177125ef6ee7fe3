// Writes every rectangle the X server reports repainted on the desktop's windows, one line
// each: "epoch-ms x y width height", for the given number of seconds (60 unless told). Run
// on the test desktop beside the frame probe (see frame_probe.mjs): the window paints in
// software, and what it repaints in each frame is most of what a frame costs there.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Watches each top-level window once it is mapped and big enough to be the application's.
void watch_new_windows(Display *display, std::set<Window> &watched) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (watched.contains(children[i]) || !XGetWindowAttributes(display, children[i], &a))
      continue;
    if (a.map_state == IsViewable && a.width > 200) {
      watched.insert(children[i]);
      XDamageCreate(display, children[i], XDamageReportRawRectangles);
    }
  }
  XFree(children);
}

} // namespace

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
  Display *display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "damage_log: no X display\n");
    return 1;
  }
  int event_base = 0, error_base = 0;
  if (!XDamageQueryExtension(display, &event_base, &error_base)) {
    std::fprintf(stderr, "damage_log: the X server has no DAMAGE extension\n");
    return 1;
  }
  std::set<Window> watched;
  const double start = epoch_ms();
  double scanned = 0;
  while (epoch_ms() - start < seconds * 1000) {
    if (epoch_ms() - scanned > 500) {
      watch_new_windows(display, watched);
      scanned = epoch_ms();
    }
    while (XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type != event_base + XDamageNotify)
        continue;
      const auto &d = reinterpret_cast<const XDamageNotifyEvent &>(e);
      std::printf("%.0f %d %d %d %d\n", epoch_ms(), d.area.x, d.area.y, d.area.width, d.area.height);
    }
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  XCloseDisplay(display);
  return 0;
}
