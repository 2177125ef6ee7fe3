// Pure parts of dispatch and discovery: request bodies, reply reading, model lists,
// and the redirect veto of the dispatch client.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/discovery.h"
#include "dispatch/dispatch.h"
#include "dispatch/reply.h"
#include "egress/guarded_client.h"
#include "lib/json.h"

namespace anvil::dispatch {
namespace {

// Gives each instantiated case its own name field as the test name, so a failing row reads as,
// say, Table/ChatBody.ollama_budget_capped; GoogleTest accepts only letters, digits and
// underscores there, and every name in this file keeps to that.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }

// One row of the chat body table: the channel picks the dialect, the three optional knobs feed the
// request, and body is the exact serialised text expected, so key order and number formatting are
// part of what is checked.
struct BodyCase {
  const char *name;
  const char *channel;
  std::optional<uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  const char *body;
};
// GoogleTest finds this overload by argument lookup and prints only the case name in failure
// output, instead of the optional fields and the long body.
void PrintTo(const BodyCase &c, std::ostream *os) { *os << c.name; }

class ChatBody : public testing::TestWithParam<BodyCase> {};

TEST_P(ChatBody, CarriesTheDerivedSettings) {
  const auto &c = GetParam();
  // Every row uses port 11434, the same model and a prompt with a non-ASCII check mark, so only
  // the channel and the knobs vary; the expected bodies hold the check mark as raw text, so dump()
  // must leave it unescaped.
  DispatchRequest request{c.channel, 11434, "llama3.2:3b", "Hi ✓", c.max_tokens, {}, c.temperature, c.top_p};
  // The dialect comes from the channel name alone; comparing dump() text rather than parsed values
  // shows that absent knobs are left out and that clamped values are written in their clamped
  // form.
  EXPECT_EQ(chat_body(dialect_for(c.channel), request).dump(), c.body);
}

// A missing max_tokens becomes 200 and anything above 500 becomes 500 (4000 and 501 alike), while
// zero passes through. temperature and top_p appear only when given, and are pulled into range:
// -1.0 to 0.0, 3.5 to 2.0, 1.4 to 1.0, -0.5 to 0.0. Dialect::Ollama nests the budget as
// options.num_predict after "stream":false; the other dialect puts max_tokens second and the knobs
// last. Only the exact lowercase "ollama" selects Dialect::Ollama, and "Ollama" does not.
INSTANTIATE_TEST_SUITE_P(
    Table, ChatBody,
    testing::Values(
        BodyCase{"ollama_default_budget", "ollama", std::nullopt, std::nullopt, std::nullopt,
                 R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"Hi ✓"}],"stream":false,)"
                 R"("options":{"num_predict":200}})"},
        BodyCase{"ollama_budget_capped", "ollama", 4000u, std::nullopt, std::nullopt,
                 R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"Hi ✓"}],"stream":false,)"
                 R"("options":{"num_predict":500}})"},
        BodyCase{"ollama_budget_zero", "ollama", 0u, std::nullopt, std::nullopt,
                 R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"Hi ✓"}],"stream":false,)"
                 R"("options":{"num_predict":0}})"},
        BodyCase{"ollama_knobs_clamped", "ollama", 150u, -1.0f, 1.4f,
                 R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"Hi ✓"}],"stream":false,)"
                 R"("options":{"num_predict":150,"temperature":0.0,"top_p":1.0}})"},
        BodyCase{"ollama_knobs_in_range", "ollama", 500u, 0.7f, 0.9f,
                 R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"Hi ✓"}],"stream":false,)"
                 R"("options":{"num_predict":500,"temperature":0.7,"top_p":0.9}})"},
        BodyCase{"ollama_top_p_only", "ollama", std::nullopt, std::nullopt, -0.5f,
                 R"({"model":"llama3.2:3b","messages":[{"role":"user","content":"Hi ✓"}],"stream":false,)"
                 R"("options":{"num_predict":200,"top_p":0.0}})"},
        BodyCase{"openai_default_budget", "vllm", std::nullopt, std::nullopt, std::nullopt,
                 R"({"model":"llama3.2:3b","max_tokens":200,"messages":[{"role":"user","content":"Hi ✓"}]})"},
        BodyCase{"openai_budget_capped", "lmstudio", 4000u, std::nullopt, std::nullopt,
                 R"({"model":"llama3.2:3b","max_tokens":500,"messages":[{"role":"user","content":"Hi ✓"}]})"},
        BodyCase{"openai_budget_boundary", "tgwui", 501u, std::nullopt, std::nullopt,
                 R"({"model":"llama3.2:3b","max_tokens":500,"messages":[{"role":"user","content":"Hi ✓"}]})"},
        BodyCase{"openai_knobs_clamped", "local2", 0u, 3.5f, 1.4f,
                 R"({"model":"llama3.2:3b","max_tokens":0,"messages":[{"role":"user","content":"Hi ✓"}],)"
                 R"("temperature":2.0,"top_p":1.0})"},
        BodyCase{"openai_temperature_only", "local3", std::nullopt, 1.0f, std::nullopt,
                 R"({"model":"llama3.2:3b","max_tokens":200,"messages":[{"role":"user","content":"Hi ✓"}],)"
                 R"("temperature":1.0})"},
        BodyCase{"capital_ollama_is_openai", "Ollama", std::nullopt, std::nullopt, std::nullopt,
                 R"({"model":"llama3.2:3b","max_tokens":200,"messages":[{"role":"user","content":"Hi ✓"}]})"}),
    case_name<BodyCase>);

// Only the Ollama dialect's URL ends in /api/chat; the other dialect, which an empty channel also
// maps to, uses /v1/chat/completions. The host is always localhost and the port is printed as
// given, even 0. unload_url takes no dialect at all.
TEST(ChatUrl, FollowsTheDialect) {
  EXPECT_EQ(chat_url(dialect_for("ollama"), 11434), "http://localhost:11434/api/chat");
  EXPECT_EQ(chat_url(dialect_for("Ollama"), 11434), "http://localhost:11434/v1/chat/completions");
  EXPECT_EQ(chat_url(dialect_for(""), 0), "http://localhost:0/v1/chat/completions");
  EXPECT_EQ(unload_url(11434), "http://localhost:11434/api/generate");
}

// Expected result of reading one reply: the two counts, the derived total and the text.
// total_tokens is what read_reply computes, not any total the reply itself carries.
struct ReplyCase {
  const char *name;
  Dialect dialect;
  const char *reply;
  uint64_t prompt_tokens;
  uint64_t completion_tokens;
  uint64_t total_tokens;
  const char *text;
};
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class ReadReply : public testing::TestWithParam<ReplyCase> {};

// Each reply is read twice, from raw bytes by the dialect's own reader and from a parsed Json by
// read_reply, and both readings must agree. Fields of the wrong type do not fail the read; they
// count as zero or as empty text.
TEST_P(ReadReply, TakesOnlyWellTypedFields) {
  const auto &c = GetParam();
  // The byte reader a request uses and the reader over a parsed document agree.
  auto bytes = c.dialect == Dialect::Ollama ? read_ollama_chat_reply(c.reply) : read_openai_chat_reply(c.reply);
  // This must hold for every row: a well-formed document with badly typed fields still reads
  // successfully.
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // ChatReply holds only the two counts and the text, so the total is checked on the read_reply
  // result alone.
  EXPECT_EQ(*bytes, (ChatReply{c.prompt_tokens, c.completion_tokens, c.text}));
  // The channel and model arguments reappear unchanged in the result's JSON, as the to_json check
  // below shows.
  auto result = read_reply(c.dialect, Json::parse(c.reply), "ollama", "m");
  EXPECT_EQ(result.prompt_tokens, c.prompt_tokens);
  EXPECT_EQ(result.completion_tokens, c.completion_tokens);
  EXPECT_EQ(result.total_tokens, c.total_tokens);
  EXPECT_EQ(result.text, c.text);
  // to_json writes camelCase keys; comparing the dumps of both sides checks the key set and the
  // values in one step.
  EXPECT_EQ(to_json(result).dump(), Json({{"channel", "ollama"},
                                          {"model", "m"},
                                          {"promptTokens", c.prompt_tokens},
                                          {"completionTokens", c.completion_tokens},
                                          {"totalTokens", c.total_tokens},
                                          {"text", c.text}})
                                        .dump());
}

// A count is taken only when it is a non-negative integer that fits in 64 bits, so -3, 3.5, even
// 4.0, "3", true and 18446744073709551616 all give 0. The total is a saturating sum, so
// 18446744073709551615 plus 1 stays 18446744073709551615. For Dialect::OpenAi the reply's own
// total_tokens is ignored (9 + 12 gives 21, not 99), and only the first choice is read, even when
// its content is null. A later repeated object replaces the earlier one whole, with no merging. A
// reply that is valid JSON but not an object reads as all zeros.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadReply,
    testing::Values(
        ReplyCase{"ollama_full", Dialect::Ollama,
                  R"({"message":{"role":"assistant","content":"Hi"},"prompt_eval_count":26,"eval_count":298})", 26, 298,
                  324, "Hi"},
        ReplyCase{"ollama_empty_object", Dialect::Ollama, "{}", 0, 0, 0, ""},
        ReplyCase{"ollama_negative_count", Dialect::Ollama, R"({"prompt_eval_count":-3,"eval_count":4})", 0, 4, 4, ""},
        ReplyCase{"ollama_float_count", Dialect::Ollama, R"({"prompt_eval_count":3.5,"eval_count":4.0})", 0, 0, 0, ""},
        ReplyCase{"ollama_string_count", Dialect::Ollama, R"({"prompt_eval_count":"3","eval_count":true})", 0, 0, 0,
                  ""},
        ReplyCase{"ollama_count_beyond_u64", Dialect::Ollama, R"({"prompt_eval_count":18446744073709551616})", 0, 0, 0,
                  ""},
        ReplyCase{"ollama_sum_saturates", Dialect::Ollama,
                  R"({"prompt_eval_count":18446744073709551615,"eval_count":1})", 18446744073709551615ull, 1,
                  18446744073709551615ull, ""},
        ReplyCase{"ollama_content_not_string", Dialect::Ollama, R"({"message":{"content":42},"eval_count":1})", 0, 1, 1,
                  ""},
        ReplyCase{"ollama_message_not_object", Dialect::Ollama, R"({"message":"Hi"})", 0, 0, 0, ""},
        ReplyCase{"ollama_ignores_openai_fields", Dialect::Ollama,
                  R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":1}})", 0, 0, 0, ""},
        ReplyCase{"ollama_reply_not_object", Dialect::Ollama, "[1,2]", 0, 0, 0, ""},
        ReplyCase{"openai_full", Dialect::OpenAi,
                  R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Bonjour ✓"}}],)"
                  R"("usage":{"prompt_tokens":9,"completion_tokens":12,"total_tokens":99}})",
                  9, 12, 21, "Bonjour ✓"},
        ReplyCase{"openai_empty_choices", Dialect::OpenAi,
                  R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":0}})", 9, 0, 9, ""},
        ReplyCase{"openai_choices_not_array", Dialect::OpenAi, R"({"choices":{"0":{"message":{"content":"x"}}}})", 0, 0,
                  0, ""},
        ReplyCase{"openai_first_choice_only", Dialect::OpenAi,
                  R"({"choices":[{"message":{"content":null}},{"message":{"content":"second"}}]})", 0, 0, 0, ""},
        ReplyCase{"openai_usage_not_object", Dialect::OpenAi, R"({"usage":[9,12]})", 0, 0, 0, ""},
        ReplyCase{"openai_empty_object", Dialect::OpenAi, "{}", 0, 0, 0, ""},
        // A key given twice counts with its last value, wherever it stands.
        ReplyCase{"ollama_repeated_key_last_wins", Dialect::Ollama,
                  R"({"eval_count":1,"message":{"content":"a","content":"b"},"eval_count":2})", 0, 2, 2, "b"},
        ReplyCase{"ollama_repeated_message_not_object", Dialect::Ollama,
                  R"({"message":{"content":"a"},"message":null})", 0, 0, 0, ""},
        ReplyCase{"openai_repeated_usage", Dialect::OpenAi,
                  R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"completion_tokens":3}})", 0, 3, 3,
                  ""},
        ReplyCase{"openai_repeated_choices", Dialect::OpenAi,
                  R"({"choices":[{"message":{"content":"a"}}],"choices":[]})", 0, 0, 0, ""},
        // Escapes in keys and texts are read as the characters they stand for.
        ReplyCase{"ollama_escaped_key_and_text", Dialect::Ollama,
                  R"({"m\u0065ssage":{"content":"caf\u00e9 \ud83d\ude00\n"},"eval_count":0})", 0, 0, 0, "café 😀\n"},
        ReplyCase{
            "openai_nested_first_choice_fields_ignored", Dialect::OpenAi,
            R"({"choices":[{"delta":{"content":"x"},"message":{"role":"assistant","content":"y","extra":[1,{}]}}]})", 0,
            0, 0, "y"},
        ReplyCase{"ollama_reply_is_a_scalar", Dialect::Ollama, "42", 0, 0, 0, ""},
        ReplyCase{"ollama_reply_is_a_string", Dialect::Ollama, R"("message")", 0, 0, 0, ""}),
    case_name<ReplyCase>);

// Text that is not one JSON document within the limits: every reader refuses it with
// the words the whole-document parse gives for the same text.
struct BadReplyCase {
  const char *name;
  // Held as std::string so rows can carry built text, such as nested_reply output or a million
  // brackets, and a raw byte inside a literal.
  std::string text;
  const char *error; // nullptr: as parse_json words it
};
void PrintTo(const BadReplyCase &c, std::ostream *os) { *os << c.name; }

class BadReply : public testing::TestWithParam<BadReplyCase> {};

// The expected text is either the row's fixed wording or, when that is nullptr, whatever
// parse_json says. Both chat readers and read_model_list must fail in exactly those words.
TEST_P(BadReply, EveryReaderRefusesItInTheParsersWords) {
  const auto &c = GetParam();
  const auto parsed = parse_json(c.text);
  ASSERT_FALSE(parsed.has_value());
  const std::string expected = c.error ? c.error : parsed.error();
  // With a fixed row text, this pins parse_json's own wording; with nullptr it holds trivially.
  EXPECT_EQ(parsed.error(), expected);
  auto ollama = read_ollama_chat_reply(c.text);
  auto openai = read_openai_chat_reply(c.text);
  // read_model_list refuses text like this with an error, whereas extract_models, tested below,
  // answers the same kind of text with an empty list.
  auto models = read_model_list(c.text);
  ASSERT_FALSE(ollama.has_value());
  ASSERT_FALSE(openai.has_value());
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(ollama.error(), expected);
  EXPECT_EQ(openai.error(), expected);
  EXPECT_EQ(models.error(), expected);
}

// Builds an object whose "pad" member holds depth nested empty arrays, making the document depth +
// 1 levels deep; for depth 2 it gives {"message":{"content":"x"},"pad":[[]]}. The message itself
// stays shallow, so its text is readable whenever the depth is allowed.
std::string nested_reply(std::size_t depth) {
  return R"({"message":{"content":"x"},"pad":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadReply,
    testing::Values(
        BadReplyCase{"html", "<html><body>busy</body></html>",
                     "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
                     "value - invalid literal; last read: '<'"},
        BadReplyCase{"empty", "",
                     "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
                     "value - unexpected end of input; expected '[', '{', or a literal"},
        BadReplyCase{"trailing_text", "{} x",
                     "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing "
                     "value - invalid literal; last read: '{} x'; expected end of input"},
        BadReplyCase{"two_documents", R"({"eval_count":1}{"eval_count":2})", nullptr},
        BadReplyCase{"cut_short", R"({"message":{"content":"hi"})", nullptr},
        BadReplyCase{"cut_inside_a_string", R"({"message":{"content":"hi)", nullptr},
        BadReplyCase{"missing_colon_in_an_unread_member", R"({"pad":{"a" 1},"eval_count":1})", nullptr},
        BadReplyCase{"missing_comma_in_an_unread_array", R"({"pad":[1 2],"eval_count":1})", nullptr},
        BadReplyCase{"bad_literal_in_an_unread_member", R"({"pad":tru,"eval_count":1})", nullptr},
        BadReplyCase{"bad_number_in_a_count", R"({"eval_count":01})", nullptr},
        BadReplyCase{"bad_escape_in_the_text", R"({"message":{"content":"\q"}})", nullptr},
        BadReplyCase{"lone_surrogate_in_the_text", R"({"message":{"content":"\ud800"}})", nullptr},
        BadReplyCase{"not_utf8", "{\"message\":{\"content\":\"caf\xE9\"}}", nullptr},
        BadReplyCase{"control_character_in_a_string", "{\"message\":{\"content\":\"a\x01\"}}", nullptr},
        BadReplyCase{"one_level_past_the_limit", nested_reply(128), "nested deeper than 128 levels"},
        BadReplyCase{"far_past_the_limit", nested_reply(60'000), "nested deeper than 128 levels"},
        BadReplyCase{"deep_and_unclosed", std::string(1'000'000, '['), "nested deeper than 128 levels"}),
    case_name<BadReplyCase>);

TEST(ReadReplyDepth, TheDeepestReplyWithinTheLimitIsRead) {
  // The reply object and 127 levels inside it: 128 in all.
  auto reply = read_ollama_chat_reply(nested_reply(127));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->text, "x");
}

struct ModelsCase {
  const char *name;
  const char *body;
  std::vector<std::string> models;
};
void PrintTo(const ModelsCase &c, std::ostream *os) { *os << c.name; }

class ExtractModels : public testing::TestWithParam<ModelsCase> {};

// extract_models returns a plain list rather than an error, so text that is not a JSON object
// yields an empty list.
TEST_P(ExtractModels, ReadsModelsThenData) { EXPECT_EQ(extract_models(GetParam().body), GetParam().models); }

// A "models" array, even an empty one, decides the result; "data" is read only when "models" is
// absent or not an array. From "models" each entry's string "name" is taken in order, and from
// "data" only a string "id" counts. Entries that are not objects, or that lack that string field,
// are skipped without ending the list.
INSTANTIATE_TEST_SUITE_P(
    Table, ExtractModels,
    testing::Values(
        ModelsCase{"ollama_names_in_order", R"({"models":[{"name":"b:1"},{"name":"a:2"}]})", {"b:1", "a:2"}},
        ModelsCase{"openai_ids", R"({"object":"list","data":[{"id":"x"},{"id":"y"}]})", {"x", "y"}},
        ModelsCase{"models_wins_over_data", R"({"data":[{"id":"x"}],"models":[{"name":"n"}]})", {"n"}},
        ModelsCase{"empty_models_still_wins", R"({"models":[],"data":[{"id":"x"}]})", {}},
        ModelsCase{"models_not_array_falls_to_data", R"({"models":{"name":"n"},"data":[{"id":"x"}]})", {"x"}},
        ModelsCase{"bad_entries_skipped", R"({"models":[{"name":1},{"model":"m"},"s",{"name":"ok"},null]})", {"ok"}},
        ModelsCase{"name_not_id_for_data", R"({"data":[{"name":"n"}]})", {}},
        ModelsCase{"html", "<html><body>LM Studio</body></html>", {}}, ModelsCase{"empty_body", "", {}},
        ModelsCase{"top_level_array", R"([{"name":"n"}])", {}}, ModelsCase{"empty_object", "{}", {}}),
    case_name<ModelsCase>);

// user_ports are ports the caller blocks on top of the standard ones; refusal is the exact
// expected error text.
struct RedirectCase {
  const char *name;
  const char *target;
  std::vector<uint16_t> user_ports;
  const char *refusal; // nullptr: followed
};
void PrintTo(const RedirectCase &c, std::ostream *os) { *os << c.name; }

class VetRedirect : public testing::TestWithParam<RedirectCase> {};

TEST_P(VetRedirect, ChecksPortThenHost) {
  const auto &c = GetParam();
  // Every row redirects away from the same local chat URL; only the target changes, so the verdict
  // rests on the target's scheme, port and host.
  http::Redirect redirect{1, 302, "http://localhost:11434/api/chat", c.target};
  auto result = egress::vet_redirect(egress::Reach::ThisMachine, redirect, c.user_ports);
  if (c.refusal == nullptr) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, http::RedirectAction::Follow);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VetRedirect,
    testing::Values(RedirectCase{"same_host", "http://localhost:11434/api/chat2", {}, nullptr},
                    RedirectCase{"loopback_literal", "http://127.0.0.2:8080/", {}, nullptr},
                    RedirectCase{"ipv6_loopback", "http://[::1]:8080/", {}, nullptr},
                    RedirectCase{"standard_port",
                                 "http://localhost:25/",
                                 {},
                                 "Blocked by Port Director on redirect: Port 25 is standard blocked"},
                    RedirectCase{"user_port",
                                 "http://localhost:5000/",
                                 {5000},
                                 "Blocked by Port Director on redirect: Port 5000 is user-blocked"},
                    RedirectCase{
                        "scheme",
                        "ftp://localhost/",
                        {},
                        "Blocked by Port Director on redirect: Scheme 'ftp' is not permitted for agent traffic"},
                    RedirectCase{"off_machine_literal",
                                 "http://10.0.0.1:8080/",
                                 {},
                                 "Blocked by Port Director on redirect: Host 10.0.0.1 is not on this machine"},
                    RedirectCase{"off_machine_name",
                                 "https://example.com/",
                                 {},
                                 "Blocked by Port Director on redirect: Host example.com is not on this machine"},
                    RedirectCase{"decimal_ip_normalised",
                                 "http://167772161:8080/",
                                 {},
                                 "Blocked by Port Director on redirect: Host 10.0.0.1 is not on this machine"},
                    RedirectCase{"userinfo_trick",
                                 "http://localhost@10.0.0.1:8080/",
                                 {},
                                 "Blocked by Port Director on redirect: Host 10.0.0.1 is not on this machine"},
                    RedirectCase{"port_reported_before_host",
                                 "http://10.0.0.1:22/",
                                 {},
                                 "Blocked by Port Director on redirect: Port 22 is standard blocked"}),
    case_name<RedirectCase>);

} // namespace
} // namespace anvil::dispatch
