// Window sizes for the folded toolbar strip and the unfolded console.
#pragma once

#include <optional>

#include "lib/host.h"

namespace anvil::window {

struct LogicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const LogicalSize &) const = default;
};

inline constexpr int toolbar_side_margin = 40;
inline constexpr int toolbar_max_width = 1600;
inline constexpr int toolbar_bottom_margin = 100;
inline constexpr int toolbar_min_expanded_height = 600;
inline constexpr int toolbar_fallback_width = 1400;
inline constexpr int toolbar_fallback_expanded_height = 800;
inline constexpr int toolbar_default_collapsed_height = 48;

// The width is recomputed on every call, so folding also restores the standard width.
LogicalSize toolbar_size(const std::optional<Monitor> &monitor, bool expanded, std::optional<double> collapsed_height);

} // namespace anvil::window
