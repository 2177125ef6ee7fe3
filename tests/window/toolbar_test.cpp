/*
 * Drives set_toolbar_expanded and start_resize through the full command registry against a fake
 * WindowHost that records each logical size it is asked to apply. Each table row picks what the
 * monitor query returns and the command arguments, then expects exactly one resize to the given
 * size. A failing monitor query must pass its error through and leave the window unresized.
 * start_resize must report the host's error text unchanged.
 */
#include <gtest/gtest.h>

#include "commands/all_commands.h"
#include "window/toolbar.h"

namespace anvil::window {
namespace {

// A window that records the sizes it is given.
class FakeWindow : public WindowHost {
public:
  // Returned as-is by current_monitor; a row sets it to a monitor, to nullopt, or to a failure.
  Expected<std::optional<Monitor>> monitor_answer;
  std::vector<LogicalSize> sizes;
  Expected<std::optional<Monitor>> current_monitor() override { return monitor_answer; }
  Status set_logical_size(int w, int h) override {
    sizes.push_back({w, h});
    return {};
  }
  // Always fails, so StartResizeReportsTheShellError can check the text is passed through.
  Status start_resize_east() override { return fail("no pointer"); }
  void quit(int) override {}
};

struct SizeCase {
  const char *name;
  std::optional<Monitor> monitor;
  Json args;
  LogicalSize expected;
};

class ToolbarSizing : public testing::TestWithParam<SizeCase> {};

TEST_P(ToolbarSizing, ResizesThroughTheRegistry) {
  const auto &c = GetParam();
  Registry registry;
  register_all_commands(registry);
  FakeWindow window;
  window.monitor_answer = c.monitor;
  Context ctx{&window, nullptr};
  auto result = registry.call("set_toolbar_expanded", c.args, ctx);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->is_null());
  // Exactly one resize per call; a second would mean the command applied more than one size.
  ASSERT_EQ(window.sizes.size(), 1u);
  EXPECT_EQ(window.sizes[0], c.expected);
}

const Monitor qhd{0, 0, 2560, 1440, 1.0};
const Monitor small{0, 0, 1280, 640, 1.0};
const Monitor retina{0, 0, 2880, 1800, 2.0};

// Retina 2880×1800 at scale 2 is 1440×900 logical and expects 1400×800, the same as with no
// monitor. The small 1280×640 monitor expects its height raised to 600. Collapsed height defaults
// to 48 when missing or null, and 52.3 becomes 53.
INSTANTIATE_TEST_SUITE_P(
    Monitors, ToolbarSizing,
    testing::Values(
        SizeCase{"qhd_expanded", qhd, {{"expanded", true}}, {1600, 1340}},
        SizeCase{"qhd_collapsed_fractional", qhd, {{"expanded", false}, {"collapsedHeight", 52.3}}, {1600, 53}},
        SizeCase{"qhd_collapsed_default", qhd, {{"expanded", false}}, {1600, 48}},
        SizeCase{"qhd_collapsed_null_height", qhd, {{"expanded", false}, {"collapsedHeight", nullptr}}, {1600, 48}},
        SizeCase{"small_floor_600", small, {{"expanded", true}}, {1240, 600}},
        SizeCase{"retina_logical", retina, {{"expanded", true}}, {1400, 800}},
        SizeCase{"no_monitor", std::nullopt, {{"expanded", true}}, {1400, 800}},
        SizeCase{"no_monitor_collapsed", std::nullopt, {{"expanded", false}, {"collapsedHeight", 40}}, {1400, 40}}),
    [](const auto &info) { return std::string(info.param.name); });

// The error from current_monitor must come back unchanged, with no set_logical_size call at all.
TEST(ToolbarSizing, AFailedMonitorQueryLeavesTheWindowAlone) {
  Registry registry;
  register_all_commands(registry);
  FakeWindow window;
  window.monitor_answer = fail("display went away");
  Context ctx{&window, nullptr};
  auto result = registry.call("set_toolbar_expanded", Json{{"expanded", true}}, ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "display went away");
  EXPECT_TRUE(window.sizes.empty());
}

TEST(ToolbarSizing, StartResizeReportsTheShellError) {
  Registry registry;
  register_all_commands(registry);
  FakeWindow window;
  Context ctx{&window, nullptr};
  auto result = registry.call("start_resize", nullptr, ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "no pointer");
}

} // namespace
} // namespace anvil::window
