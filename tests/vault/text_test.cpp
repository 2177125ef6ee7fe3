// The vault's text rules that need no credential store.
#include <gtest/gtest.h>

#include "vault/vault.h"

namespace anvil::vault {
namespace {

struct TrimCase {
  const char *name;
  std::string input;
  std::string expected;
};

class Trim : public testing::TestWithParam<TrimCase> {};

// Only Unicode white space is removed, and only at the ends; inner spaces and tabs stay. U+200B is
// not white space, so it stays on both sides. Trimming never splits a multibyte character such as
// "é" or "€".
TEST_P(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) { EXPECT_EQ(trim_white_space(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, Trim,
                         testing::Values(TrimCase{"empty", "", ""},                                //
                                         TrimCase{"only_spaces", "   ", ""},                       //
                                         TrimCase{"ascii_controls", "\t\n\v\f\r key \r\n", "key"}, //
                                         TrimCase{"inner_kept", "  a b\tc  ", "a b\tc"},           //
                                         TrimCase{"nbsp_and_ideographic", "\u00a0\u3000key\u2003\u205f", "key"},
                                         TrimCase{"next_line_and_separators", "\u0085\u2028key\u2029", "key"},
                                         TrimCase{"zero_width_space_is_not_white", "\u200bkey\u200b",
                                                  "\u200bkey\u200b"},
                                         TrimCase{"multibyte_edges_kept", " ékey€ ", "ékey€"},
                                         TrimCase{"only_unicode_white", "\u00a0\u2000\u3000", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

struct MaskCase {
  const char *name;
  std::string value;
  std::string expected;
};

class Mask : public testing::TestWithParam<MaskCase> {};

// Traces: "abcdefghi" has 9 characters, so it keeps "abc", adds "-", four bullets and "fghi". A
// hyphen in place 2 or 4 ends the prefix ("a-", "abc-"), while a leading hyphen gives none.
// Counting is by character: nine 🔑 are 36 bytes but 9 characters, so three keys lead and four end.
TEST_P(Mask, HintFollowsTheCharacterRule) { EXPECT_EQ(mask(GetParam().value), GetParam().expected); }

// The keyring suite covers the same rule end to end; these rows are the boundaries.
INSTANTIATE_TEST_SUITE_P(Table, Mask,
                         testing::Values(MaskCase{"one_char", "a", "••••"},                       //
                                         MaskCase{"eight_chars", "abcdefgh", "••••"},             //
                                         MaskCase{"nine_chars", "abcdefghi", "abc-••••fghi"},     //
                                         MaskCase{"hyphen_second", "a-cdefghij", "a-••••ghij"},   //
                                         MaskCase{"hyphen_fourth", "abc-efghij", "abc-••••ghij"}, //
                                         MaskCase{"leading_hyphen", "-bcdefghij", "••••ghij"},    //
                                         MaskCase{"eight_multibyte", "éééééééé", "••••"},         //
                                         MaskCase{"nine_multibyte", "日本語のキーです。", "日本語-••••ーです。"},
                                         MaskCase{"emoji_counted_once", "🔑🔑🔑🔑🔑🔑🔑🔑🔑", "🔑🔑🔑-••••🔑🔑🔑🔑"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace anvil::vault
