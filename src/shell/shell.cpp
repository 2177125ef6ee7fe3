#include "shell/shell.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include <fmt/format.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "bridge_script.h"
#include "commands/all_commands.h"
#include "egress/egress.h"
#include "lib/bridge.h"
#include "lib/config.h"
#include "lib/events.h"
#include "lib/executor.h"
#include "lib/registry.h"
#include "lib/single_instance.h"
#include "shell/asset_file.h"
#include "shell/downloads.h"
#include "shell/main_thread.h"
#include "shell/window_ops.h"

// From the generated page bundle.
extern "C" void anvil_page_register_resource(void);

namespace anvil::shell {

namespace {

constexpr const char *app_scheme = "bastion";
constexpr const char *app_origin = "bastion://app";
constexpr const char *app_page = "bastion://app/index.html";

struct Options {
  bool dev = false;        // load the development page source instead of the embedded page
  bool automation = false; // allow WebKitWebDriver to drive the window
  // Start-up check for support and benchmarks: print the time from start to the
  // page's load event, stay idle this long, then quit.
  std::optional<int> exit_after_load_ms;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The last button press on the web view: a window drag or resize needs it.
struct PointerPress {
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
  GdkDevice *device = nullptr;
};

class Shell;

class GtkWindowHost final : public WindowHost {
public:
  explicit GtkWindowHost(Shell &shell) : shell_(shell) {}
  Expected<std::optional<Monitor>> current_monitor() override;
  Status set_logical_size(int width, int height) override;
  Status start_resize_east() override;
  void quit(int code) override;

private:
  Shell &shell_;
};

class Shell {
public:
  Options options;
  GtkWidget *window = nullptr;
  WebKitWebView *view = nullptr;
  Registry registry;
  GtkWindowHost host{*this};
  ScriptEventSink events{[this](std::string script) { run_page_script(std::move(script)); }};
  Context context{&host, &events};
  Bridge bridge{registry, context, [](std::function<void()> job) { task_pool().spawn(std::move(job)); }};
  PointerPress press;
  AppIndicator *tray = nullptr;
  std::shared_ptr<GtkWindowOps> window_ops;
  std::shared_ptr<winstate::Watcher> geometry_watcher;

  Status build(const Options &opts);
  Status build_tray();
  void start_drag();
  void release_pointer();
  void run_page_script(std::string script);
};

[[noreturn]] void exit_now(int code) {
  std::fflush(nullptr);
  // Commands may still be in flight on pool threads (an HTTP request can take two
  // minutes); quitting must not wait for them.
  ::_exit(code);
}

// The application's icon is looked up by its theme name (the application identifier):
// installed, it is in the hicolor theme; in the build tree, the resource folder's icons/
// holds the same hicolor layout and joins the theme's search path.
std::string icon_folder() {
  auto dir = config::resource_dir() / "icons";
  std::error_code ec;
  return std::filesystem::is_directory(dir / "hicolor", ec) ? dir.string() : std::string();
}

// --- the bridge --------------------------------------------------------------

void send_reply(WebKitScriptMessageReply *reply, JSCContext *js, const CommandResult &result) {
  if (result) {
    auto text = reply_json_text(*result);
    JSCValue *value = jsc_value_new_from_json(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, result.error().c_str());
  }
}

// The page's waiting request: its reply handle and script context, held until answered.
struct PendingReply {
  WebKitScriptMessageReply *reply;
  JSCContext *js;
  PendingReply(WebKitScriptMessageReply *r, JSCContext *c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  PendingReply(const PendingReply &) = delete;
  PendingReply &operator=(const PendingReply &) = delete;
};

// A Reply for the bridge core: callable from any thread, it sends the answer on the
// window thread (at once when called there).
Reply reply_on_main(WebKitScriptMessageReply *reply, JSCContext *js) {
  auto pending = std::make_shared<PendingReply>(reply, js);
  return [pending](const CommandResult &result) {
    struct Answer {
      std::shared_ptr<PendingReply> pending;
      CommandResult result;
    };
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          std::unique_ptr<Answer> answer(static_cast<Answer *>(p));
          send_reply(answer->pending->reply, answer->pending->js, answer->result);
          return G_SOURCE_REMOVE;
        },
        new Answer{pending, result});
  };
}

gboolean on_bridge_message(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply,
                           gpointer data) {
  auto *shell = static_cast<Shell *>(data);
  JSCContext *js = jsc_value_get_context(message);
  std::string name;
  std::string args;
  if (jsc_value_is_object(message)) {
    JSCValue *cmd = jsc_value_object_get_property(message, "cmd");
    if (jsc_value_is_string(cmd)) {
      char *s = jsc_value_to_string(cmd);
      name = s;
      g_free(s);
    }
    g_object_unref(cmd);
    JSCValue *raw = jsc_value_object_get_property(message, "args");
    if (char *text = jsc_value_to_json(raw, 0)) {
      args = text;
      g_free(text);
    }
    g_object_unref(raw);
  }
  shell->bridge.handle_text(std::move(name), args, reply_on_main(reply, js));
  return TRUE;
}

gboolean on_drag_message(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply,
                         gpointer data) {
  static_cast<Shell *>(data)->start_drag();
  JSCValue *null_value = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, null_value);
  g_object_unref(null_value);
  return TRUE;
}

void Shell::run_page_script(std::string script) {
  auto *pair = new std::pair<Shell *, std::string>(this, std::move(script));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto *pair = static_cast<std::pair<Shell *, std::string> *>(p);
        if (pair->first->view)
          webkit_web_view_evaluate_javascript(pair->first->view, pair->second.c_str(), -1, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      pair, [](gpointer p) { delete static_cast<std::pair<Shell *, std::string> *>(p); });
}

// --- window commands -----------------------------------------------------------

Expected<std::optional<Monitor>> GtkWindowHost::current_monitor() {
  return on_main([this]() -> Expected<std::optional<Monitor>> {
    GdkWindow *gdk_window = gtk_widget_get_window(shell_.window);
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
    if (width <= 0 || height <= 0)
      return fail(fmt::format("cannot size the window to {}x{}", width, height));
    gtk_window_resize(GTK_WINDOW(shell_.window), width, height);
    return {};
  });
}

Status GtkWindowHost::start_resize_east() {
  return on_main([this]() -> Status {
    const auto &press = shell_.press;
    if (press.button == 0)
      return fail("no pointer press to resize from");
    GdkWindow *gdk_window = gtk_widget_get_window(shell_.window);
    if (!gdk_window)
      return fail("the window is not shown");
    // A quick click may be over before this request arrives: then there is nothing to drag.
    if (press.device) {
      GdkModifierType mask{};
      gdk_window_get_device_position(gdk_window, press.device, nullptr, nullptr, &mask);
      if (!(mask & (GDK_BUTTON1_MASK << (press.button - 1))))
        return {};
    }
    gtk_window_begin_resize_drag(GTK_WINDOW(shell_.window), GDK_WINDOW_EDGE_EAST, int(press.button), int(press.x_root),
                                 int(press.y_root), press.time);
    shell_.release_pointer();
    return {};
  });
}

void GtkWindowHost::quit(int code) { exit_now(code); }

void Shell::start_drag() {
  if (press.button != 1)
    return;
  GdkWindow *gdk_window = gtk_widget_get_window(window);
  if (!gdk_window)
    return;
  if (press.device) {
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, press.device, nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK))
      return;
  }
  gtk_window_begin_move_drag(GTK_WINDOW(window), int(press.button), int(press.x_root), int(press.y_root), press.time);
  release_pointer();
}

// The window manager takes the button release of a drag; WebKit would otherwise
// think the button is still down and lose the next click.
void Shell::release_pointer() {
  GdkWindow *target = gtk_widget_get_window(GTK_WIDGET(view));
  if (!target)
    return;
  GdkEvent *release = gdk_event_new(GDK_BUTTON_RELEASE);
  release->button.window = GDK_WINDOW(g_object_ref(target));
  release->button.button = press.button;
  release->button.time = press.time;
  release->button.x_root = press.x_root;
  release->button.y_root = press.y_root;
  if (press.device)
    gdk_event_set_device(release, press.device);
  gtk_widget_event(GTK_WIDGET(view), release);
  gdk_event_free(release);
}

gboolean on_button_press(GtkWidget *, GdkEventButton *event, gpointer data) {
  auto *shell = static_cast<Shell *>(data);
  shell->press = {event->button, event->x_root, event->y_root, event->time, gdk_event_get_device((GdkEvent *)event)};
  return FALSE; // WebKit still gets the press
}

// --- the page's schemes --------------------------------------------------------

const char *mime_type_of(const std::string &path) {
  auto ext = std::filesystem::path(path).extension().string();
  if (ext == ".html")
    return "text/html";
  if (ext == ".js" || ext == ".mjs")
    return "text/javascript";
  if (ext == ".css")
    return "text/css";
  if (ext == ".json")
    return "application/json";
  if (ext == ".svg")
    return "image/svg+xml";
  if (ext == ".png")
    return "image/png";
  if (ext == ".ico")
    return "image/x-icon";
  if (ext == ".woff2")
    return "font/woff2";
  if (ext == ".wasm")
    return "application/wasm";
  if (ext == ".mp3")
    return "audio/mpeg";
  if (ext == ".wav")
    return "audio/wav";
  return "application/octet-stream";
}

void finish(WebKitURISchemeRequest *request, GInputStream *stream, gint64 length, int status, const char *mime,
            SoupMessageHeaders *headers) {
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void fail_request(WebKitURISchemeRequest *request, int status, const std::string &message, const char *allow_origin) {
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (allow_origin)
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin);
  GBytes *bytes = g_bytes_new(message.data(), message.size());
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, stream, gint64(message.size()), status, "text/plain", headers);
}

void on_app_request(WebKitURISchemeRequest *request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/")
    path = "/index.html";
  GError *error = nullptr;
  GBytes *bytes = g_resources_lookup_data(("/app" + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (!bytes) {
    g_clear_error(&error);
    fail_request(request, 404, "Not found", nullptr);
    return;
  }
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(config::content_security_policy).c_str());
  gsize size = g_bytes_get_size(bytes);
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, stream, gint64(size), 200, mime_type_of(path), headers);
}

// asset://localhost/<absolute path>: files beneath the library's maps folder only,
// with single byte ranges for the map viewer.
void on_asset_request(WebKitURISchemeRequest *request, gpointer) {
  auto root = asset_root();
  if (!root)
    return fail_request(request, 404, root.error(), app_origin);
  // The raw URI keeps percent escapes that the decoded path would hide.
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view rest = uri;
  rest.remove_prefix(std::min(rest.size(), std::strlen("asset://")));
  auto slash = rest.find('/');
  std::string_view url_path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto relative = asset_relative_path(url_path, *root);
  if (!relative)
    return fail_request(request, 403, relative.error(), app_origin);
  auto opened = open_beneath(*root, *relative);
  if (!opened)
    return fail_request(request, 404, opened.error(), app_origin);

  std::optional<std::string> range_header;
  if (SoupMessageHeaders *in = webkit_uri_scheme_request_get_http_headers(request))
    if (const char *r = soup_message_headers_get_one(in, "Range"))
      range_header = r;
  auto answer =
      resolve_range(range_header ? std::optional<std::string_view>(*range_header) : std::nullopt, opened->size);

  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", app_origin);
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  if (answer.kind == RangeKind::Unsatisfiable) {
    soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", opened->size).c_str());
    GInputStream *empty = g_memory_input_stream_new();
    finish(request, empty, 0, 416, "application/octet-stream", headers);
    return;
  }
  if (answer.kind == RangeKind::Whole) {
    // WebKit reads the stream to its end: large files are streamed, not loaded.
    GInputStream *stream = g_unix_input_stream_new(opened->fd.release(), TRUE);
    finish(request, stream, gint64(opened->size), 200, mime_type_of(*relative), headers);
    return;
  }
  // A range is read into memory, at most max_range_bytes of it; a longer request is
  // answered with its first part, which the Content-Range header states.
  constexpr uint64_t max_range_bytes = 16u << 20;
  ByteRange range = answer.range;
  if (range.length() > max_range_bytes)
    range.end = range.start + max_range_bytes - 1;
  std::string data(range.length(), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(opened->fd.get(), data.data() + got, data.size() - got, off_t(range.start + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += size_t(n);
  }
  if (got != data.size()) {
    soup_message_headers_unref(headers);
    return fail_request(request, 500, "read failed", app_origin);
  }
  soup_message_headers_append(headers, "Content-Range",
                              fmt::format("bytes {}-{}/{}", range.start, range.end, opened->size).c_str());
  GBytes *bytes = g_bytes_new(data.data(), data.size());
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, stream, gint64(data.size()), 206, mime_type_of(*relative), headers);
}

// --- navigation lock -----------------------------------------------------------

std::string page_origin(const Shell &shell) {
  return shell.options.dev ? std::string(config::dev_page_source) : std::string(app_origin);
}

bool is_own_page(const Shell &shell, const char *uri) {
  std::string_view u = uri ? uri : "";
  if (u.starts_with(std::string(app_origin) + "/"))
    return true;
  return shell.options.dev && u.starts_with(config::dev_page_source);
}

gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto *shell = static_cast<Shell *>(data);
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
    if (!is_own_page(*shell, webkit_uri_request_get_uri(req))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *, gpointer) { return nullptr; }

// --- tray ------------------------------------------------------------------------

void on_tray_item(GtkMenuItem *item, gpointer data) {
  auto *shell = static_cast<Shell *>(data);
  const char *id = static_cast<const char *>(g_object_get_data(G_OBJECT(item), "anvil-item"));
  if (!id)
    return;
  std::string_view which = id;
  if (which == "show") {
    gtk_widget_show(shell->window);
    gtk_window_present(GTK_WINDOW(shell->window));
  } else if (which == "hide") {
    gtk_widget_hide(shell->window);
  } else if (which == "quit") {
    exit_now(0);
  }
}

Status Shell::build_tray() {
  const std::string icon(config::app_id());
  tray = app_indicator_new(icon.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray)
    return fail("could not create the tray icon");
  if (auto folder = icon_folder(); !folder.empty())
    app_indicator_set_icon_theme_path(tray, folder.c_str());
  app_indicator_set_title(tray, std::string(config::product_name).c_str());
  app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  GtkWidget *menu = gtk_menu_new();
  struct Item {
    const char *id;
    std::string_view text;
  };
  for (const Item &entry : {Item{"show", config::tray_show_text}, Item{"hide", config::tray_hide_text},
                            Item{"quit", config::tray_quit_text}}) {
    GtkWidget *item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
    g_object_set_data(G_OBJECT(item), "anvil-item", const_cast<char *>(entry.id));
    if (std::string_view(entry.id) == "quit")
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), GDK_KEY_q, GDK_CONTROL_MASK);
    g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray, GTK_MENU(menu));
  return {};
}

// The application menu's quit: Control+Q anywhere in the window.
gboolean on_key_press(GtkWidget *, GdkEventKey *event, gpointer) {
  if ((event->state & GDK_CONTROL_MASK) && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q))
    exit_now(0);
  return FALSE;
}

// --- automation (WebKitWebDriver) ---------------------------------------------------

WebKitWebView *on_automation_create_view(WebKitAutomationSession *, gpointer data) {
  return static_cast<Shell *>(data)->view;
}

void on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::executable_name).c_str());
  unsigned v[3] = {0, 0, 0};
  std::sscanf(std::string(config::version()).c_str(), "%u.%u.%u", &v[0], &v[1], &v[2]);
  webkit_application_info_set_version(info, guint64(v[0]), guint64(v[1]), guint64(v[2]));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_load_for_exit(WebKitWebView *, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED)
    return;
  auto *self = static_cast<Shell *>(data);
  using Ms = std::chrono::duration<double, std::milli>;
  auto ms = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - self->options.started);
  fmt::print("page loaded after {:.1f} ms\n", ms.count());
  std::fflush(stdout);
  g_timeout_add(
      guint(*self->options.exit_after_load_ms), +[](gpointer) -> gboolean { exit_now(0); }, nullptr);
}

bool has_gpu_render_node() {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD"))
      return true;
  return false;
}

// --- building the window ------------------------------------------------------------

Status Shell::build(const Options &opts) {
  options = opts;
  register_all_commands(registry);
  anvil_page_register_resource();

  const std::string icon(config::app_id());
  GtkIconTheme *theme = gtk_icon_theme_get_default();
  if (auto folder = icon_folder(); !folder.empty())
    gtk_icon_theme_append_search_path(theme, folder.c_str());
  if (!gtk_icon_theme_has_icon(theme, icon.c_str()))
    return fail(fmt::format("the icon {} is not in the desktop's icon theme (is the application installed?)", icon));
  gtk_window_set_default_icon_name(icon.c_str());

  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, app_scheme, on_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, this, nullptr);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config::product_name).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1560, 48);
  gtk_window_move(GTK_WINDOW(window), 24, 38);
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
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget *, gpointer) { exit_now(0); }), nullptr);

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  WebKitUserScript *script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "anvil", nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "anvilDrag", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::anvil", G_CALLBACK(on_bridge_message), this);
  g_signal_connect(content, "script-message-with-reply-received::anvilDrag", G_CALLBACK(on_drag_message), this);

  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  WebKitSettings *settings = webkit_web_view_get_settings(view);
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
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView *, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }),
                   window);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  TRY_VOID(build_tray());

  if (options.exit_after_load_ms)
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_for_exit), this);
  if (options.automation) {
    // A reply-only handler beside the registry, so that the bridge's own cost can be
    // measured against the bare message round trip.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        webkit_web_view_get_user_content_manager(view), "anvilRaw", nullptr);
    g_signal_connect(webkit_web_view_get_user_content_manager(view), "script-message-with-reply-received::anvilRaw",
                     G_CALLBACK(+[](WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply,
                                    gpointer) -> gboolean {
                       // The same answer as default_blocked_ports, without the registry.
                       static const std::string ports = Json(egress::standard_blocked_ports).dump();
                       JSCValue *v = jsc_value_new_from_json(jsc_value_get_context(message), ports.c_str());
                       webkit_script_message_reply_return_value(reply, v);
                       g_object_unref(v);
                       return TRUE;
                     }),
                     nullptr);
  }

  window_ops = std::make_shared<GtkWindowOps>(GTK_WINDOW(window));
  geometry_watcher = restore_and_watch(window_ops, GTK_WINDOW(window));

  webkit_web_view_load_uri(view, options.dev ? std::string(config::dev_page_source).c_str() : app_page);
  gtk_widget_show_all(window);
  return {};
}

} // namespace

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
          if (instance->take_requests()) {
            gtk_widget_show(shell.window);
            gtk_window_deiconify(GTK_WINDOW(shell.window));
            gtk_window_present(GTK_WINDOW(shell.window));
          }
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  gtk_main();
  return 0;
}

} // namespace anvil::shell
