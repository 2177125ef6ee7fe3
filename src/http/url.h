// URLs as RFC 3986 reads them, through libcurl's URL API: the one parser of URLs in
// the back end (the Port Director's check, the guarded client's host rule, the
// client's redirects all read a URL the same way).
//
// Thread safety: plain functions; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace anvil::http {

struct Url {
  std::string scheme;                     // lower-cased
  std::string host;                       // lower-cased as libcurl gives it, IPv6 in brackets; "" when none
  std::optional<uint16_t> port;           // the port written in the URL
  std::optional<uint16_t> effective_port; // the written port, else the scheme's default when libcurl knows one
};

// Parses an absolute URL of any scheme. Error: libcurl's description ("Malformed
// input to a URL function", "Port number was not a decimal number between 0 and
// 65535"), or why libcurl could not be loaded.
Expected<Url> parse_url(std::string_view text);

// The absolute URL that reference names when read against base (RFC 3986, section
// 5), as for a redirect's Location. Error: libcurl's description.
Expected<std::string> resolve_url(std::string_view base, std::string_view reference);

// "scheme://host:port" with the scheme's default port filled in, lower-cased; ""
// when text does not parse. Two URLs with the same origin reach the same server.
std::string origin_of(std::string_view text);

} // namespace anvil::http
