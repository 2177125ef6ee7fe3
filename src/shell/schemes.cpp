/*
 * Serves the page's two URL schemes to WebKit. Embedded page files are looked up in the registered
 * GResource bundle and answered at once on the main thread, with the content-security policy
 * attached. Asset requests pass their raw URI and any Range header to serve_asset on a pool
 * thread, then come back to the main thread, where send turns the AssetResponse into a WebKit
 * response streamed either from an open file descriptor or from an in-memory body.
 */
#include "shell/schemes.h"

#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <gio/gunixinputstream.h>

#include "lib/executor.h"
#include "shell/asset_file.h"
#include "shell/gobject.h"
#include "shell/main_thread.h"
#include "window/settings.h"

namespace anvil::shell {

namespace {

Ref<GInputStream> stream_of(std::string_view bytes) {
  // g_bytes_new copies the bytes, so the caller's storage need not outlive the stream; the memory
  // stream keeps its own reference to the GBytes.
  auto held = Ref<GBytes>::adopt(g_bytes_new(bytes.data(), bytes.size()));
  return Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(held.get()));
}

void finish(WebKitURISchemeRequest *request, Ref<GInputStream> stream, gint64 length, int status, const char *mime,
            Ref<SoupMessageHeaders> headers) {
  // length is passed on with the response, so the stream must deliver exactly that many bytes.
  auto response = Ref<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(response.get(), guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), mime);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release()); // takes them over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

Ref<SoupMessageHeaders> response_headers() {
  return Ref<SoupMessageHeaders>::adopt(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
}

void send(WebKitURISchemeRequest *request, AssetResponse answer) {
  auto headers = response_headers();
  for (const auto &[name, value] : answer.headers)
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  // A descriptor of 0 or above is streamed directly; the TRUE argument has the stream close it
  // when the stream is finalized. Otherwise the in-memory body is sent.
  auto stream = answer.stream.get() >= 0
                    ? Ref<GInputStream>::adopt(g_unix_input_stream_new(answer.stream.release(), TRUE))
                    : stream_of(answer.body);
  finish(request, std::move(stream), gint64(answer.length), answer.status, answer.content_type.c_str(),
         std::move(headers));
}

void on_app_request(WebKitURISchemeRequest *request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The bare origin and the root both serve the page's index.
  if (path.empty() || path == "/")
    path = "/index.html";
  GError *error = nullptr;
  // Resources live under "/app", so "/main.js" is looked up as "/app/main.js".
  auto bytes =
      Ref<GBytes>::adopt(g_resources_lookup_data(("/app" + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error));
  if (!bytes) {
    g_clear_error(&error);
    constexpr std::string_view not_found = "Not found";
    // The 404 carries neither the content-security policy nor any other header; its length is 9,
    // the size of "Not found".
    return finish(request, stream_of(not_found), gint64(not_found.size()), 404, "text/plain", response_headers());
  }
  auto headers = response_headers();
  soup_message_headers_append(headers.get(), "Content-Security-Policy",
                              std::string(window::content_security_policy).c_str());
  gsize size = g_bytes_get_size(bytes.get());
  auto stream = Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  // The content type is chosen from the requested path, after "/" has been mapped to
  // "/index.html".
  finish(request, std::move(stream), gint64(size), 200, mime_type_of(path), std::move(headers));
}

void on_asset_request(WebKitURISchemeRequest *request, gpointer) {
  // The raw URI keeps percent escapes that the decoded path would hide.
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  // The Range header is passed on as is, or left empty when the request has none.
  std::optional<std::string> range;
  if (SoupMessageHeaders *in = webkit_uri_scheme_request_get_http_headers(request))
    if (const char *r = soup_message_headers_get_one(in, "Range"))
      range = r;
  // Keeps its own reference to the request while the pool thread works; shared pointers keep the
  // closures copyable as the request and the answer move between threads.
  auto held = std::make_shared<Ref<WebKitURISchemeRequest>>(Ref<WebKitURISchemeRequest>::share(request));
  try {
    task_pool().spawn([held, uri = std::move(uri), range = std::move(range)]() mutable {
      // File opening and reading happen here, on the pool thread, never on the window thread.
      auto answer = std::make_shared<AssetResponse>(serve_asset(uri, range));
      // The request is let go on the window thread only, where WebKit uses it.
      run_on_main([held = std::move(held), answer] { send(held->get(), std::move(*answer)); });
    });
  } catch (const std::system_error &e) {
    // Reached when the pool cannot start a thread; the handler is already on the main thread, so
    // the refusal is sent at once.
    AssetResponse refused;
    refused.status = 503;
    refused.content_type = "text/plain";
    // The CORS header lets the page read this error body across schemes.
    refused.headers = {{"Access-Control-Allow-Origin", std::string(app_origin)}};
    refused.body = fmt::format("no thread could be started: {}", e.what());
    refused.length = refused.body.size();
    send(request, std::move(refused));
  }
}

} // namespace

void register_schemes(WebKitWebContext *context) {
  webkit_web_context_register_uri_scheme(context, app_scheme, on_app_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, nullptr, nullptr);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  // Secure schemes count as secure contexts, and CORS-enabled ones let the page fetch across them,
  // for both schemes alike.
  webkit_security_manager_register_uri_scheme_as_secure(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app_scheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, "asset");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");
}

} // namespace anvil::shell
