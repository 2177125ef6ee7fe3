#include "egress/egress.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "http/curl_api.h"

namespace anvil::egress {
namespace {

struct UrlDeleter {
  void operator()(CURLU *url) const { http::loaded_curl().url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char *text) const { http::loaded_curl().free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

std::optional<std::string> url_part(CURLU *url, CURLUPart part) {
  char *raw = nullptr;
  if (http::loaded_curl().url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr)
    return std::nullopt;
  CurlText owned(raw);
  return std::string(owned.get());
}

bool contains(std::span<const uint16_t> ports, uint16_t port) {
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

bool is_loopback_v4(const in_addr &addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

bool is_loopback_v6(const in6_addr &addr) {
  if (IN6_IS_ADDR_LOOPBACK(&addr))
    return true;
  if (IN6_IS_ADDR_V4MAPPED(&addr))
    return addr.s6_addr[12] == 127;
  return false;
}

} // namespace

Status check_port(uint16_t port, PortList user_ports) {
  if (contains(standard_blocked_ports, port))
    return fail(fmt::format("Port {} is {}", port, "standard blocked"));
  if (contains(high_risk_ports, port))
    return fail(fmt::format("Port {} is {}", port, "high-risk"));
  if (contains(user_ports, port))
    return fail(fmt::format("Port {} is user-blocked", port));
  return {};
}

Status check_url(std::string_view text, PortList user_ports) {
  // No parser, no verdict: a URL that cannot be read is refused.
  auto api = http::curl_api();
  if (!api)
    return fail(fmt::format("Unparseable URL: {}", api.error()));
  const http::CurlApi &curl = **api;
  std::unique_ptr<CURLU, UrlDeleter> url(curl.url());
  if (!url)
    return fail("Unparseable URL: out of memory");
  // Any scheme parses, so the scheme rule (not the parser) names a foreign one.
  const std::string owned(text);
  CURLUcode rc = curl.url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK)
    return fail(fmt::format("Unparseable URL: {}", curl.url_strerror(rc)));

  const auto scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  if (scheme != "http" && scheme != "https")
    return fail(fmt::format("Scheme '{}' is not permitted for agent traffic", scheme));

  uint16_t port = 0;
  if (auto written = url_part(url.get(), CURLUPART_PORT)) {
    // The parser has already refused anything outside 0..65535.
    port = static_cast<uint16_t>(std::stoul(*written));
  } else if (scheme == "http") {
    port = 80;
  } else if (scheme == "https") {
    port = 443;
  } else {
    return fail("Target has no resolvable port");
  }
  return check_port(port, user_ports);
}

Status check_local_host(std::string_view host) {
  // The address parser stops at a NUL; "127.0.0.1\0.example" must not pass as loopback.
  if (host.find('\0') != std::string_view::npos)
    return fail(fmt::format("Host {} is not on this machine", host));
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "localhost" || name == "localhost.")
    return {};
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1 && is_loopback_v6(v6))
      return {};
  } else {
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1 && is_loopback_v4(v4))
      return {};
  }
  return fail(fmt::format("Host {} is not on this machine", host));
}

Status check_destination(const sockaddr *address, socklen_t length, PortList user_ports) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address != nullptr && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, address, sizeof v4);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    if (!is_loopback_v4(v4.sin_addr))
      return fail(fmt::format("Host {} is not on this machine", text));
    return check_port(ntohs(v4.sin_port), user_ports);
  }
  if (address != nullptr && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    if (!is_loopback_v6(v6.sin6_addr))
      return fail(fmt::format("Host {} is not on this machine", text));
    return check_port(ntohs(v6.sin6_port), user_ports);
  }
  return fail(fmt::format("Host of address family {} is not on this machine",
                          address == nullptr ? -1 : static_cast<int>(address->sa_family)));
}

std::string blocked_message(std::string_view why, int hop) {
  return hop == 0 ? fmt::format("Blocked by Port Director: {}", why)
                  : fmt::format("Blocked by Port Director on redirect: {}", why);
}

} // namespace anvil::egress
