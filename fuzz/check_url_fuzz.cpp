// The Port Director's URL and host checks on arbitrary text. Pure functions: nothing
// here resolves a name or opens a connection.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "egress/egress.h"
#include "lib/utf8.h"

namespace {
void must(bool condition) {
  if (!condition)
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first bytes choose the operator's own blocked ports; the rest is the URL.
  std::vector<uint16_t> user_ports;
  std::size_t at = 0;
  if (size > 0) {
    std::size_t count = data[0] % 4;
    at = 1;
    for (std::size_t i = 0; i < count && at + 1 < size; ++i, at += 2)
      user_ports.push_back(static_cast<uint16_t>(data[at] << 8 | data[at + 1]));
  }
  std::string_view url(reinterpret_cast<const char *>(data) + at, size - at);
  auto checked = anvil::egress::check_url(url, user_ports);
  if (!checked)
    must(!checked.error().empty());
  if (checked) {
    // Only the two web schemes pass, in any letter case.
    std::string head(url.substr(0, 6));
    for (auto &c : head)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    must(head.starts_with("http:") || head.starts_with("https:"));
  }
  // Only names of this machine pass, judged here independently: the name itself, or
  // an address literal (nothing after a NUL may be ignored) in the loopback ranges.
  if (anvil::egress::check_local_host(url)) {
    must(url.find('\0') == std::string_view::npos);
    std::string name(url);
    for (auto &c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool local = name == "localhost" || name == "localhost.";
    in_addr v4{};
    in6_addr v6{};
    if (!local && inet_pton(AF_INET, name.c_str(), &v4) == 1)
      local = (ntohl(v4.s_addr) >> 24) == 127;
    if (!local && name.size() > 2 && name.front() == '[' && name.back() == ']' &&
        inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1) {
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      local = IN6_IS_ADDR_LOOPBACK(&v6) || (std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127);
    }
    must(local);
  }
  return 0;
}
