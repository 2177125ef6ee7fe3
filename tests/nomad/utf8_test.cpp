/*
 * Checks is_valid_utf8 and utf8_lossy together over one table of byte strings, where each row
 * gives the input, whether it should validate, and the exact lossy output. The valid rows must
 * come back unchanged. In the invalid rows, each bad stretch becomes the fffd bytes. The expected
 * counts show that overlong, surrogate and out-of-range sequences give one replacement per byte,
 * while a truncated prefix gives a single one.
 */
#include <gtest/gtest.h>

#include "nomad/utf8.h"

namespace anvil::nomad {
namespace {

// Table rows print as their name in test listings.
template <class Row>
requires requires(const Row &r) { r.name; }
// gtest finds PrintTo by argument-dependent lookup, so defining it in this namespace is what makes
// a failing row print its name instead of its raw bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

struct Utf8Case {
  const char *name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, ValidityAndReplacement) {
  const auto &c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
}

// A std::string rather than a literal, so the expected outputs can be built with operator+, as in
// "a" + fffd + "z".
const std::string fffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(Table, Utf8,
                         testing::Values(Utf8Case{"empty", "", true, ""}, Utf8Case{"ascii", "a.json", true, "a.json"},
                                         Utf8Case{"two_byte", "caf\xC3\xA9", true, "caf\xC3\xA9"},
                                         Utf8Case{"four_byte", "\xF0\x9F\x93\x9C.json", true, "\xF0\x9F\x93\x9C.json"},
                                         Utf8Case{"lone_continuation", "a\x80z", false, "a" + fffd + "z"},
                                         Utf8Case{"latin1_byte", "\xFF.json", false, fffd + ".json"},
                                         Utf8Case{"overlong_slash", "\xC0\xAF", false, fffd + fffd},
                                         Utf8Case{"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
                                         Utf8Case{"above_max", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
                                         // A truncated sequence is one maximal subpart: one replacement.
                                         Utf8Case{"truncated_three_byte", "\xE2\x82", false, fffd},
                                         Utf8Case{"truncated_then_ascii", "\xF0\x9F\x93z", false, fffd + "z"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace anvil::nomad
