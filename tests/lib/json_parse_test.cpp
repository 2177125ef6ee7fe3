// The one parse for outside text: its depth limit, memory budget and error texts.
#include <gtest/gtest.h>

#include <string>

#include "lib/json.h"
#include "lib/utf8.h"
#include "support/reply_shapes.h"

namespace anvil {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i)
    text += R"({"k":)";
  text += "1";
  return text + std::string(depth, '}');
}

// A deep value followed by a sibling member: the shape that used to exhaust the stack
// while the enclosing object grew.
std::string deep_then_sibling(std::size_t depth) { return R"({"a":)" + arrays(depth) + R"(,"b":1})"; }

using test_support::repeated;

struct ParseCase {
  const char *name;
  std::string text;
  std::string error; // empty: parses
};
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class ParseJson : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseJson, AnswersValueOrExactError) {
  const auto &c = GetParam();
  auto parsed = parse_json(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->dump().size(), c.text.size()); // every case is written compactly
  } else {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseJson,
    testing::Values(
        ParseCase{"scalar", "1", ""}, ParseCase{"empty_object", "{}", ""},
        ParseCase{"arrays_at_the_limit", arrays(128), ""},
        ParseCase{"arrays_one_past_the_limit", arrays(129), "nested deeper than 128 levels"},
        ParseCase{"objects_at_the_limit", objects(128), ""},
        ParseCase{"objects_one_past_the_limit", objects(129), "nested deeper than 128 levels"},
        ParseCase{"deep_value_then_sibling", deep_then_sibling(60'000), "nested deeper than 128 levels"},
        ParseCase{"deep_but_unclosed", std::string(1'000'000, '['), "nested deeper than 128 levels"},
        ParseCase{"siblings_each_under_the_limit", "[" + arrays(100) + "," + arrays(100) + "]", ""},
        ParseCase{"numbers_of_a_large_reply", repeated("[", "1", "]", 4 << 20), ""},
        ParseCase{"long_text_of_a_large_reply", "\"" + std::string(8 << 20, 'x') + "\"", ""},
        ParseCase{"tiny_containers", repeated("[", "[]", "]", 4 << 20), "too large to hold in memory"},
        ParseCase{"tiny_nests", repeated("[", arrays(64), "]", 4 << 20), "too large to hold in memory"},
        ParseCase{"empty_text", "",
                  "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value "
                  "- unexpected end of input; expected '[', '{', or a literal"},
        ParseCase{"trailing_text", "{} x",
                  "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value "
                  "- invalid literal; last read: '{} x'; expected end of input"},
        // The parser reads a NUL as the end of its input; a document followed by one
        // and more text must still be refused, as the reply readers refuse it.
        ParseCase{"nul_after_document", std::string("{\"a\":1}\0garbage", 15),
                  "[json.exception.parse_error.101] parse error at line 1, column 8: syntax error while parsing value "
                  "- unexpected NUL byte; expected end of input"},
        ParseCase{"nul_on_a_later_line", std::string("[1,\n2]\n \0", 9),
                  "[json.exception.parse_error.101] parse error at line 3, column 2: syntax error while parsing value "
                  "- unexpected NUL byte; expected end of input"},
        ParseCase{
            "nul_inside_a_string", std::string("[\"a\0\"]", 6),
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value "
            "- invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: '\"a<U+0000>'"}),
    [](const auto &info) { return std::string(info.param.name); });

// The parser quotes what it stopped at; callers put the message into their own text,
// which crosses the bridge and lands in terminals, so it must be short UTF-8.
TEST(ParseJsonMessage, IsShortValidUtf8) {
  const std::string cases[] = {"[\"\xff\"]",                                  // a raw byte inside a string
                               "\xc3",                                        // a cut sequence at the start
                               "[\"" + std::string(200'000, 'x') + "\xff\"]", // a huge token before the fault
                               "[\"" + std::string(300, '\xe2') + "\"]",      // many lead bytes without followers
                               "{\"a\":" + std::string(100'000, '7') + "x}"}; // a long number token
  for (const auto &text : cases) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(is_valid_utf8(parsed.error())) << parsed.error();
    EXPECT_LE(parsed.error().size(), 260u) << parsed.error();
  }
}

} // namespace
} // namespace anvil
