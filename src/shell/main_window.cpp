/*
 * Builds and runs the one application window: a transparent, undecorated GTK window holding a
 * single WebKit view, whose content manager carries the bridge script and the page's message
 * handlers. Shell::build wires these up step by step and loads the page last. GtkWindowHost lets
 * window commands running on pool threads reach the window by running each call on the main thread
 * through on_main. Every button press on the view is stored in Shell::press; drags and east-edge
 * resizes started by the page replay that press to the window manager, then send WebKit a matching
 * release. A policy handler keeps the view on the app's own pages.
 */
#include "shell/main_window.h"

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <unistd.h>

#include <fmt/format.h>

#include "bridge_script.h"
#include "commands/all_commands.h"
#include "lib/config.h"
#include "shell/asset_file.h"
#include "shell/downloads.h"
#include "shell/main_thread.h"
#include "shell/schemes.h"
#include "shell/transport.h"
#include "shell/tray.h"
#include "window/settings.h"

// From the generated page bundle.
extern "C" void anvil_page_register_resource(void);

namespace anvil::shell {

void exit_now(int code) {
  // A null argument flushes every C output stream. _exit skips atexit handlers, static destructors
  // and stdio flushing, so buffered output such as the load-time line would otherwise be lost.
  std::fflush(nullptr);
  ::_exit(code);
}

void Shell::run_page_script(std::string script) {
  // The script is moved into the job, so the caller's thread never touches WebKit.
  run_on_main([this, script = std::move(script)]() mutable {
    // Before build has created the view, the script is dropped.
    if (view)
      page_scripts.run(view, std::move(script));
  });
}

// --- the window commands' host ----------------------------------------------------

Expected<std::optional<Monitor>> GtkWindowHost::current_monitor() {
  // Runs on the main thread and blocks the calling pool thread until the lookup is done.
  return on_main([this]() -> Expected<std::optional<Monitor>> {
    GdkWindow *gdk_window = gtk_widget_get_window(shell_.window);
    // The window has no GdkWindow until it is realized; that case answers "no monitor" rather than
    // an error.
    if (!gdk_window)
      return std::optional<Monitor>{};
    GdkMonitor *monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
    if (!monitor)
      return std::optional<Monitor>{};
    return std::optional<Monitor>{monitor_of(monitor)};
  });
}

Status GtkWindowHost::set_logical_size(int width, int height) {
  return on_main([this, width, height]() -> Status {
    // The check runs inside the main-thread job, so a bad size still comes back to the caller as a
    // Status; for example 0x600 fails with "cannot size the window to 0x600".
    if (width <= 0 || height <= 0)
      return fail(fmt::format("cannot size the window to {}x{}", width, height));
    gtk_window_resize(GTK_WINDOW(shell_.window), width, height);
    return {};
  });
}

Status GtkWindowHost::start_resize_east() {
  return on_main([this]() -> Status {
    const auto &press = shell_.press;
    // A button of 0 is PointerPress's default, meaning the view has seen no press yet.
    if (press.button == 0)
      return fail("no pointer press to resize from");
    GdkWindow *gdk_window = gtk_widget_get_window(shell_.window);
    if (!gdk_window)
      return fail("the window is not shown");
    // A quick click may be over before this request arrives: then there is nothing to drag.
    if (press.device) {
      GdkModifierType mask{};
      gdk_window_get_device_position(gdk_window, press.device, nullptr, nullptr, &mask);
      // GDK's button masks are consecutive bits, so shifting BUTTON1 by button - 1 picks the
      // pressed button's bit; button 3 gives GDK_BUTTON3_MASK. If the button is already up, this
      // still reports success.
      if (!(mask & (GDK_BUTTON1_MASK << (press.button - 1))))
        return {};
    }
    // The window manager needs the original press's button, screen position and timestamp to
    // accept the drag.
    gtk_window_begin_resize_drag(GTK_WINDOW(shell_.window), GDK_WINDOW_EDGE_EAST, int(press.button), int(press.x_root),
                                 int(press.y_root), press.time);
    // Must follow the begin call: the window manager keeps the real release, so WebKit is given
    // one here.
    shell_.release_pointer();
    return {};
  });
}

// Not sent to the main thread: the process ends from whichever thread calls it.
void GtkWindowHost::quit(int code) { exit_now(code); }

// --- dragging from the page -------------------------------------------------------

void Shell::start_drag() {
  // Only a primary-button press can move the window; any other press, or none (button 0), is
  // ignored without a reply.
  if (press.button != 1)
    return;
  GdkWindow *gdk_window = gtk_widget_get_window(window);
  if (!gdk_window)
    return;
  if (press.device) {
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, press.device, nullptr, nullptr, &mask);
    // Same late-click check as start_resize_east, here fixed to button 1.
    if (!(mask & GDK_BUTTON1_MASK))
      return;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window), int(press.button), int(press.x_root), int(press.y_root), press.time);
  release_pointer();
}

// The window manager takes the button release of a drag; WebKit would otherwise
// think the button is still down and lose the next click.
void Shell::release_pointer() {
  // The release goes to the web view's own GdkWindow; before the view is realized there is nowhere
  // to send it.
  GdkWindow *target = gtk_widget_get_window(GTK_WIDGET(view));
  if (!target)
    return;
  // adopt takes over the new event's reference.
  auto release = Ref<GdkEvent>::adopt(gdk_event_new(GDK_BUTTON_RELEASE));
  release.get()->button.window = GDK_WINDOW(g_object_ref(target)); // freed with the event
  release.get()->button.button = press.button;
  release.get()->button.time = press.time;
  release.get()->button.x_root = press.x_root;
  release.get()->button.y_root = press.y_root;
  // Sets the device of the press so the release matches it.
  if (press.device)
    gdk_event_set_device(release.get(), press.device);
  // Delivered synchronously to the view, outside the window system's event queue.
  gtk_widget_event(GTK_WIDGET(view), release.get());
}

void Shell::bring_forward() {
  // show then deiconify cover a hidden window and a minimized one; present raises it and asks for
  // the focus.
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

namespace {

gboolean on_button_press(GtkWidget *, GdkEventButton *event, gpointer data) {
  auto *shell = static_cast<Shell *>(data);
  // Each press overwrites the last one; x_root and y_root are screen coordinates, which
  // begin_move_drag and begin_resize_drag take.
  shell->press = {event->button, event->x_root, event->y_root, event->time, gdk_event_get_device((GdkEvent *)event)};
  return FALSE; // WebKit still gets the press
}

gboolean on_drag_message(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply,
                         gpointer data) {
  // Script message signals arrive on the main thread, so start_drag may touch GTK directly.
  static_cast<Shell *>(data)->start_drag();
  auto null_value = Ref<JSCValue>::adopt(jsc_value_new_null(jsc_value_get_context(message)));
  // The page always gets null back, whether or not a drag began.
  webkit_script_message_reply_return_value(reply, null_value.get());
  // TRUE tells WebKit the reply has been handled.
  return TRUE;
}

// The application menu's quit: Control+Q anywhere in the window.
gboolean on_key_press(GtkWidget *, GdkEventKey *event, gpointer) {
  // Shift+Control+Q delivers the upper-case keyval, so both are checked.
  if ((event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q))
    exit_now(0);
  // FALSE passes every other key on to the web view.
  return FALSE;
}

// --- navigation lock ----------------------------------------------------------------

std::string page_origin(const Shell &shell) {
  // The origin that counts as the page's own: the development source with --dev, otherwise the
  // embedded app origin.
  return shell.options.dev ? std::string(config::dev_page_source) : std::string(app_origin);
}

bool is_own_page(const Shell &shell, const char *uri) {
  // A null URI is compared as an empty string.
  std::string_view u = uri ? uri : "";
  // The trailing slash stops a longer origin that merely starts with the same text from matching.
  if (u.starts_with(std::string(app_origin) + "/"))
    return true;
  return shell.options.dev && u.starts_with(config::dev_page_source);
}

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto *shell = static_cast<Shell *>(data);
  // Requests for new windows are always refused; on_create also refuses to make a view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto *action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest *req = webkit_navigation_action_get_request(action);
    // A link to one of the page's own blobs is a file it offers: save it, never show it.
    if (const char *uri = webkit_uri_request_get_uri(req); uri && is_page_blob(uri, page_origin(*shell))) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    // Any other navigation off the page's origin is silently dropped; the view stays where it is.
    if (!is_own_page(*shell, webkit_uri_request_get_uri(req))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Other decision types, and allowed navigations, get WebKit's default handling.
  return FALSE;
}

// Returning null tells WebKit not to create a view for window.open or similar requests.
GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *, gpointer) { return nullptr; }

// --- automation (WebKitWebDriver) -----------------------------------------------------

WebKitWebView *on_automation_create_view(WebKitAutomationSession *, gpointer data) {
  // The session is handed the one existing view, so a driver never opens a second window.
  return static_cast<Shell *>(data)->view;
}

void on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
  auto info = Ref<WebKitApplicationInfo>::adopt(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), std::string(config::executable_name).c_str());
  unsigned v[3] = {0, 0, 0};
  // Fields that do not parse stay 0: "2.1" becomes 2.1.0 and "1.4.2" becomes 1.4.2.
  std::sscanf(std::string(config::version()).c_str(), "%u.%u.%u", &v[0], &v[1], &v[2]);
  webkit_application_info_set_version(info.get(), guint64(v[0]), guint64(v[1]), guint64(v[2]));
  webkit_automation_session_set_application_info(session, info.get());
  // data is the Shell, passed on so the view can be handed out.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_load_for_exit(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
  // load-changed fires for every stage of a load; only the finished stage counts.
  if (event != WEBKIT_LOAD_FINISHED)
    return;
  auto *self = static_cast<Shell *>(data);
  using Ms = std::chrono::duration<double, std::milli>;
  // Measured from Options::started, which is set when the Options object is constructed.
  auto ms = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - self->options.started);
  fmt::print("page loaded after {:.1f} ms\n", ms.count());
  std::fflush(stdout);
  // exit_after_load_ms is known to hold a value here, since this handler is connected only when it
  // does; the timeout ends the process instead of returning.
  g_timeout_add(
      guint(*self->options.exit_after_load_ms), +[](gpointer) -> gboolean { exit_now(0); }, nullptr);
}

bool has_gpu_render_node() {
  // The error_code overload makes a missing or unreadable /dev/dri end the loop, giving false,
  // rather than throwing.
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD"))
      return true;
  return false;
}

} // namespace

// --- building the window --------------------------------------------------------------

Status Shell::build(const Options &opts) {
  // Stored first: page_origin and the handlers connected below read options.
  options = opts;
  register_all_commands(registry);
  anvil_page_register_resource();

  const std::string icon(config::app_id());
  GtkIconTheme *theme = gtk_icon_theme_get_default();
  if (auto folder = icon_folder(); !folder.empty())
    gtk_icon_theme_append_search_path(theme, folder.c_str());
  // A missing icon fails the whole build, so run reports the error and exits with 1.
  if (!gtk_icon_theme_has_icon(theme, icon.c_str()))
    return fail(fmt::format("the icon {} is not in the desktop's icon theme (is the application installed?)", icon));
  gtk_window_set_default_icon_name(icon.c_str());

  WebKitWebContext *context = webkit_web_context_get_default();
  // Schemes are registered on the context before any view loads from them.
  register_schemes(context);
  if (options.automation) {
    // Must be allowed on the context before the view exists, so the view can be marked as
    // controlled by automation.
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config::product_name).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), anvil::window::launch_width, anvil::window::launch_height);
  gtk_window_move(GTK_WINDOW(window), anvil::window::launch_x, anvil::window::launch_y);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  // Transparent: an RGBA visual set before the window is shown; the page paints everything.
  GdkScreen *screen = gtk_widget_get_screen(window);
  if (GdkVisual *rgba = gdk_screen_get_rgba_visual(screen))
    gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), this);
  // Closing the window by any route ends the process with code 0.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer) { exit_now(0); }), nullptr);

  auto content = Ref<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // Injected at document start in the top frame only, so the bridge exists before any page script
  // runs.
  auto script = Ref<WebKitUserScript>::adopt(webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                    nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());
  // Registers the "anvil" request handler; its replies go out through page_scripts.
  receive_requests(content.get(), bridge, page_scripts);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "anvilDrag", nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::anvilDrag", G_CALLBACK(on_drag_message), this);
  // The "anvilRaw" handler exists only in automation sessions.
  if (options.automation)
    receive_raw_requests(content.get());

  view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(),
                                   "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  GdkRGBA clear{0, 0, 0, 0};
  // With the window's RGBA visual, a clear view background lets the page's own painting decide
  // what shows through.
  webkit_web_view_set_background_color(view, &clear);
  WebKitSettings *settings = webkit_web_view_get_settings(view);
  // Inspector and console echo to stdout are on only in development.
  webkit_settings_set_enable_developer_extras(settings, options.dev);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.dev);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a GPU, WebKit composites through a software GL renderer, which is far
  // slower than its plain software painting (measured: under 1 frame/s against 25 for
  // the open console) and holds about 140 MB more; paint in software there.
  if (!has_gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  save_page_downloads(context, view, events, page_origin(*this));
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  // A page's window.close() destroys the GTK window, whose destroy handler ends the process.
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView *, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // The tray is built against the window; its result is kept in Shell so the indicator lives as
  // long as the process.
  TRY(built_tray, build_tray(window));
  tray = std::move(built_tray);

  if (options.exit_after_load_ms)
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_for_exit), this);

  window_ops = std::make_shared<GtkWindowOps>(GTK_WINDOW(window));
  // The returned watcher is stored so it stays alive with the Shell.
  geometry_watcher = restore_and_watch(window_ops, GTK_WINDOW(window));

  // All handlers are connected before the first load, so even the first navigation passes the
  // policy check.
  webkit_web_view_load_uri(view, options.dev ? std::string(config::dev_page_source).c_str() : app_page);
  gtk_widget_show_all(window);
  return {};
}

} // namespace anvil::shell
