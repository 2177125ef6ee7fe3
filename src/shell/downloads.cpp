/*
 * Saves downloads that a view's page starts from its own blobs. A Watch on the context's
 * "download-started" signal filters each download. Each accepted download gets a Pending, which
 * three handlers share. decide-destination reserves the file, failed records an error and removes
 * the file, and finished sends the path or the error as a "download-saved" event.
 */
#include "shell/downloads.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unistd.h>

#include <fmt/format.h>

namespace anvil::shell {

namespace {

struct Watch {
  WebKitWebView *view;
  EventSink *events;
  std::string page_origin;
};

// One download's reserved file, until WebKit has written it or given up.
struct Pending {
  EventSink *events;
  std::filesystem::path path;
  std::optional<std::string> error;
};

void report(EventSink &events, const Json &payload) { events.emit("download-saved", payload); }

gboolean on_decide_destination(WebKitDownload *download, const gchar *suggested, gpointer data) {
  auto *pending = static_cast<Pending *>(data);
  const char *xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const char *home = std::getenv("HOME");
  // HOME is preferred, and GLib's home folder is used only when HOME is unset.
  auto folder = download_folder(xdg ? std::optional<std::string>(xdg) : std::nullopt, home ? home : g_get_home_dir());
  auto reserved = reserve_file(folder, safe_file_name(suggested ? suggested : ""));
  if (!reserved) {
    pending->error = reserved.error();
    webkit_download_cancel(download);
    // Returning TRUE marks the destination as handled, so no other handler chooses one.
    return TRUE;
  }
  pending->path = *reserved;
  gchar *uri = g_filename_to_uri(pending->path.c_str(), nullptr, nullptr);
  // The file is the empty one reserved above: writing over it replaces nothing else.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload *, GError *error, gpointer data) {
  auto *pending = static_cast<Pending *>(data);
  // An error already set by decide-destination is kept, so the page hears the reservation's own
  // message.
  if (!pending->error)
    pending->error = fmt::format("Could not save {}: {}", pending->path.filename().string(),
                                 error ? error->message : "the download failed");
  // The reserved, possibly partly written file is removed so a failed download leaves nothing
  // behind.
  if (!pending->path.empty()) {
    std::error_code ec;
    std::filesystem::remove(pending->path, ec);
    pending->path.clear();
  }
}

// "finished" follows "failed" too, so each download is reported exactly once here.
void on_finished(WebKitDownload *, gpointer data) {
  auto *pending = static_cast<Pending *>(data);
  Json payload = Json::object();
  if (pending->error)
    payload["error"] = *pending->error;
  else
    payload["path"] = pending->path.string();
  report(*pending->events, payload);
}

void on_download_started(WebKitWebContext *, WebKitDownload *download, gpointer data) {
  auto *watch = static_cast<Watch *>(data);
  const char *uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  // Downloads from another view, or not from a blob of the page's own origin, are cancelled before
  // any file is made.
  if (webkit_download_get_web_view(download) != watch->view || !is_page_blob(uri ? uri : "", watch->page_origin)) {
    webkit_download_cancel(download);
    return;
  }
  auto *pending = new Pending{watch->events, {}, std::nullopt};
  // The download object owns the Pending and deletes it along with the download, so the handlers
  // below can use it for as long as the download emits signals.
  g_object_set_data_full(G_OBJECT(download), "anvil-pending", pending,
                         [](gpointer p) { delete static_cast<Pending *>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), pending);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), pending);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), pending);
}

} // namespace

void save_page_downloads(WebKitWebContext *context, WebKitWebView *view, EventSink &events, std::string page_origin) {
  auto *watch = new Watch{view, &events, std::move(page_origin)}; // lives as long as the context
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), watch);
}

} // namespace anvil::shell
