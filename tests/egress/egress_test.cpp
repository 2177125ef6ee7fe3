#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include "commands/all_commands.h"
#include "egress/egress.h"
#include "lib/registry.h"

namespace anvil::egress {
namespace {

struct UrlCase {
  const char *name;
  const char *url;
  std::vector<uint16_t> user_ports;
  const char *refusal; // nullptr: passes
};
void PrintTo(const UrlCase &c, std::ostream *os) { *os << c.name; }

class CheckUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(CheckUrl, AnswersTheFirstRuleThatFires) {
  const auto &c = GetParam();
  auto result = check_url(c.url, c.user_ports);
  if (c.refusal == nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckUrl,
    testing::Values(
        UrlCase{"ollama_port_passes", "http://localhost:11434/api/chat", {}, nullptr},
        UrlCase{"user_list_refuses", "http://localhost:11434/api/chat", {11434}, "Port 11434 is user-blocked"},
        UrlCase{"user_list_other_port_passes", "http://localhost:11434/", {1234, 8000}, nullptr},
        UrlCase{"http_default_port_is_80", "http://localhost/", {80}, "Port 80 is user-blocked"},
        UrlCase{"http_default_port_passes", "http://localhost/", {}, nullptr},
        UrlCase{"https_default_port_is_443", "https://localhost/", {443}, "Port 443 is user-blocked"},
        UrlCase{"https_default_not_80", "https://localhost/", {80}, nullptr},
        UrlCase{"explicit_default_port", "http://localhost:80/", {80}, "Port 80 is user-blocked"},
        UrlCase{"ssh_standard", "http://localhost:22/", {}, "Port 22 is standard blocked"},
        UrlCase{"smtp_standard", "http://localhost:25/", {}, "Port 25 is standard blocked"},
        UrlCase{"irc_tls_standard", "https://localhost:6697/", {}, "Port 6697 is standard blocked"},
        UrlCase{"high_risk", "http://localhost:8888/", {}, "Port 8888 is high-risk"},
        UrlCase{"high_risk_wins_over_user", "http://localhost:8888/", {8888}, "Port 8888 is high-risk"},
        UrlCase{"standard_wins_over_user", "http://localhost:3389/", {3389}, "Port 3389 is standard blocked"},
        UrlCase{"ftp_scheme", "ftp://localhost:21/", {}, "Scheme 'ftp' is not permitted for agent traffic"},
        UrlCase{"file_scheme", "file:///etc/passwd", {}, "Scheme 'file' is not permitted for agent traffic"},
        UrlCase{"scheme_before_port", "ftp://localhost:22/", {}, "Scheme 'ftp' is not permitted for agent traffic"},
        UrlCase{"upper_case_scheme_and_host", "HTTP://LOCALHOST:11434/", {}, nullptr},
        UrlCase{"upper_case_still_checked", "HTTPS://LOCALHOST:22/", {}, "Port 22 is standard blocked"},
        UrlCase{"schemeless_host_port",
                "localhost:11434",
                {},
                "Unparseable URL: Unsupported number of slashes following scheme"},
        UrlCase{"schemeless_blocked_port",
                "localhost:22",
                {},
                "Unparseable URL: Unsupported number of slashes following scheme"},
        UrlCase{"ipv6_literal_passes", "http://[::1]:11434/v1/models", {}, nullptr},
        UrlCase{"ipv6_literal_blocked", "http://[::1]:22/", {}, "Port 22 is standard blocked"},
        UrlCase{"ipv6_default_port", "http://[::1]/", {80}, "Port 80 is user-blocked"},
        UrlCase{"userinfo_does_not_hide_port", "http://a@localhost:22", {}, "Port 22 is standard blocked"},
        UrlCase{"userinfo_with_colon", "http://a:11434@localhost:23/", {}, "Port 23 is standard blocked"},
        UrlCase{"port_out_of_range",
                "http://localhost:70000/",
                {},
                "Unparseable URL: Port number was not a decimal number between 0 and 65535"},
        UrlCase{"empty", "", {}, "Unparseable URL: Bad scheme"},
        UrlCase{"no_host", "http://", {}, "Unparseable URL: No host part in the URL"},
        UrlCase{"space_in_host", "http://local host/", {}, "Unparseable URL: Bad hostname"}),
    [](const auto &info) { return std::string(info.param.name); });

struct HostCase {
  const char *name;
  const char *host;
  bool local;
};
void PrintTo(const HostCase &c, std::ostream *os) { *os << c.name; }

class CheckLocalHost : public testing::TestWithParam<HostCase> {};

TEST_P(CheckLocalHost, AcceptsOnlyNamesOfThisMachine) {
  const auto &c = GetParam();
  auto result = check_local_host(c.host);
  if (c.local) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::string("Host ") + c.host + " is not on this machine");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckLocalHost,
    testing::Values(HostCase{"localhost", "localhost", true}, HostCase{"upper_case", "LocalHost", true},
                    HostCase{"loopback_v4", "127.0.0.1", true}, HostCase{"loopback_v4_other", "127.0.0.2", true},
                    HostCase{"loopback_v6", "[::1]", true}, HostCase{"v4_mapped_loopback", "[::ffff:127.0.0.1]", true},
                    HostCase{"private_v4", "10.0.0.1", false}, HostCase{"public_v4", "93.184.216.34", false},
                    HostCase{"unspecified_v4", "0.0.0.0", false}, HostCase{"v6_unspecified", "[::]", false},
                    HostCase{"v6_link_local", "[fe80::1]", false},
                    HostCase{"v4_mapped_remote", "[::ffff:10.0.0.1]", false},
                    HostCase{"other_name", "example.com", false},
                    HostCase{"localhost_lookalike", "localhost.example.com", false},
                    HostCase{"sub_localhost", "evil.localhost", false}, HostCase{"empty", "", false}),
    [](const auto &info) { return std::string(info.param.name); });

// The address parser stops at a NUL; what follows it must not be ignored.
TEST(CheckLocalHostNul, NameWithANulInsideIsRefused) {
  for (const std::string host :
       {std::string("127.0.0.1\0.example.com", 22), std::string("[::1]\0x", 7), std::string("127.0.0.1\0", 10)}) {
    auto result = check_local_host(host);
    ASSERT_FALSE(result.has_value()) << host;
    EXPECT_EQ(result.error(), "Host " + host + " is not on this machine");
  }
}

struct DestinationCase {
  const char *name;
  int family;
  const char *address;
  uint16_t port;
  std::vector<uint16_t> user_ports;
  const char *refusal; // nullptr: allowed
};
void PrintTo(const DestinationCase &c, std::ostream *os) { *os << c.name; }

class CheckDestination : public testing::TestWithParam<DestinationCase> {};

TEST_P(CheckDestination, AllowsLoopbackOnUnblockedPorts) {
  const auto &c = GetParam();
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (c.family == AF_INET) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(c.port);
    ASSERT_EQ(inet_pton(AF_INET, c.address, &v4->sin_addr), 1);
    length = sizeof(sockaddr_in);
  } else if (c.family == AF_INET6) {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(c.port);
    ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
    length = sizeof(sockaddr_in6);
  } else {
    auto *un = reinterpret_cast<sockaddr_un *>(&storage);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, c.address, sizeof un->sun_path - 1);
    length = sizeof(sockaddr_un);
  }
  auto result = check_destination(reinterpret_cast<const sockaddr *>(&storage), length, c.user_ports);
  if (c.refusal == nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckDestination,
    testing::Values(
        DestinationCase{"loopback_v4", AF_INET, "127.0.0.1", 11434, {}, nullptr},
        DestinationCase{"loopback_v4_range", AF_INET, "127.1.2.3", 8080, {}, nullptr},
        DestinationCase{"loopback_v6", AF_INET6, "::1", 11434, {}, nullptr},
        DestinationCase{"v4_mapped_loopback", AF_INET6, "::ffff:127.0.0.1", 1234, {}, nullptr},
        DestinationCase{"private_v4", AF_INET, "192.168.1.10", 11434, {}, "Host 192.168.1.10 is not on this machine"},
        DestinationCase{"public_v4", AF_INET, "8.8.8.8", 80, {}, "Host 8.8.8.8 is not on this machine"},
        DestinationCase{"just_outside_loopback", AF_INET, "128.0.0.1", 80, {}, "Host 128.0.0.1 is not on this machine"},
        DestinationCase{"unspecified_v4", AF_INET, "0.0.0.0", 80, {}, "Host 0.0.0.0 is not on this machine"},
        DestinationCase{"remote_v6", AF_INET6, "2001:db8::1", 80, {}, "Host 2001:db8::1 is not on this machine"},
        DestinationCase{
            "v4_mapped_remote", AF_INET6, "::ffff:10.1.1.1", 80, {}, "Host ::ffff:10.1.1.1 is not on this machine"},
        DestinationCase{"address_before_port", AF_INET, "10.0.0.1", 22, {}, "Host 10.0.0.1 is not on this machine"},
        DestinationCase{"standard_port_on_loopback", AF_INET, "127.0.0.1", 25, {}, "Port 25 is standard blocked"},
        DestinationCase{"high_risk_on_v6", AF_INET6, "::1", 4444, {}, "Port 4444 is high-risk"},
        DestinationCase{"user_port_on_loopback", AF_INET, "127.0.0.1", 5000, {5000}, "Port 5000 is user-blocked"},
        DestinationCase{
            "unix_socket", AF_UNIX, "/tmp/x.sock", 0, {}, "Host of address family 1 is not on this machine"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CheckDestination, NullAddressIsRefused) {
  auto result = check_destination(nullptr, 0, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Host of address family -1 is not on this machine");
}

struct CommandCase {
  const char *name;
  Json args;
  const char *error; // nullptr: answers null
};
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class CheckEgressCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(CheckEgressCommand, AnswersNullOrTheBareRefusal) {
  const auto &c = GetParam();
  Registry registry;
  register_all_commands(registry);
  ASSERT_EQ(registry.find("check_egress")->thread, ThreadClass::Main);
  Context ctx;
  auto result = registry.call("check_egress", c.args, ctx);
  if (c.error == nullptr) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->is_null());
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckEgressCommand,
    testing::Values(
        CommandCase{"passes", Json{{"url", "http://localhost:11434/"}, {"customBlocklist", Json::array()}}, nullptr},
        CommandCase{"user_blocked", Json{{"url", "http://localhost:11434/"}, {"customBlocklist", {11434}}},
                    "Port 11434 is user-blocked"},
        CommandCase{"standard", Json{{"url", "http://localhost:22/"}, {"customBlocklist", Json::array()}},
                    "Port 22 is standard blocked"},
        CommandCase{"scheme", Json{{"url", "ftp://localhost/"}, {"customBlocklist", Json::array()}},
                    "Scheme 'ftp' is not permitted for agent traffic"},
        CommandCase{"list_required", Json{{"url", "http://localhost:11434/"}},
                    "invalid args `customBlocklist` for command `check_egress`: missing field `customBlocklist`"},
        CommandCase{"port_out_of_range", Json{{"url", "http://localhost/"}, {"customBlocklist", {65536}}},
                    "invalid args `customBlocklist` for command `check_egress`: invalid value: integer `65536`, "
                    "expected u16"},
        CommandCase{"url_required", Json{{"customBlocklist", Json::array()}},
                    "invalid args `url` for command `check_egress`: missing field `url`"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace anvil::egress
