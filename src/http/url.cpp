/*
 * Reads URLs through a libcurl CURLU handle built by parsed(), which accepts any scheme and
 * rejects embedded NULs. parse_url splits a handle into scheme, host and ports. resolve_url parses
 * the base, then sets the reference on the same handle so libcurl resolves it relative to the
 * base. origin_of builds a lower-cased comparison key from parse_url's fields.
 */
#include "http/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "http/curl_api.h"

namespace anvil::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU *url) const { loaded_curl().url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Copies the libcurl-allocated string and frees it with curl_free, so callers hold only
// std::string. Any libcurl error, such as an absent part, becomes nullopt.
std::optional<std::string> get_part(CURLU *url, CURLUPart part, unsigned flags = 0) {
  char *raw = nullptr;
  if (loaded_curl().url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr)
    return std::nullopt;
  std::string out(raw);
  loaded_curl().free(raw);
  return out;
}

std::optional<uint16_t> get_port(CURLU *url, unsigned flags) {
  auto text = get_part(url, CURLUPART_PORT, flags);
  if (!text)
    return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The parser has already refused anything outside 0..65535.
  if (ec != std::errc() || end != text->data() + text->size() || value > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(value);
}

// A handle holding text parsed as a URL of any scheme (so that the caller, not the
// parser, decides about a foreign one).
Expected<UrlHandle> parsed(std::string_view text) {
  TRY(api, curl_api());
  UrlHandle url(api->url());
  if (!url)
    return fail("out of memory");
  // A NUL would make c_str() end early, so libcurl would parse a shorter URL; such input is
  // refused as malformed.
  const std::string owned(text); // libcurl reads up to a NUL
  if (owned.find('\0') != std::string::npos)
    return fail(api->url_strerror(CURLUE_MALFORMED_INPUT));
  if (CURLUcode rc = api->url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(api->url_strerror(rc));
  return url;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

} // namespace

Expected<Url> parse_url(std::string_view text) {
  TRY(url, parsed(text));
  Url out;
  // An empty or unknown part yields "", not an error.
  out.scheme = lower(get_part(url.get(), CURLUPART_SCHEME).value_or(""));
  out.host = get_part(url.get(), CURLUPART_HOST).value_or("");
  out.port = get_port(url.get(), 0);
  out.effective_port = get_port(url.get(), CURLU_DEFAULT_PORT);
  return out;
}

Expected<std::string> resolve_url(std::string_view base, std::string_view reference) {
  TRY(url, parsed(base));
  const std::string owned(reference);
  if (owned.find('\0') != std::string::npos)
    return fail(loaded_curl().url_strerror(CURLUE_MALFORMED_INPUT));
  // The handle already holds base, so a relative reference such as "../x" resolves against it.
  if (CURLUcode rc = loaded_curl().url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return fail(loaded_curl().url_strerror(rc));
  auto out = get_part(url.get(), CURLUPART_URL);
  if (!out)
    return fail("no URL");
  return *out;
}

std::string origin_of(std::string_view text) {
  auto url = parse_url(text);
  if (!url || url->host.empty())
    return {};
  return lower(fmt::format("{}://{}:{}", url->scheme, url->host,
                           url->effective_port ? std::to_string(*url->effective_port) : std::string()));
}

} // namespace anvil::http
