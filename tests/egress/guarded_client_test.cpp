// The guarded client's two reaches, decided on redirect targets and on the addresses
// its sockets are about to open.
#include <gtest/gtest.h>

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include "egress/egress.h"
#include "egress/guarded_client.h"

namespace anvil::egress {
namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

Address ip(const char *text, uint16_t port) {
  Address a;
  if (std::strchr(text, ':')) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &v6.sin6_addr);
    std::memcpy(&a.storage, &v6, sizeof v6);
    a.length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, text, &v4.sin_addr);
    std::memcpy(&a.storage, &v4, sizeof v4);
    a.length = sizeof v4;
  }
  return a;
}

Address unix_socket() {
  Address a;
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(&a.storage, &un, sizeof un);
  a.length = sizeof un;
  return a;
}

struct ConnectionCase {
  const char *name;
  Reach reach;
  Address address;
  int hop;
  std::vector<uint16_t> user_ports;
  const char *refusal; // nullptr: allowed
};

TEST(GuardedClient, ConnectionsByReach) {
  const std::vector<ConnectionCase> cases = {
      {"local_loopback", Reach::ThisMachine, ip("127.0.0.1", 11434), 0, {}, nullptr},
      {"local_v6_loopback", Reach::ThisMachine, ip("::1", 11434), 2, {}, nullptr},
      {"local_remote_host",
       Reach::ThisMachine,
       ip("10.0.0.1", 80),
       0,
       {},
       "Blocked by Port Director: Host 10.0.0.1 is not on this machine"},
      {"local_remote_host_on_redirect",
       Reach::ThisMachine,
       ip("10.0.0.1", 80),
       1,
       {},
       "Blocked by Port Director on redirect: Host 10.0.0.1 is not on this machine"},
      {"local_user_port",
       Reach::ThisMachine,
       ip("127.0.0.1", 5000),
       0,
       {5000},
       "Blocked by Port Director: Port 5000 is user-blocked"},
      {"any_remote_host", Reach::AnyHost, ip("10.0.0.1", 443), 0, {}, nullptr},
      {"any_v6_remote_host", Reach::AnyHost, ip("2001:db8::1", 8088), 3, {}, nullptr},
      {"any_standard_port",
       Reach::AnyHost,
       ip("10.0.0.1", 25),
       0,
       {},
       "Blocked by Port Director: Port 25 is standard blocked"},
      {"any_high_risk_port_on_redirect",
       Reach::AnyHost,
       ip("10.0.0.1", 4444),
       1,
       {},
       "Blocked by Port Director on redirect: Port 4444 is high-risk"},
      {"any_user_port",
       Reach::AnyHost,
       ip("10.0.0.1", 9000),
       0,
       {9000},
       "Blocked by Port Director: Port 9000 is user-blocked"},
      {"any_no_port", Reach::AnyHost, unix_socket(), 0, {}, "Blocked by Port Director: the address has no port"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    http::Connection connection{reinterpret_cast<const sockaddr *>(&c.address.storage), c.address.length, c.hop};
    auto result = vet_connection(c.reach, connection, c.user_ports);
    if (c.refusal == nullptr)
      EXPECT_TRUE(result.has_value()) << result.error();
    else
      EXPECT_EQ(result ? "allowed" : result.error(), c.refusal);
  }
}

TEST(GuardedClient, RedirectsByReach) {
  struct Case {
    Reach reach;
    const char *target;
    const char *refusal;
  };
  const std::vector<Case> cases = {
      {Reach::ThisMachine, "http://example.com:8080/",
       "Blocked by Port Director on redirect: Host example.com is not on this machine"},
      {Reach::AnyHost, "http://example.com:8080/", nullptr},
      {Reach::AnyHost, "http://example.com:6667/",
       "Blocked by Port Director on redirect: Port 6667 is standard blocked"},
      {Reach::AnyHost, "ftp://example.com/",
       "Blocked by Port Director on redirect: Scheme 'ftp' is not permitted for agent traffic"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.target);
    http::Redirect redirect{0, 302, "https://hooks.example.com/in", c.target};
    auto result = vet_redirect(c.reach, redirect, {});
    if (c.refusal == nullptr)
      EXPECT_TRUE(result.has_value()) << result.error();
    else
      EXPECT_EQ(result ? "followed" : result.error(), c.refusal);
  }
}

} // namespace
} // namespace anvil::egress
