// The vault against a real Secret Service. These suites expect the environment that
// with-keyring.sh sets up; CTest runs each group in a session of its own:
//   Keyring*        a gnome-keyring daemon with an unlocked login keyring
//   LockedKeyring*  the same, with the login keyring locked before the first case
//   NoDefaultKeyring* a gnome-keyring daemon that has no keyring yet (creating one
//                   would need a prompt)
//   NoSecretService* a session bus where nothing provides the Secret Service
//   NoBus*          no session bus at all
//   SilentService*  a session bus where the Secret Service's name is owned by a peer
//                   that never answers
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "lib/registry.h"
#include "vault/commands.h"
#include "vault/vault.h"

namespace anvil::vault {
namespace {

// Flattens a command result into one comparable string: "ok " plus the compact JSON dump, or
// "error " plus the message. A null result reads "ok null", and a string hint keeps its JSON
// quotes, as in "ok \"sk-••••3456\"".
std::string outcome(const Expected<Json> &result) {
  return result ? "ok " + result->dump() : "error " + result.error();
}

// Dispatches by command name with a fresh default-constructed Context on each call. Argument
// parsing and the vault code both run, just as for a real caller.
std::string call(std::string_view command, const Json &args) {
  // Function-local static, so register_commands runs once, on the first call, and every suite in
  // this binary shares the result.
  static const Registry registry = [] {
    Registry r;
    register_commands(r);
    return r;
  }();
  Context ctx;
  return outcome(registry.call(command, args, ctx));
}

// Argument shapes: {"provider": name} for has/hint/delete; store adds "key". Both keep embedded
// NUL characters because they take a string_view with its length.
Json provider(std::string_view name) { return Json{{"provider", name}}; }
Json store(std::string_view name, std::string_view key) { return Json{{"provider", name}, {"key", key}}; }

// One command call and the exact outcome string it must produce.
struct Step {
  const char *command;
  Json args;
  std::string expected;
};

// A named list of steps run in order against the one keyring of the session, so a later step sees
// what an earlier one wrote. The name becomes the test name.
struct Scenario {
  const char *name;
  std::vector<Step> steps;
};

// EXPECT rather than ASSERT, so every step still runs after a mismatch. The failure text names the
// step index, the command and its arguments.
void run_steps(const std::vector<Step> &steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto &s = steps[i];
    EXPECT_EQ(call(s.command, s.args), s.expected) << "step " << i << ": " << s.command << " " << s.args.dump();
  }
}

// Shared by every table whose rows have a `name`. gtest needs these names to be unique within one
// instantiation and made of letters, digits and underscores.
auto scenario_name = [](const auto &info) { return std::string(info.param.name); };

// ---------------------------------------------------------------------------------------
// An unlocked keyring.

class KeyringScenario : public testing::TestWithParam<Scenario> {};

// All scenarios share one keyring and may run in any order. Each therefore uses provider names of
// its own ("trim", "keep", "over", ...), so none sees another's items.
TEST_P(KeyringScenario, AnswersEachStep) { run_steps(GetParam().steps); }

INSTANTIATE_TEST_SUITE_P(
    Table, KeyringScenario,
    testing::Values(
        Scenario{"surrounding_spaces_are_trimmed",
                 {{"vault_store_key", store("trim", "  \tsk-abcdef123456 \n"), "ok null"},
                  {"vault_key_hint", provider("trim"), "ok \"sk-••••3456\""},
                  {"vault_has_key", provider("trim"), "ok true"}}},
        Scenario{"spaces_only_keeps_the_earlier_value",
                 {{"vault_store_key", store("keep", "first-value-1234"), "ok null"},
                  {"vault_store_key", store("keep", "   "), "error Key is empty"},
                  {"vault_store_key", store("keep", ""), "error Key is empty"},
                  {"vault_store_key", store("keep", "\u3000\u00a0"), "error Key is empty"},
                  {"vault_key_hint", provider("keep"), "ok \"fir-••••1234\""}}},
        Scenario{"spaces_only_on_an_empty_store_creates_nothing",
                 {{"vault_store_key", store("blank", " "), "error Key is empty"},
                  {"vault_has_key", provider("blank"), "ok false"}}},
        Scenario{"overwrite_replaces_the_value",
                 {{"vault_store_key", store("over", "aaaaaaaaaaaa"), "ok null"},
                  {"vault_store_key", store("over", "zz-yyyyyyyyy9"), "ok null"},
                  {"vault_key_hint", provider("over"), "ok \"zz-••••yyy9\""}}},
        Scenario{"delete_removes_the_value",
                 {{"vault_store_key", store("gone", "abcdefghij"), "ok null"},
                  {"vault_delete_key", provider("gone"), "ok null"},
                  {"vault_has_key", provider("gone"), "ok false"},
                  {"vault_key_hint", provider("gone"), "ok null"},
                  {"vault_delete_key", provider("gone"), "ok null"}}},
        Scenario{"delete_of_a_missing_provider", {{"vault_delete_key", provider("never-stored"), "ok null"}}},
        Scenario{
            "missing_provider_has_no_value",
            {{"vault_has_key", provider("absent"), "ok false"}, {"vault_key_hint", provider("absent"), "ok null"}}},
        Scenario{"provider_name_keeps_case_and_spaces",
                 {{"vault_store_key", store("Mixed ", "upper-case-key"), "ok null"},
                  {"vault_has_key", provider("mixed "), "ok false"},
                  {"vault_has_key", provider("Mixed"), "ok false"},
                  {"vault_key_hint", provider("Mixed "), "ok \"upp-••••-key\""}}},
        Scenario{"empty_provider_name",
                 {{"vault_store_key", store("", "abcdefghij"), "error keychain unavailable: the account name is empty"},
                  {"vault_delete_key", provider(""), "error keychain unavailable: the account name is empty"},
                  {"vault_has_key", provider(""), "ok false"},
                  {"vault_key_hint", provider(""), "ok null"}}},
        Scenario{"provider_name_with_nul_names_no_other_item",
                 {{"vault_store_key", store("nul", "abcdefghij"), "ok null"},
                  {"vault_store_key", store(std::string_view("nul\0x", 5), "zzzzzzzzzz"),
                   "error keychain unavailable: the account name contains a NUL character"},
                  {"vault_key_hint", provider("nul"), "ok \"abc-••••ghij\""}}},
        Scenario{"arguments_are_checked_first",
                 {{"vault_store_key", Json{{"provider", "args"}},
                   "error invalid args `key` for command `vault_store_key`: missing field `key`"},
                  {"vault_store_key", Json{{"provider", 7}, {"key", "abc"}},
                   "error invalid args `provider` for command `vault_store_key`: invalid type: integer `7`, "
                   "expected a string"},
                  {"vault_has_key", Json::object(),
                   "error invalid args `provider` for command `vault_has_key`: missing field `provider`"}}}),
    scenario_name);

// One value stored verbatim through vault_store_key. expected is Json so that a string hint is
// compared with its JSON quotes.
struct HintCase {
  const char *name;
  std::string value;
  Json expected;
};

class KeyringHint : public testing::TestWithParam<HintCase> {};

// The "hint-" prefix keeps these providers apart from those of the other Keyring suites in the
// same keyring.
TEST_P(KeyringHint, StoredValueIsHintedNeverReturned) {
  const auto &c = GetParam();
  std::string name = std::string("hint-") + c.name;
  // ASSERT, so a failed store stops here instead of producing misleading hint and has failures.
  ASSERT_EQ(call("vault_store_key", store(name, c.value)), "ok null");
  EXPECT_EQ(call("vault_key_hint", provider(name)), "ok " + c.expected.dump());
  EXPECT_EQ(call("vault_has_key", provider(name)), "ok true");
}

// Counting is by character: "abcdefgh" has 8 and gets only "••••", while "abcdefghi" has 9 and
// gets "abc-" + "••••" + "fghi". "éééééééé" is 16 bytes but 8 characters, so it is masked fully. A
// hyphen in the fifth place is ignored and a leading one gives no prefix.
INSTANTIATE_TEST_SUITE_P(Table, KeyringHint,
                         testing::Values(HintCase{"eight", "abcdefgh", "••••"},         //
                                         HintCase{"nine", "abcdefghi", "abc-••••fghi"}, //
                                         HintCase{"twelve_hyphen_fifth", "abcd-fghijkl", "abc-••••ijkl"},
                                         HintCase{"two_letters_hyphen", "sk-proj12345", "sk-••••2345"}, //
                                         HintCase{"leading_hyphen", "-abcdefghij", "••••ghij"},         //
                                         HintCase{"nine_non_ascii", "ключ-доступ", "клю-••••ступ"},     //
                                         HintCase{"eight_non_ascii", "éééééééé", "••••"}),
                         scenario_name);

struct ReadCase {
  const char *name;
  const char *provider;
  std::string expected;
};

class KeyringRead : public testing::TestWithParam<ReadCase> {
protected:
  // Runs once before every row. It stores through store_key directly, with surrounding spaces that
  // the read must no longer show.
  static void SetUpTestSuite() { ASSERT_TRUE(store_key("read-me", "  Bearer abc.def  ")); }
};

// read_key gives the trimmed value with inner spaces kept, "Bearer abc.def". A missing or
// case-differing name gets the fixed "No API key stored for <name>". An empty name gets the
// keychain error instead.
TEST_P(KeyringRead, ReturnsTheStoredValueOrAFixedMessage) {
  auto value = read_key(GetParam().provider);
  EXPECT_EQ(value ? "value " + *value : "error " + value.error(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyringRead,
                         testing::Values(ReadCase{"stored", "read-me", "value Bearer abc.def"},
                                         ReadCase{"case_differs", "READ-ME", "error No API key stored for READ-ME"},
                                         ReadCase{"missing", "nobody", "error No API key stored for nobody"},
                                         ReadCase{"empty_name", "",
                                                  "error keychain unavailable: the account name is empty"}),
                         scenario_name);

// Items written by other programs: found by service and account alone, and a value that
// is not text counts as no value.
struct ForeignCase {
  const char *name;
  // Schema name recorded on the foreign item, differing from whatever the vault uses, to show
  // lookup ignores it.
  const char *schema;
  // Raw secret bytes, stored as-is; they need not be text.
  std::string bytes;
  std::string hint; // vault_key_hint's answer
  std::string has;  // vault_has_key's answer
};

class KeyringForeign : public testing::TestWithParam<ForeignCase> {};

TEST_P(KeyringForeign, ReadLikeTheVaultsOwn) {
  const auto &c = GetParam();
  // SECRET_SCHEMA_NONE keeps the schema name part of the item, so only the service and account
  // attributes are shared with the vault's own items.
  const SecretSchema schema = {c.schema,
                               SECRET_SCHEMA_NONE,
                               {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  std::string account = std::string("foreign-") + c.name;
  // The length is passed explicitly so bytes such as 0xff are stored unchanged.
  SecretValue *value =
      secret_value_new(c.bytes.data(), static_cast<gssize>(c.bytes.size()), "application/octet-stream");
  GError *error = nullptr;
  // Writes straight through libsecret into the default collection, under service "bastion-anvil"
  // and this row's account.
  secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "written elsewhere", value, nullptr, &error,
                                    "service", "bastion-anvil", "account", account.c_str(), nullptr);
  secret_value_unref(value);
  // The streamed message is evaluated only when the assertion fails, so error is non-null whenever
  // it is read.
  ASSERT_EQ(error, nullptr) << error->message;
  // Text bytes give a hint and true; bytes that are not UTF-8 give null and false, as if nothing
  // were stored.
  EXPECT_EQ(call("vault_key_hint", provider(account)), c.hint);
  EXPECT_EQ(call("vault_has_key", provider(account)), c.has);
  // A store replaces it: the other program's item cannot shadow the new value.
  EXPECT_EQ(call("vault_store_key", store(account, "replacement-value")), "ok null");
  EXPECT_EQ(call("vault_key_hint", provider(account)), "ok \"rep-••••alue\"");
  // "(no value)" makes a failed read show as a mismatch rather than an empty string.
  EXPECT_EQ(read_key(account).value_or("(no value)"), "replacement-value");
  // SECRET_SCHEMA_DONT_MATCH_NAME makes the search ignore schema names. It therefore counts items
  // of every schema with this service and account.
  const SecretSchema any_schema = {c.schema,
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GList *items = secret_password_search_sync(&any_schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             "bastion-anvil", "account", account.c_str(), nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  // Exactly one item: the store replaced the foreign item rather than adding a second one beside
  // it.
  EXPECT_EQ(g_list_length(items), 1u);
  g_list_free_full(items, g_object_unref);
  // Deletes so the account leaves nothing behind in the shared keyring.
  EXPECT_EQ(call("vault_delete_key", provider(account)), "ok null");
  EXPECT_EQ(call("vault_has_key", provider(account)), "ok false");
}

// Traces: "other-tool-secret" is 17 characters, giving "oth-" + "••••" + "cret". "\xff\xfe not
// text" is not UTF-8, so hint is null and has is false.
INSTANTIATE_TEST_SUITE_P(Table, KeyringForeign,
                         testing::Values(ForeignCase{"other_schema_text", "org.example.Other", "other-tool-secret",
                                                     "ok \"oth-••••cret\"", "ok true"},
                                         ForeignCase{"not_utf8", "org.example.Other", "\xff\xfe not text", "ok null",
                                                     "ok false"}),
                         scenario_name);

// ---------------------------------------------------------------------------------------
// A locked keyring: nothing may prompt, store and delete fail, reads see no value.

class LockedKeyring : public testing::TestWithParam<Scenario> {
protected:
  // Stores an item while the keyring is unlocked, then locks the default collection. The table
  // thus meets an item that exists but is locked; storing after the lock would already fail.
  static void SetUpTestSuite() {
    ASSERT_TRUE(store_key("locked-item", "sk-lockedvalue1"));
    GError *error = nullptr;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    SecretCollection *login =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    ASSERT_NE(login, nullptr);
    // g_list_free, not g_list_free_full, because the list holds no reference of its own; login is
    // released on the next line.
    GList *objects = g_list_append(nullptr, login);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(login);
    g_object_unref(service);
    // Checked only after the objects are released, so a failing lock still frees them.
    ASSERT_EQ(error, nullptr) << error->message;
  }
};

TEST_P(LockedKeyring, AnswersEachStep) { run_steps(GetParam().steps); }

// Storing fails for both an existing and a new provider. Deleting an existing item fails, while
// deleting one never stored succeeds. Reads report the locked item as absent.
INSTANTIATE_TEST_SUITE_P(
    Table, LockedKeyring,
    testing::Values(Scenario{"store_fails",
                             {{"vault_store_key", store("locked-item", "new-value-123"),
                               "error Failed to store key: the default keyring is locked"}}},
                    Scenario{"store_of_a_new_provider_fails",
                             {{"vault_store_key", store("locked-new", "new-value-123"),
                               "error Failed to store key: the default keyring is locked"}}},
                    Scenario{"delete_fails",
                             {{"vault_delete_key", provider("locked-item"),
                               "error Failed to delete key: the keyring holding the item is locked"}}},
                    Scenario{"delete_of_a_missing_provider", {{"vault_delete_key", provider("locked-new"), "ok null"}}},
                    Scenario{"reads_see_no_value",
                             {{"vault_has_key", provider("locked-item"), "ok false"},
                              {"vault_key_hint", provider("locked-item"), "ok null"}}}),
    scenario_name);

// A plain TEST whose name starts with LockedKeyring, so it runs in the locked session. read_key
// gives the same fixed text as for a provider that was never stored.
TEST(LockedKeyringRead, ReadKeyReportsNoKey) {
  auto value = read_key("locked-item");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "No API key stored for locked-item");
}

// ---------------------------------------------------------------------------------------
// A Secret Service without a default keyring: nothing is created behind the operator's back.

class NoDefaultKeyring : public testing::TestWithParam<Scenario> {};
TEST_P(NoDefaultKeyring, AnswersEachStep) { run_steps(GetParam().steps); }

// Storing reports the missing default keyring instead of creating one; reading and deleting "p"
// behave as if nothing were stored.
INSTANTIATE_TEST_SUITE_P(Table, NoDefaultKeyring,
                         testing::Values(Scenario{"store_fails",
                                                  {{"vault_store_key", store("p", "abcdefghij"),
                                                    "error Failed to store key: there is no default keyring"}}},
                                         Scenario{"nothing_to_read_or_delete",
                                                  {{"vault_has_key", provider("p"), "ok false"},
                                                   {"vault_key_hint", provider("p"), "ok null"},
                                                   {"vault_delete_key", provider("p"), "ok null"}}}),
                         scenario_name);

// ---------------------------------------------------------------------------------------
// No credential store to talk to.

class NoSecretService : public testing::TestWithParam<Scenario> {};
TEST_P(NoSecretService, AnswersEachStep) { run_steps(GetParam().steps); }

// Message bus activation error text, which store and delete pass on after "keychain unavailable:
// ".
constexpr const char *not_provided = "The name org.freedesktop.secrets was not provided by any .service files";

// Only store and delete surface the connection error; has_key and key_hint fold it into "no
// value".
INSTANTIATE_TEST_SUITE_P(Table, NoSecretService,
                         testing::Values(Scenario{"store",
                                                  {{"vault_store_key", store("p", "abcdefghij"),
                                                    std::string("error keychain unavailable: ") + not_provided}}},
                                         Scenario{"delete",
                                                  {{"vault_delete_key", provider("p"),
                                                    std::string("error keychain unavailable: ") + not_provided}}},
                                         Scenario{"reads",
                                                  {{"vault_has_key", provider("p"), "ok false"},
                                                   {"vault_key_hint", provider("p"), "ok null"}}}),
                         scenario_name);

class NoBus : public testing::TestWithParam<Scenario> {};
TEST_P(NoBus, AnswersEachStep) { run_steps(GetParam().steps); }

// GIO's error text when no session bus address is set and no display is available.
constexpr const char *no_bus = "Cannot autolaunch D-Bus without X11 $DISPLAY";

INSTANTIATE_TEST_SUITE_P(
    Table, NoBus,
    testing::Values(
        Scenario{"store",
                 {{"vault_store_key", store("p", "abcdefghij"), std::string("error keychain unavailable: ") + no_bus}}},
        Scenario{"delete", {{"vault_delete_key", provider("p"), std::string("error keychain unavailable: ") + no_bus}}},
        Scenario{"reads",
                 {{"vault_has_key", provider("p"), "ok false"}, {"vault_key_hint", provider("p"), "ok null"}}}),
    scenario_name);

// ---------------------------------------------------------------------------------------
// A peer owns the Secret Service's name and swallows every call: the time limit ends each
// operation with its own text instead of a hang.

class SilentService : public testing::Test {
protected:
  // Opens a second connection of its own to the session bus and registers it with the bus. It then
  // installs the filter before asking for the Secret Service's name. Without the filter, the
  // connection would answer calls it has no handler for with an error reply, so operations would
  // fail at once rather than time out.
  static void SetUpTestSuite() {
    GError *error = nullptr;
    peer_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    // Incoming method calls are dropped before dispatch, so none is ever answered.
    g_dbus_connection_add_filter(
        peer_,
        [](GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer) -> GDBusMessage * {
          // Returning nullptr drops the message; the filter owns it and must unref it. Outgoing
          // messages and incoming replies pass, so the RequestName reply below still arrives.
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    // -1 selects the default call timeout; the reply must have type "(u)".
    GVariant *reply = g_dbus_connection_call_sync(
        peer_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    ASSERT_EQ(answer, 1u); // primary owner
  }
  static void TearDownTestSuite() {
    // Guarded because setup may fail before a connection exists.
    if (peer_)
      g_object_unref(peer_);
  }
  // static inline, so the one connection lives for the whole suite and is shared by its tests.
  static inline GDBusConnection *peer_ = nullptr;
};

// Each call gets a 300 ms limit and no reply ever comes. store, delete and read return the same
// time-limit text naming 300 ms, while has_key and key_hint fold it into false and nullopt.
TEST_F(SilentService, EveryOperationEndsAtItsTimeLimit) {
  using namespace std::chrono_literals;
  const std::string late = "keychain unavailable: the credential store did not answer within 300 ms";
  auto stored = store_key("p", "abcdefghij", 300ms);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), late);
  auto deleted = delete_key("p", 300ms);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), late);
  auto read = read_key("p", 300ms);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), late);
  EXPECT_FALSE(has_key("p", 300ms));
  EXPECT_EQ(key_hint("p", 300ms), std::nullopt);
}

} // namespace
} // namespace anvil::vault
