/*
 * Loads libcurl on first request and fills one process-wide CurlApi with its entry points, then
 * runs libcurl's global set-up. curl_api() runs load() once and caches the outcome, success or
 * error, so every caller shares it. loaded_curl() may only be called after that outcome was a
 * success.
 */
#include "http/curl_api.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace anvil::http {
namespace {

// The soname the headers were built against.
constexpr const char *library_name = "libcurl.so.4";

// Stores the symbol in slot even when it is null, and records only the first missing name, so
// load() can try every name before reporting one.
template <class Fn> bool resolve(void *library, const char *name, Fn &slot, std::string &missing) {
  slot = reinterpret_cast<Fn>(::dlsym(library, name));
  if (slot == nullptr && missing.empty())
    missing = name;
  return slot != nullptr;
}

Expected<const CurlApi *> load() {
  // RTLD_NOW binds every symbol at load, so a broken library fails here rather than during a later
  // request.
  void *library = ::dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char *why = ::dlerror();
    return fail(fmt::format("Could not load {}: {}", library_name, why ? why : "unknown error"));
  }
  // Kept open for the life of the process, like a library linked at start.
  static CurlApi api{};
  std::string missing;
  resolve(library, "curl_global_init", api.global_init, missing);
  resolve(library, "curl_easy_init", api.easy_init, missing);
  resolve(library, "curl_easy_reset", api.easy_reset, missing);
  resolve(library, "curl_easy_cleanup", api.easy_cleanup, missing);
  resolve(library, "curl_easy_setopt", api.easy_setopt, missing);
  resolve(library, "curl_easy_perform", api.easy_perform, missing);
  resolve(library, "curl_easy_getinfo", api.easy_getinfo, missing);
  resolve(library, "curl_easy_strerror", api.easy_strerror, missing);
  resolve(library, "curl_easy_nextheader", api.easy_nextheader, missing);
  resolve(library, "curl_slist_append", api.slist_append, missing);
  resolve(library, "curl_slist_free_all", api.slist_free_all, missing);
  resolve(library, "curl_url", api.url, missing);
  resolve(library, "curl_url_set", api.url_set, missing);
  resolve(library, "curl_url_get", api.url_get, missing);
  resolve(library, "curl_url_cleanup", api.url_cleanup, missing);
  resolve(library, "curl_url_strerror", api.url_strerror, missing);
  resolve(library, "curl_free", api.free, missing);
  if (!missing.empty())
    return fail(
        fmt::format("Could not load {}: it has no {} (libcurl 7.83 or later is needed)", library_name, missing));
  // Runs only after all seventeen entry points were found, because global_init is one of them.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return fail(fmt::format("Could not load {}: its global set-up failed", library_name));
  return &api;
}

} // namespace

Expected<const CurlApi *> curl_api() {
  // A function-local static, so load() runs at most once even with concurrent first callers, and a
  // failure is never retried.
  static const Expected<const CurlApi *> loaded = load();
  return loaded;
}

// Dereferences without checking; calling it before curl_api() succeeded is undefined.
const CurlApi &loaded_curl() { return **curl_api(); }

} // namespace anvil::http
