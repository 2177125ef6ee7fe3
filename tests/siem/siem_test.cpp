// post_siem_event against receivers on loopback, with the Authorization value given by
// a stand-in for the vault (the keyring suite covers the vault itself).
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "siem/siem.h"
#include "support/http_receiver.h"

namespace anvil::siem {
namespace {

using telemetry::decode_event;

using test::Answer;
using test::Receiver;
using test::RecordedRequest;

// The non-ASCII note lets the body rows check that UTF-8 text passes through as is.
Json test_event_json() {
  return Json::parse(R"({"id":"evt_test_1738324800000","created_at":"2025-01-31T12:00:00.000Z",
    "session_id":"siem-test","model":"test","event_type":"injection_blocked","tokens_consumed":0,"cost_usd":0,
    "rft_level":1,"wandb_mode":"LOCAL",
    "metadata":{"note":"This is a test event from Bastion Anvil — Send Test Event button."}})");
}

// A decoding error becomes an exception, so a row that does not decode fails the test that uses
// it.
TelemetryEvent event_from(const Json &json) {
  auto event = decode_event(json);
  if (!event)
    throw std::runtime_error(event.error());
  return *event;
}

TelemetryEvent test_event() { return event_from(test_event_json()); }

// The vault stand-in: a value for `siem_webhook` only, or the vault's "no key" error.
KeyReader key_reader(std::optional<std::string> value) {
  // value is captured by copy, so the reader outlives key_reader. Only the siem_webhook provider
  // gets the value; other names, or no value, get the vault's "no key" error.
  return [value](std::string_view provider) -> Expected<std::string> {
    if (provider == "siem_webhook" && value)
      return *value;
    return fail(fmt::format("No API key stored for {}", provider));
  };
}

// Every lookup fails, so posts made with it carry no Authorization header.
const KeyReader no_key = key_reader(std::nullopt);

std::string outcome(const Status &status) { return status ? "ok" : "error " + status.error(); }

// A listener on a fixed port that must see no connection; null when another program
// holds the port (the refusal is still checked, the absence of a connection cannot be).
std::unique_ptr<Receiver> watch_port(uint16_t port, std::string host = "127.0.0.1") {
  // A Receiver that cannot be created throws runtime_error, which is taken to mean another program
  // holds the port.
  try {
    return std::make_unique<Receiver>(Answer{204, {}}, std::move(host), port);
  } catch (const std::runtime_error &) {
    return nullptr;
  }
}

// A null listener counts as zero connections, so the check passes without being able to observe
// anything.
int connections(const std::unique_ptr<Receiver> &listener) { return listener ? listener->connections() : 0; }

// A loopback port that nothing listens on.
uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind takes a free port from the system; once the
  // socket is closed, nothing listens there.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------------------

struct StatusCase {
  const char *name;
  int status;
  std::string expected;
};

class SiemStatus : public testing::TestWithParam<StatusCase> {};

// The receiver gives the row's status to every request, and exactly one request must arrive, so a
// non-2xx answer is not retried.
TEST_P(SiemStatus, FinalStatusDecides) {
  Receiver receiver(Answer{GetParam().status, {}});
  EXPECT_EQ(outcome(post_siem_event(receiver.url(), test_event(), no_key)), GetParam().expected);
  EXPECT_EQ(receiver.requests().size(), 1u);
}

// Any of 200, 201 and 204 succeeds; every other status becomes "SIEM endpoint returned N".
INSTANTIATE_TEST_SUITE_P(Table, SiemStatus,
                         testing::Values(StatusCase{"ok_200", 200, "ok"},         //
                                         StatusCase{"created_201", 201, "ok"},    //
                                         StatusCase{"no_content_204", 204, "ok"}, //
                                         StatusCase{"unauthorized_401", 401, "error SIEM endpoint returned 401"},
                                         StatusCase{"forbidden_403", 403, "error SIEM endpoint returned 403"},
                                         StatusCase{"server_error_500", 500, "error SIEM endpoint returned 500"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------

struct BodyCase {
  const char *name;
  Json event;
  std::string body;
};

// A discarded JSON value means "remove the key"; any other value sets or replaces it.
Json with(Json base, const char *key, Json value) {
  if (value.is_discarded())
    base.erase(key);
  else
    base[key] = std::move(value);
  return base;
}

class SiemBody : public testing::TestWithParam<BodyCase> {};

TEST_P(SiemBody, PostsTheRecordInByteOrderAsJson) {
  Receiver receiver(Answer{204, {}});
  // The path /services/collector must reach the receiver unchanged as the request target.
  ASSERT_EQ(outcome(post_siem_event(receiver.url("/services/collector"), event_from(GetParam().event), no_key)), "ok");
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest &r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/services/collector");
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, GetParam().body);
}

// The record is wrapped under "event" beside "source":"lodestar", with keys in byte order;
// tokens_consumed and cost_usd come out as 0.0 though the input gave 0.
const std::string test_body =
    R"({"event":{"cost_usd":0.0,"created_at":"2025-01-31T12:00:00.000Z","event_type":"injection_blocked",)"
    R"("id":"evt_test_1738324800000","metadata":{"note":"This is a test event from Bastion Anvil — Send Test Event button."},)"
    R"("model":"test","rft_level":1,"session_id":"siem-test","tokens_consumed":0.0,"wandb_mode":"LOCAL"},"source":"lodestar"})";

const std::string no_metadata_body =
    R"({"event":{"cost_usd":0.0,"created_at":"2025-01-31T12:00:00.000Z","event_type":"injection_blocked",)"
    R"("id":"evt_test_1738324800000","model":"test","rft_level":1,"session_id":"siem-test","tokens_consumed":0.0,)"
    R"("wandb_mode":"LOCAL"},"source":"lodestar"})";

// Absent and null metadata both drop the key. Objects are sorted at every depth, inside arrays
// too: "Alpha" before "_" before "zeta", since 'A' (0x41) < '_' (0x5F) < 'z' (0x7A). Members
// unknown to decoding, such as "extra", are dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, SiemBody,
    testing::Values(
        BodyCase{"test_event", test_event_json(), test_body},
        BodyCase{"metadata_absent", with(test_event_json(), "metadata", Json(Json::value_t::discarded)),
                 no_metadata_body},
        BodyCase{"metadata_null", with(test_event_json(), "metadata", Json(nullptr)), no_metadata_body},
        BodyCase{
            "nested_metadata_sorted",
            with(with(with(test_event_json(), "metadata",
                           Json::parse(R"({"zeta":{"b":1,"a":[{"y":true,"x":null}]},"Alpha":"A","_":2.5})")),
                      "tokens_consumed", 1234.5),
                 "cost_usd", 0.000125),
            R"({"event":{"cost_usd":0.000125,"created_at":"2025-01-31T12:00:00.000Z","event_type":"injection_blocked",)"
            R"("id":"evt_test_1738324800000","metadata":{"Alpha":"A","_":2.5,"zeta":{"a":[{"x":null,"y":true}],"b":1}},)"
            R"("model":"test","rft_level":1,"session_id":"siem-test","tokens_consumed":1234.5,"wandb_mode":"LOCAL"},)"
            R"("source":"lodestar"})"},
        BodyCase{"unknown_members_dropped", with(test_event_json(), "extra", "x"), test_body}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------

struct AuthCase {
  const char *name;
  std::optional<std::string> stored; // nullopt: the vault has no value
  std::optional<std::string> sent;   // nullopt: no Authorization header
};

class SiemAuthorization : public testing::TestWithParam<AuthCase> {};

TEST_P(SiemAuthorization, HeaderCarriesTheStoredValueOrIsLeftOut) {
  Receiver receiver(Answer{204, {}});
  ASSERT_EQ(outcome(post_siem_event(receiver.url(), test_event(), key_reader(GetParam().stored))), "ok");
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string *header = requests[0].header("Authorization");
  EXPECT_EQ(header ? std::optional<std::string>(*header) : std::nullopt, GetParam().sent);
  // X-Injected must never appear, so a CR LF in the stored value cannot add a header.
  EXPECT_EQ(requests[0].header("X-Injected"), nullptr);
}

// A non-blank value is sent as stored, inner double space included. Blank values (including
// no-break and ideographic spaces), a line break or an embedded NUL leave the header out, and the
// post still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Table, SiemAuthorization,
    testing::Values(AuthCase{"splunk_token", "Splunk 0f5e-11aa", "Splunk 0f5e-11aa"},
                    AuthCase{"bearer_with_inner_spaces", "Bearer a  b", "Bearer a  b"},
                    AuthCase{"nothing_stored", std::nullopt, std::nullopt},
                    AuthCase{"spaces_only", "   ", std::nullopt},
                    AuthCase{"unicode_white_space_only", "\u00a0\u3000", std::nullopt},
                    AuthCase{"line_break_would_inject", "Bearer abc\r\nX-Injected: 1", std::nullopt},
                    AuthCase{"nul_would_truncate", std::string("Bearer abc\0def", 14), std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Refusals by the Port Director: nothing reaches the listener on the refused port.

struct RefusalCase {
  const char *name;
  uint16_t listen_port;
  std::string url;
  std::string expected;
};

class SiemRefusal : public testing::TestWithParam<RefusalCase> {};

// A token is supplied, so the refusal has to come before any request could carry it; the listener
// proves no connection was even opened.
TEST_P(SiemRefusal, RefusedWithoutAConnection) {
  auto listener = watch_port(GetParam().listen_port);
  EXPECT_EQ(outcome(post_siem_event(GetParam().url, test_event(), key_reader("Splunk secret-token"))),
            GetParam().expected);
  EXPECT_EQ(connections(listener), 0);
}

// The scheme is vetted as well as the port: ftp is refused with its own message.
INSTANTIATE_TEST_SUITE_P(
    Table, SiemRefusal,
    testing::Values(RefusalCase{"standard_blocked", 6667, "http://127.0.0.1:6667/hook",
                                "error Blocked by Port Director: Port 6667 is standard blocked"},
                    RefusalCase{"high_risk", 4444, "http://127.0.0.1:4444/hook",
                                "error Blocked by Port Director: Port 4444 is high-risk"},
                    RefusalCase{"foreign_scheme", 6697, "ftp://127.0.0.1:6697/hook",
                                "error Blocked by Port Director: Scheme 'ftp' is not permitted for agent traffic"}),
    [](const auto &info) { return std::string(info.param.name); });

// A port the operator may have put on the console's own blocklist is not refused here:
// the webhook is vetted against the built-in lists only.
TEST(SiemPorts, PortOutsideTheBuiltInListsIsServed) {
  // Skipped when the port is held, since the post would then reach another program.
  auto receiver = watch_port(8181);
  if (!receiver)
    GTEST_SKIP() << "port 8181 is taken by another program";
  EXPECT_EQ(outcome(post_siem_event("http://127.0.0.1:8181/hook", test_event(), no_key)), "ok");
  EXPECT_EQ(receiver->requests().size(), 1u);
}

TEST(SiemPorts, NothingListeningIsAPostFailure) {
  auto port = closed_port();
  // closed_port supplies a port nothing listens on; the regex accepts any connect time in ms.
  auto status = post_siem_event(fmt::format("http://127.0.0.1:{}/hook", port), test_event(), no_key);
  ASSERT_FALSE(status);
  EXPECT_TRUE(std::regex_match(
      status.error(),
      std::regex(fmt::format(R"(SIEM POST failed: Failed to connect to 127\.0\.0\.1 port {} after \d+ ms: )"
                             R"(Couldn't connect to server)",
                             port))))
      << status.error();
}

// ---------------------------------------------------------------------------------------
// Redirects: every target is vetted, and the header stays with the operator's host.

TEST(SiemRedirect, OtherHostGetsNoAuthorization) {
  Receiver other(Answer{204, {}}, "127.0.0.2");
  // first redirects with 307; the redirect is followed as a POST with the same body, but
  // Authorization stays behind.
  Receiver first(Answer{307, {"Location: " + other.url("/moved")}});
  ASSERT_EQ(outcome(post_siem_event(first.url(), test_event(), key_reader("Splunk secret-token"))), "ok");
  auto at_first = first.requests();
  auto at_other = other.requests();
  ASSERT_EQ(at_first.size(), 1u);
  ASSERT_EQ(at_other.size(), 1u);
  ASSERT_NE(at_first[0].header("Authorization"), nullptr);
  EXPECT_EQ(*at_first[0].header("Authorization"), "Splunk secret-token");
  EXPECT_EQ(at_other[0].header("Authorization"), nullptr);
  EXPECT_EQ(at_other[0].method, "POST");
  EXPECT_EQ(at_other[0].body, at_first[0].body);
}

TEST(SiemRedirect, OtherPortOnTheSameHostGetsNoAuthorization) {
  Receiver other(Answer{204, {}});
  // The same address on another port also counts as another origin for the header.
  Receiver first(Answer{308, {"Location: " + other.url("/moved")}});
  ASSERT_EQ(outcome(post_siem_event(first.url(), test_event(), key_reader("Splunk secret-token"))), "ok");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), nullptr);
}

struct RedirectCase {
  const char *name;
  int status;
  const char *refused_host; // with refused_port: a listener that must see no connection
  uint16_t refused_port;
  std::string location;
  std::string expected;
};

class SiemRedirectRefused : public testing::TestWithParam<RedirectCase> {};

TEST_P(SiemRedirectRefused, TargetVettedBeforeAnyConnection) {
  auto refused = watch_port(GetParam().refused_port, GetParam().refused_host);
  Receiver first(Answer{GetParam().status, {"Location: " + GetParam().location}});
  EXPECT_EQ(outcome(post_siem_event(first.url(), test_event(), key_reader("Splunk secret-token"))),
            GetParam().expected);
  // Exactly one request reaches first and the redirect is not followed, so the target is vetted
  // before any connection to it.
  EXPECT_EQ(first.requests().size(), 1u);
  EXPECT_EQ(connections(refused), 0);
}

// Refusals on a redirect carry the "on redirect" prefix, unlike refusals of the initial URL.
INSTANTIATE_TEST_SUITE_P(
    Table, SiemRedirectRefused,
    testing::Values(RedirectCase{"standard_blocked", 307, "127.0.0.1", 6667, "http://127.0.0.1:6667/hook",
                                 "error Blocked by Port Director on redirect: Port 6667 is standard blocked"},
                    RedirectCase{"high_risk", 302, "127.0.0.2", 7777, "http://127.0.0.2:7777/",
                                 "error Blocked by Port Director on redirect: Port 7777 is high-risk"},
                    RedirectCase{
                        "foreign_scheme", 308, "127.0.0.1", 6697, "gopher://127.0.0.1:6697/",
                        "error Blocked by Port Director on redirect: Scheme 'gopher' is not permitted for agent "
                        "traffic"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SiemRedirect, SameOriginKeepsAuthorization) {
  // Answers are given in turn: a 307 with a relative Location, then 401. The relative target stays
  // on the same origin, so the header is kept, and the final 401 decides the outcome.
  Receiver receiver({Answer{307, {"Location: /final"}}, Answer{401, {}}});
  EXPECT_EQ(outcome(post_siem_event(receiver.url(), test_event(), key_reader("Splunk secret-token"))),
            "error SIEM endpoint returned 401");
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/final");
  ASSERT_NE(requests[1].header("Authorization"), nullptr);
  EXPECT_EQ(*requests[1].header("Authorization"), "Splunk secret-token");
}

} // namespace
} // namespace anvil::siem
