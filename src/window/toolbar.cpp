/*
 * Computes the toolbar window's logical size by dividing the monitor's physical size by its scale,
 * and uses fixed sizes when there is no monitor.
 */
#include "window/toolbar.h"

#include <algorithm>
#include <cmath>

namespace anvil::window {

LogicalSize toolbar_size(const std::optional<Monitor> &monitor, bool expanded, std::optional<double> collapsed_height) {
  double width = toolbar_fallback_width;
  double expanded_height = toolbar_fallback_expanded_height;
  if (monitor) {
    // A scale of zero or below counts as 1, so the division stays finite.
    const double scale = monitor->scale > 0 ? monitor->scale : 1.0;
    const double logical_width = monitor->width / scale;
    const double logical_height = monitor->height / scale;
    // For a 3840×2160 monitor at scale 2 (1920×1080 logical), the width is min(1880, 1600) = 1600
    // and the expanded height is max(980, 600) = 980.
    width = std::min(logical_width - toolbar_side_margin, double(toolbar_max_width));
    expanded_height = std::max(logical_height - toolbar_bottom_margin, double(toolbar_min_expanded_height));
  }
  double height = toolbar_default_collapsed_height;
  if (expanded) {
    height = expanded_height;
  } else if (collapsed_height && std::isfinite(*collapsed_height)) {
    // A window cannot be less than a pixel tall.
    height = std::max(1.0, std::ceil(*collapsed_height));
  }
  return {std::max(1, int(std::lround(width))), int(std::lround(height))};
}

} // namespace anvil::window
