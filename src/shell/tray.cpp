/*
 * Builds the application-status tray indicator and its three-item menu, and sends every item's
 * activation to one shared handler. Each item carries its identifier as object data under
 * "anvil-item"; the handler reads it back to decide whether to show, hide or exit. The icon theme
 * path is added only when the resource folder holds a hicolor tree.
 */
#include "shell/tray.h"

#include <filesystem>
#include <string_view>

#include "lib/config.h"
#include "shell/main_window.h"
#include "window/settings.h"

namespace anvil::shell {

namespace {

// The window comes through the signal's user data, as connected in build_tray; an item without the
// "anvil-item" tag does nothing.
void on_tray_item(GtkMenuItem *item, gpointer data) {
  auto *window = static_cast<GtkWidget *>(data);
  const char *id = static_cast<const char *>(g_object_get_data(G_OBJECT(item), "anvil-item"));
  if (!id)
    return;
  std::string_view which = id;
  if (which == "show") {
    // Showing first maps a window hidden by the hide item; presenting then raises it for the user.
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  } else if (which == "hide") {
    gtk_widget_hide(window);
  } else if (which == "quit") {
    exit_now(0);
  }
}

} // namespace

std::string icon_folder() {
  auto dir = config::resource_dir() / "icons";
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable folder from throwing; any error counts
  // as "not a directory" and gives the empty string.
  return std::filesystem::is_directory(dir / "hicolor", ec) ? dir.string() : std::string();
}

Expected<Ref<AppIndicator>> build_tray(GtkWidget *main_window) {
  // The application identifier serves as both the indicator's id and its icon name, so the icon is
  // looked up in the theme under that name.
  const std::string icon(config::app_id());
  auto tray = Ref<AppIndicator>::adopt(
      app_indicator_new(icon.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!tray)
    return fail("could not create the tray icon");
  if (auto folder = icon_folder(); !folder.empty())
    app_indicator_set_icon_theme_path(tray.get(), folder.c_str());
  app_indicator_set_title(tray.get(), std::string(config::product_name).c_str());
  app_indicator_set_status(tray.get(), APP_INDICATOR_STATUS_ACTIVE);
  GtkWidget *menu = gtk_menu_new();
  struct Item {
    const char *id;
    std::string_view text;
  };
  for (const Item &entry : {Item{"show", window::tray_show_text}, Item{"hide", window::tray_hide_text},
                            Item{"quit", window::tray_quit_text}}) {
    GtkWidget *item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
    // The stored pointer refers to a string literal, which has static storage duration, so
    // on_tray_item can read it whenever the item fires; the const_cast only fits
    // g_object_set_data's non-const parameter.
    g_object_set_data(G_OBJECT(item), "anvil-item", const_cast<char *>(entry.id));
    // This only sets the accelerator shown on the quit item's label; no key binding is installed
    // here.
    if (std::string_view(entry.id) == "quit")
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), GDK_KEY_q, GDK_CONTROL_MASK);
    g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), main_window);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray.get(), GTK_MENU(menu));
  return tray;
}

} // namespace anvil::shell
