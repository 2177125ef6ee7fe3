/*
 * Registers three window commands. Each one first checks ctx.window and answers no_window_message
 * when there is no window. set_toolbar_expanded reads and checks its arguments in a separate
 * reader before the handler runs, then sizes the window for the monitor it is on.
 */
#include "window/commands.h"

#include "window/toolbar.h"

namespace anvil::window {

namespace {
struct ToolbarArgs {
  bool expanded = false;
  std::optional<double> collapsed_height;
};
} // namespace

void register_commands(Registry &registry) {
  registry.add(make_command("quit_app", ThreadClass::Main, no_args, [](NoArgs, Context &ctx) -> Status {
    if (!ctx.window)
      return fail(no_window_message);
    ctx.window->quit(0);
    return {};
  }));

  registry.add(make_command(
      "set_toolbar_expanded", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<ToolbarArgs> {
        TRY(expanded, a.required<bool>("expanded"));
        // When collapsedHeight is absent or not finite, toolbar_size uses the default collapsed
        // height of 48.
        TRY(collapsed, a.optional<double>("collapsedHeight"));
        return ToolbarArgs{expanded, collapsed};
      },
      [](ToolbarArgs args, Context &ctx) -> Status {
        if (!ctx.window)
          return fail(no_window_message);
        TRY(monitor, ctx.window->current_monitor());
        // The width is recomputed from the monitor even when collapsing.
        auto size = toolbar_size(monitor, args.expanded, args.collapsed_height);
        return ctx.window->set_logical_size(size.width, size.height);
      }));

  registry.add(make_command("start_resize", ThreadClass::Task, no_args, [](NoArgs, Context &ctx) -> Status {
    if (!ctx.window)
      return fail(no_window_message);
    return ctx.window->start_resize_east();
  }));
}

} // namespace anvil::window
