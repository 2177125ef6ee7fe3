// The post_siem_event command end to end: the registry's decoding, the Authorization
// value read from a real Secret Service (run under with-keyring.sh), a loopback receiver.
#include <gtest/gtest.h>

#include <regex>

#include "lib/registry.h"
#include "siem/siem.h"
#include "support/http_receiver.h"
#include "vault/vault.h"

namespace anvil::siem {
namespace {

using test::Answer;
using test::Receiver;

// The record as the page sends it, with every field the command's decoding requires; the last args
// row shows a missing wandb_mode being rejected.
Json test_event() {
  return Json::parse(R"({"id":"evt_test_1738324800000","created_at":"2025-01-31T12:00:00.000Z",
    "session_id":"siem-test","model":"test","event_type":"injection_blocked","tokens_consumed":0,"cost_usd":0,
    "rft_level":1,"wandb_mode":"LOCAL"})");
}

// The registry is built once, on first use, and holds only post_siem_event. Each call gets a fresh
// Context, and the outcome is flattened to "ok <json>" or "error <text>" so rows compare one
// string.
std::string call(const Json &args) {
  static const Registry registry = [] {
    Registry r;
    r.add(post_siem_event_command());
    return r;
  }();
  Context ctx;
  auto result = registry.call("post_siem_event", args, ctx);
  return result ? "ok " + result->dump() : "error " + result.error();
}

struct VaultCase {
  const char *name;
  std::optional<std::string> stored; // given to vault_store_key; nullopt: nothing stored
  std::optional<std::string> sent;   // the Authorization header; nullopt: none
};

class SiemWithVault : public testing::TestWithParam<VaultCase> {
protected:
  void SetUp() override {
    // Clears any key left by an earlier row. The assertion requires delete_key to succeed even
    // when nothing is stored, as the nothing_stored row needs.
    ASSERT_TRUE(vault::delete_key("siem_webhook"));
    if (GetParam().stored) {
      ASSERT_TRUE(vault::store_key("siem_webhook", *GetParam().stored));
    }
  }
};

TEST_P(SiemWithVault, HeaderComesFromTheVault) {
  Receiver receiver(Answer{204, {}});
  // The command returns JSON null on success, hence "ok null".
  EXPECT_EQ(call(Json{{"url", receiver.url()}, {"event", test_event()}}), "ok null");
  auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string *header = requests[0].header("Authorization");
  // Compared as optional so that a missing header and a different value fail as distinct outcomes.
  EXPECT_EQ(header ? std::optional<std::string>(*header) : std::nullopt, GetParam().sent);
}

// stored_trimmed shows leading spaces and the trailing newline removed before the header is sent.
INSTANTIATE_TEST_SUITE_P(Table, SiemWithVault,
                         testing::Values(VaultCase{"stored_value", "Splunk 5e1f-77aa", "Splunk 5e1f-77aa"},
                                         VaultCase{"stored_trimmed", "  Bearer abc.def\n", "Bearer abc.def"},
                                         VaultCase{"nothing_stored", std::nullopt, std::nullopt}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ArgsCase {
  const char *name;
  Json args;
  std::string expected;
};

class SiemArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(SiemArgs, RejectedBeforeAnythingIsSent) { EXPECT_EQ(call(GetParam().args), GetParam().expected); }

Json without(Json event, const char *key) {
  event.erase(key);
  return event;
}

// Decoding errors name both the argument and the missing field, including a field inside event.
INSTANTIATE_TEST_SUITE_P(
    Table, SiemArgs,
    testing::Values(ArgsCase{"missing_url", Json{{"event", test_event()}},
                             "error invalid args `url` for command `post_siem_event`: missing field `url`"},
                    ArgsCase{"missing_event", Json{{"url", "http://127.0.0.1:9/"}},
                             "error invalid args `event` for command `post_siem_event`: missing field `event`"},
                    ArgsCase{"event_without_wandb_mode",
                             Json{{"url", "http://127.0.0.1:9/"}, {"event", without(test_event(), "wandb_mode")}},
                             "error invalid args `event` for command `post_siem_event`: missing field `wandb_mode`"}),
    [](const auto &info) { return std::string(info.param.name); });

// The one slow case: a receiver that takes the request and never answers.
TEST(SiemTimeout, SilentReceiverFailsAfterTheTimeLimit) {
  // A status of 0 has the receiver take the request and never answer.
  Receiver receiver(Answer{0, {}});
  auto answer = call(Json{{"url", receiver.url()}, {"event", test_event()}});
  // "1\d{4}" accepts 10000 to 19999 ms, so the time limit must lie in that range.
  EXPECT_TRUE(std::regex_match(
      answer,
      std::regex(R"(error SIEM POST failed: Operation timed out after 1\d{4} milliseconds with 0 bytes received)")))
      << answer;
  // The request did arrive; the failure comes from the timeout, not from connecting.
  EXPECT_EQ(receiver.requests().size(), 1u);
}

} // namespace
} // namespace anvil::siem
