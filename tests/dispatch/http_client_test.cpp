// The HTTP client against the stand-in runtime on loopback: redirects under the
// caller's control, headers across hosts, the time limit and the connect guard.
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "egress/guarded_client.h"
#include "http/client.h"
#include "support/standin.h"

namespace anvil::http {
namespace {

using test::SilentListener;
using test::StandinRuntime;

// A single StandinRuntime is started on first use and shared by every test in this file for the
// rest of the process. Each test calls reset() first, because scripted replies and recorded
// requests would otherwise carry over.
StandinRuntime &runtime() {
  static auto instance = StandinRuntime::start();
  return *instance;
}

// Reduces each recorded request to "METHOD /path", in the order requests() returns them, which is
// the form the tables list.
std::vector<std::string> seen(StandinRuntime &r) {
  std::vector<std::string> out;
  for (const auto &request : r.requests())
    out.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
  return out;
}

// Shared by post() and by the test that checks the body reaches a later hop byte for byte.
const std::string body = R"({"model":"m","messages":[]})";

// Every table case starts as this POST, so redirects that keep or drop the method and body can be
// told apart.
Request post(std::string url) {
  return Request{Method::Post, std::move(url), {{"Content-Type", "application/json"}}, body};
}

// None leaves on_redirect unset; StopAtSecond and Refuse install the two callbacks built in the
// test.
enum class Policy { None, StopAtSecond, Refuse };

struct RedirectCase {
  const char *name;
  // The script handed to reply_with, describing how the runtime answers.
  Json replies;
  int max_redirects;
  Policy policy;
  long status;         // 0: the request fails
  const char *failure; // "Unreachable ..." / "Refused ..." with hop, or nullptr
  std::vector<std::string> seen;
};
void PrintTo(const RedirectCase &c, std::ostream *os) { *os << c.name; }

class Redirects : public testing::TestWithParam<RedirectCase> {};

TEST_P(Redirects, FollowWithinTheCallersRules) {
  const auto &c = GetParam();
  runtime().reset();
  runtime().reply_with(c.replies);
  Options options;
  options.max_redirects = c.max_redirects;
  if (c.policy == Policy::StopAtSecond)
    options.on_redirect = [](Redirect &r) -> Expected<RedirectAction> {
      return r.followed == 1 ? RedirectAction::Stop : RedirectAction::Follow;
    };
  if (c.policy == Policy::Refuse)
    options.on_redirect = [](Redirect &r) -> Expected<RedirectAction> { return fail("no thanks: " + r.to); };
  auto client = Client::create(options);
  ASSERT_TRUE(client.has_value());

  auto response = client->send(post(runtime().url("/v1/chat/completions")));
  if (c.status == 0) {
    ASSERT_FALSE(response.has_value());
    const auto &f = response.error();
    // Flattens kind, hop and message into one line, so the table can state the whole failure as
    // text.
    std::string described =
        (f.kind == Failure::Kind::Refused ? "Refused " : "Unreachable ") + std::to_string(f.hop) + ": " + f.message;
    std::string expected = c.failure;
    const std::string port = std::to_string(runtime().port());
    // The runtime's port differs from run to run, so the table writes {port} and each occurrence
    // is replaced here; 6 is the length of "{port}".
    for (size_t at; (at = expected.find("{port}")) != std::string::npos;)
      expected.replace(at, 6, port);
    EXPECT_EQ(described, expected);
  } else {
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, c.status);
  }
  // Checked even for failing sends: a refused redirect must leave no request of its own on the
  // runtime.
  EXPECT_EQ(seen(runtime()), c.seen);
}

// A 302 chain turns the POST into GETs, and 303 does the same, while 307 and 308 keep the POST. A
// 300, and a 302 without Location, are returned as they are. max_redirects counts followed hops:
// with chain 3 and a limit of 2, three requests go out and the third 302 is returned, and with a
// limit of 0 the first 302 is returned. A relative Location resolves against the current path, so
// "api/chat" from /v1/chat/completions becomes /v1/chat/api/chat, which 404s. An unparseable
// Location fails as Unreachable at hop 1.
INSTANTIATE_TEST_SUITE_P(
    Table, Redirects,
    testing::Values(
        RedirectCase{"no_redirect", Json::array(), 10, Policy::None, 200, nullptr, {"POST /v1/chat/completions"}},
        // The chain ends in a GET of a POST-only path: the runtime's own 404.
        RedirectCase{"found_chain_continues_as_get",
                     Json::array({{{"chain", 3}}}),
                     10,
                     Policy::None,
                     404,
                     nullptr,
                     {"POST /v1/chat/completions", "GET /v1/chat/completions", "GET /v1/chat/completions",
                      "GET /v1/chat/completions"}},
        RedirectCase{"hop_limit_returns_the_redirect",
                     Json::array({{{"chain", 3}}}),
                     2,
                     Policy::None,
                     302,
                     nullptr,
                     {"POST /v1/chat/completions", "GET /v1/chat/completions", "GET /v1/chat/completions"}},
        RedirectCase{"zero_hops_returns_the_first_redirect",
                     Json::array({{{"chain", 1}}}),
                     0,
                     Policy::None,
                     302,
                     nullptr,
                     {"POST /v1/chat/completions"}},
        RedirectCase{"see_other_becomes_get",
                     Json::array({{{"redirect", "/v1/models"}, {"status", 303}}}),
                     10,
                     Policy::None,
                     200,
                     nullptr,
                     {"POST /v1/chat/completions", "GET /v1/models"}},
        RedirectCase{"temporary_keeps_post",
                     Json::array({{{"redirect", "/api/chat"}, {"status", 307}}}),
                     10,
                     Policy::None,
                     200,
                     nullptr,
                     {"POST /v1/chat/completions", "POST /api/chat"}},
        RedirectCase{"permanent_308_keeps_post",
                     Json::array({{{"redirect", "api/chat"}, {"status", 308}}}),
                     10,
                     Policy::None,
                     404,
                     nullptr,
                     {"POST /v1/chat/completions", "POST /v1/chat/api/chat"}},
        RedirectCase{"multiple_choices_not_followed",
                     Json::array({{{"redirect", "/api/chat"}, {"status", 300}}}),
                     10,
                     Policy::None,
                     300,
                     nullptr,
                     {"POST /v1/chat/completions"}},
        RedirectCase{"redirect_without_location_is_final",
                     Json::array({{{"status", 302}, {"body", "moved"}}}),
                     10,
                     Policy::None,
                     302,
                     nullptr,
                     {"POST /v1/chat/completions"}},
        RedirectCase{"policy_stops_at_second",
                     Json::array({{{"chain", 3}}}),
                     10,
                     Policy::StopAtSecond,
                     302,
                     nullptr,
                     {"POST /v1/chat/completions", "GET /v1/chat/completions"}},
        RedirectCase{"policy_refusal_fails_the_request",
                     Json::array({{{"redirect", "/next"}, {"status", 307}}}),
                     10,
                     Policy::Refuse,
                     0,
                     "Refused 1: no thanks: http://127.0.0.1:{port}/next",
                     {"POST /v1/chat/completions"}},
        RedirectCase{"unparseable_location",
                     Json::array({{{"redirect", "http://exa mple/"}}}),
                     10,
                     Policy::None,
                     0,
                     "Unreachable 1: Redirect to an unparseable location 'http://exa mple/': Bad hostname",
                     {"POST /v1/chat/completions"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Only the 307 hop repeats the original body and Content-Type. The following redirect, scripted
// without a status, turns the request into a GET, which has an empty body and no Content-Type
// header.
TEST(Redirects, PostBodyTravelsWithTemporaryRedirectOnly) {
  runtime().reset();
  runtime().reply_with(Json::array({{{"redirect", "/api/chat"}, {"status", 307}}, {{"redirect", "/v1/models"}}}));
  auto client = Client::create();
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->send(post(runtime().url("/v1/chat/completions"))).has_value());
  auto requests = runtime().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["raw"], body);
  EXPECT_EQ(requests[1]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(requests[2]["raw"], "");
  EXPECT_FALSE(requests[2]["headers"].contains("Content-Type"));
}

// Authorization and Cookie survive the same-origin hop to /again. They are stripped once the chain
// reaches the other runtime and stay stripped when it returns to /back. X-Trace carries across
// hosts.
TEST(Redirects, CredentialsStayWithTheFirstOriginForGood) {
  auto other = StandinRuntime::start();
  runtime().reset();
  // first -> first (same origin) -> other -> first
  runtime().reply_with(
      Json::array({{{"redirect", "/again"}, {"status", 307}}, {{"redirect", other->url("/there")}, {"status", 307}}}));
  other->reply_with(Json::array({{{"redirect", runtime().url("/back")}, {"status", 307}}}));
  Options options;
  // The callback can edit the headers of the next request; erasing X-Hop-Once here removes it from
  // the hop that follows.
  options.on_redirect = [](Redirect &r) -> Expected<RedirectAction> {
    std::erase_if(r.headers, [](const Header &h) { return h.name == "X-Hop-Once"; });
    return RedirectAction::Follow;
  };
  auto client = Client::create(options);
  ASSERT_TRUE(client.has_value());
  Request request = post(runtime().url("/start"));
  request.headers.push_back({"Authorization", "Splunk secret"});
  request.headers.push_back({"Cookie", "a=b"});
  request.headers.push_back({"X-Hop-Once", "1"});
  request.headers.push_back({"X-Trace", "t"});
  ASSERT_TRUE(client->send(request).has_value());

  auto first = runtime().requests();
  auto second = other->requests();
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0]["headers"]["Authorization"], "Splunk secret");
  EXPECT_EQ(first[0]["headers"]["X-Hop-Once"], "1");
  EXPECT_EQ(first[1]["headers"]["Authorization"], "Splunk secret"); // same origin
  EXPECT_FALSE(first[1]["headers"].contains("X-Hop-Once"));         // dropped by the policy
  EXPECT_FALSE(second[0]["headers"].contains("Authorization"));
  EXPECT_FALSE(second[0]["headers"].contains("Cookie"));
  EXPECT_EQ(second[0]["headers"]["X-Trace"], "t");
  EXPECT_EQ(first[2]["path"], "/back");
  EXPECT_FALSE(first[2]["headers"].contains("Authorization")); // not restored on the way back
}

TEST(TimeLimit, CoversTheWholeChain) {
  runtime().reset();
  // Each hop alone fits in the limit with a wide margin; the two together do not.
  runtime().reply_with(Json::array({{{"redirect", "/slow"}, {"delay", 2.0}}, {{"delay", 2.0}}}));
  // The 3000 ms limit spans the whole send rather than each hop: the two 2 s delays add up to 4 s,
  // so the send fails at hop 1 as Unreachable instead of returning a reply.
  auto client = Client::create({.time_limit = std::chrono::milliseconds(3000)});
  ASSERT_TRUE(client.has_value());
  auto response = client->send(Request{Method::Get, runtime().url("/v1/models")});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Failure::Kind::Unreachable);
  EXPECT_EQ(response.error().hop, 1);
  EXPECT_TRUE(test::matches("Operation timed out after # milliseconds with # bytes received", response.error().message))
      << response.error().message;
}

TEST(ReplySize, LargerThanTheCapFails) {
  runtime().reset();
  runtime().reply_with(Json::array({{{"html", std::string(100, 'x')}}}));
  // A reply carrying 100 characters exceeds the 16-byte cap; the error message names the cap, not
  // the reply's size.
  auto client = Client::create({.max_body_bytes = 16});
  ASSERT_TRUE(client.has_value());
  auto response = client->send(Request{Method::Get, runtime().url("/")});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message, "Reply larger than 16 bytes");
}

// on_connect runs before each socket connects, receiving the hop and the resolved address. A
// failed Status refuses that destination as Refused, carrying the callback's message.
TEST(ConnectGuard, RefusedDestinationsNeverSeeAConnection) {
  SilentListener listener;
  runtime().reset();
  runtime().reply_with(Json::array({{{"redirectPort", listener.port()}}}));
  std::vector<int> hops;
  Options options;
  // Bounds the test if a connection to the listener were ever let through.
  options.time_limit = std::chrono::seconds(5);
  options.on_connect = [&](const Connection &c) -> Status {
    hops.push_back(c.hop);
    // The cast pointer is read only after sa_family is found to be AF_INET; ntohs turns the port
    // from network byte order.
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(c.address);
    if (c.address->sa_family == AF_INET && ntohs(v4->sin_port) == listener.port())
      return fail("not that one");
    return {};
  };
  auto client = Client::create(options);
  ASSERT_TRUE(client.has_value());

  auto direct = client->send(Request{Method::Get, fmt::format("http://127.0.0.1:{}/", listener.port())});
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind, Failure::Kind::Refused);
  EXPECT_EQ(direct.error().hop, 0);
  EXPECT_EQ(direct.error().message, "not that one");

  auto redirected = client->send(Request{Method::Get, runtime().url("/v1/models")});
  ASSERT_FALSE(redirected.has_value());
  EXPECT_EQ(redirected.error().kind, Failure::Kind::Refused);
  EXPECT_EQ(redirected.error().hop, 1);
  EXPECT_EQ(redirected.error().message, "not that one");

  EXPECT_EQ(listener.connections(), 0);
  // Three guard calls in all: hop 0 for the direct send, then in the second send hop 0 for the
  // runtime and hop 1 for the redirect to the listener. The listener saw no connection from either
  // refusal.
  EXPECT_EQ(hops, (std::vector<int>{0, 0, 1}));
}

// The dispatch client's own guard, reached directly (callers test the URL first):
// the socket for a user-blocked port is never opened.
TEST(ConnectGuard, DispatchClientChecksTheRealDestination) {
  SilentListener listener;
  // user_ports holds the listener's own port, so the guard refuses it at connect time, with the
  // wording that lacks "on redirect".
  auto client = egress::guarded_client(
      {.reach = egress::Reach::ThisMachine, .user_ports = {listener.port()}, .time_limit = std::chrono::seconds(5)});
  ASSERT_TRUE(client.has_value());
  auto response = client->send(Request{Method::Get, fmt::format("http://127.0.0.1:{}/", listener.port())});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Failure::Kind::Refused);
  EXPECT_EQ(response.error().hop, 0);
  EXPECT_EQ(response.error().message,
            fmt::format("Blocked by Port Director: Port {} is user-blocked", listener.port()));
  EXPECT_EQ(listener.connections(), 0);
}

TEST(Failures, NothingListening) {
  const uint16_t port = test::unused_port();
  auto client = Client::create();
  ASSERT_TRUE(client.has_value());
  auto response = client->send(Request{Method::Get, fmt::format("http://127.0.0.1:{}/", port)});
  ASSERT_FALSE(response.has_value());
  // In these tests Refused comes only from the caller's callbacks or guard; a connection the
  // network itself fails is reported as Unreachable at hop 0's send.
  EXPECT_EQ(response.error().kind, Failure::Kind::Unreachable);
  EXPECT_TRUE(
      test::matches(fmt::format("Failed to connect to 127.0.0.1 port {} after # ms: Couldn't connect to server", port),
                    response.error().message))
      << response.error().message;
}

} // namespace
} // namespace anvil::http
