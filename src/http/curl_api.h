// libcurl, opened at its first use rather than at process start. Most runs of the
// command-line runner make no request at all, and loading libcurl with the thirty-odd
// libraries it pulls in (TLS, Kerberos, LDAP, SSH, IDN) cost every run about 8 ms.
#pragma once

#include <curl/curl.h>

#include "lib/result.h"

namespace anvil::http {

// The libcurl entry points this program uses.
struct CurlApi {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_nextheader) easy_nextheader;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The entry points, loaded once per process (libcurl's global set-up included); the
// error says what could not be loaded, and every later call answers the same.
Expected<const CurlApi *> curl_api();

// For code that runs only after curl_api() succeeded (a handle exists, so it did).
const CurlApi &loaded_curl();

} // namespace anvil::http
