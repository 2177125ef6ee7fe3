/*
 * Tests how telemetry events travel between JSON, the record type and the ledger's text forms.
 * decode_event turns a parsed Json value into a record and reports errors with exact messages.
 * encode_line writes it in field order, encode_sorted writes it with members in byte order, and
 * to_json builds a Json value in field order. The round-trip cases decode the line that was
 * written and encode it again, expecting the same record and the same bytes. append_number's
 * number text is pinned case by case, and LineDecoder's fast, slow and probe readers are checked
 * against decode_event on one line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "telemetry/event.h"
#include "telemetry/line_reader.h"

namespace anvil::telemetry {
namespace {

// The nine required members, in the order a console sends them; a test adds to or
// overrides this text.
constexpr const char *base_members =
    R"("id":"evt_1","created_at":"2025-01-31T12:00:00.000Z","session_id":"s","model":"ollama",)"
    R"("event_type":"token_tick","tokens_consumed":12,"cost_usd":0,"rft_level":1,"wandb_mode":"LOCAL")";
// This is base_members as encode_line writes it back: an opening brace is added and whole amounts
// gain ".0". The closing brace is left off so that line_with can put metadata in front of it.
constexpr const char *base_line =
    R"({"id":"evt_1","created_at":"2025-01-31T12:00:00.000Z","session_id":"s","model":"ollama",)"
    R"("event_type":"token_tick","tokens_consumed":12.0,"cost_usd":0.0,"rft_level":1,"wandb_mode":"LOCAL")";

struct RoundTrip {
  const char *name;
  // Must decode without error; the test asserts on it.
  std::string input;    // a JSON object
  std::string expected; // its ledger line
};

class EventRoundTrip : public testing::TestWithParam<RoundTrip> {};

// Decode, encode and compare with the expected line, then decode that line and encode it again.
TEST_P(EventRoundTrip, EncodesInFieldOrder) {
  const auto &c = GetParam();
  auto decoded = decode_event(Json::parse(c.input));
  ASSERT_TRUE(decoded) << decoded.error();
  auto line = encode_line(*decoded);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, c.expected);
  // The line decodes to the same record and encodes to the same bytes again.
  auto again = decode_event(Json::parse(*line));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *decoded);
  // The second encode must give the same bytes, so the line form is stable under a round trip.
  EXPECT_EQ(*encode_line(*again), *line);
}

// extra must begin with a comma, since it is pasted after the last base member; line_with then
// closes the brace.
std::string with(const std::string &extra) { return "{" + std::string(base_members) + extra + "}"; }
std::string line_with(const std::string &extra) { return std::string(base_line) + extra + "}"; }

INSTANTIATE_TEST_SUITE_P(
    Cases, EventRoundTrip,
    testing::Values(
        RoundTrip{"metadata_absent", with(""), line_with("")},
        RoundTrip{"metadata_null_is_dropped", with(R"(,"metadata":null)"), line_with("")},
        RoundTrip{"metadata_scalar", with(R"(,"metadata":"x")"), line_with(R"(,"metadata":"x")")},
        RoundTrip{"metadata_sorted_at_every_depth",
                  with(R"(,"metadata":{"z":1,"a":{"y":[{"b":2,"a":1}],"b":null,"B":true}})"),
                  line_with(R"(,"metadata":{"a":{"B":true,"b":null,"y":[{"a":1,"b":2}]},"z":1})")},
        RoundTrip{"metadata_repeated_name_last_wins", with(R"(,"metadata":{"k":1,"j":0,"k":2})"),
                  line_with(R"(,"metadata":{"j":0,"k":2})")},
        RoundTrip{"metadata_byte_order_not_locale", with(R"(,"metadata":{"é":1,"z":2,"Z":3,"_":4})"),
                  line_with(R"(,"metadata":{"Z":3,"_":4,"z":2,"é":1})")},
        RoundTrip{"metadata_numbers_keep_their_kind",
                  with(R"(,"metadata":{"i":-3,"u":18446744073709551615,"f":2.50,"w":7.0})"),
                  line_with(R"(,"metadata":{"f":2.5,"i":-3,"u":18446744073709551615,"w":7.0})")},
        RoundTrip{"unknown_fields_dropped", R"({"extra":[1,2],)" + std::string(base_members) + R"(,"zz":{}})",
                  line_with("")},
        RoundTrip{"fields_in_any_order_written_in_field_order",
                  R"({"wandb_mode":"LOCAL","rft_level":1,"cost_usd":0,"tokens_consumed":12,"event_type":"token_tick",)"
                  R"("model":"ollama","session_id":"s","created_at":"2025-01-31T12:00:00.000Z","id":"evt_1"})",
                  line_with("")},
        RoundTrip{
            "non_ascii_and_escapes",
            R"({"id":"évt ✓ 😀","created_at":"t\u0001\"\\\n\t","session_id":"s/\u00e9","model":"ollama","event_type":"x",)"
            R"("tokens_consumed":1e300,"cost_usd":-1.5e-7,"rft_level":4294967295,"wandb_mode":"\u007f"})",
            R"({"id":"évt ✓ 😀","created_at":"t\u0001\"\\\n\t","session_id":"s/é","model":"ollama","event_type":"x",)"
            R"("tokens_consumed":1e300,"cost_usd":-1.5e-7,"rft_level":4294967295,"wandb_mode":")"
            "\x7f"
            R"("})"}),
    [](const auto &info) { return std::string(info.param.name); });

// A JSON input that decode_event must refuse, and the exact error text it must give.
struct BadEvent {
  const char *name;
  std::string input;
  const char *expected;
};

class EventDecodeError : public testing::TestWithParam<BadEvent> {};

TEST_P(EventDecodeError, ExactMessage) {
  const auto &c = GetParam();
  auto decoded = decode_event(Json::parse(c.input));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), c.expected);
}

// The base record with one key erased, written back to JSON text.
std::string without(const std::string &key) {
  Json j = Json::parse(with(""));
  j.erase(key);
  return j.dump();
}
// Also used for metadata, which the base record lacks, so the deep_metadata row gains that key.
std::string replacing(const std::string &key, const std::string &value) {
  Json j = Json::parse(with(""));
  j[key] = Json::parse(value);
  return j.dump();
}

// The messages name the type that was expected. rft_level, a u32, refuses fractions, negatives,
// 2^32 and booleans. 128 nested arrays in metadata pass the recursion limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventDecodeError,
    testing::Values(
        BadEvent{"not_an_object", R"("evt")", "invalid type: string \"evt\", expected struct TelemetryEvent"},
        BadEvent{"array", "[1]", "invalid type: a sequence, expected struct TelemetryEvent"},
        BadEvent{"missing_id", without("id"), "missing field `id`"},
        BadEvent{"missing_wandb_mode", without("wandb_mode"), "missing field `wandb_mode`"},
        BadEvent{"null_is_not_a_string", replacing("model", "null"), "invalid type: null, expected a string"},
        BadEvent{"number_as_string", replacing("session_id", "5"), "invalid type: integer `5`, expected a string"},
        BadEvent{"string_amount", replacing("tokens_consumed", R"("12")"), "invalid type: string \"12\", expected f64"},
        BadEvent{"fractional_rft_level", replacing("rft_level", "2.5"),
                 "invalid type: floating point `2.5`, expected u32"},
        BadEvent{"negative_rft_level", replacing("rft_level", "-1"), "invalid value: integer `-1`, expected u32"},
        BadEvent{"rft_level_past_u32", replacing("rft_level", "4294967296"),
                 "invalid value: integer `4294967296`, expected u32"},
        BadEvent{"bool_rft_level", replacing("rft_level", "true"), "invalid type: boolean `true`, expected u32"},
        BadEvent{"deep_metadata", replacing("metadata", std::string(128, '[') + std::string(128, ']')),
                 "recursion limit exceeded"}),
    [](const auto &info) { return std::string(info.param.name); });

// With the 128-level row above, this puts the nesting limit between 127 and 128 levels.
TEST(EventDecode, MetadataNestingUpToTheLimitIsKept) {
  auto decoded = decode_event(Json::parse(replacing("metadata", std::string(127, '[') + std::string(127, ']'))));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(encode_line(*decoded));
}

// decode_events needs an array, stops at the first element that fails and returns that element's
// error. Two good elements give two records.
TEST(EventDecode, ArrayOfEventsStopsAtTheFirstBadOne) {
  EXPECT_EQ(decode_events(Json::parse("{}")).error(), "invalid type: a map, expected a sequence");
  EXPECT_EQ(decode_events(Json::parse("[" + with("") + "," + without("model") + "]")).error(), "missing field `model`");
  auto two = decode_events(Json::parse("[" + with("") + "," + with("") + "]"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

struct NumberCase {
  double value;
  const char *expected;
};

class NumberForm : public testing::TestWithParam<NumberCase> {};

// The text must equal the expected form and must parse back to exactly the same double.
TEST_P(NumberForm, ShortestThatReadsBack) {
  std::string out;
  append_number(out, GetParam().value);
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_EQ(Json::parse(out).get<double>(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Cases, NumberForm,
                         testing::Values(NumberCase{0.0, "0.0"}, NumberCase{-0.0, "-0.0"}, NumberCase{12.0, "12.0"},
                                         NumberCase{0.1, "0.1"}, NumberCase{-2.5, "-2.5"},
                                         NumberCase{1e15, "1000000000000000.0"}, NumberCase{1e16, "1e16"},
                                         NumberCase{1.5e16, "1.5e16"}, NumberCase{123456789.125, "123456789.125"},
                                         NumberCase{0.0001, "0.0001"}, NumberCase{0.00001, "0.00001"},
                                         NumberCase{1e-6, "1e-6"}, NumberCase{1.5e-7, "1.5e-7"},
                                         NumberCase{0.30000000000000004, "0.30000000000000004"},
                                         NumberCase{9007199254740993.0, "9007199254740992.0"},
                                         NumberCase{std::numeric_limits<double>::max(), "1.7976931348623157e308"},
                                         NumberCase{std::numeric_limits<double>::denorm_min(), "5e-324"}));

// Members come out in byte order, and metadata's keys are sorted too. Once metadata is reset the
// member is left out entirely.
TEST(EventEncode, SortedMembersForForwarding) {
  auto decoded = decode_event(Json::parse(with(R"(,"metadata":{"note":"n","a":1})")));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*encode_sorted(*decoded),
            R"({"cost_usd":0.0,"created_at":"2025-01-31T12:00:00.000Z","event_type":"token_tick","id":"evt_1",)"
            R"("metadata":{"a":1,"note":"n"},"model":"ollama","rft_level":1,"session_id":"s","tokens_consumed":12.0,)"
            R"("wandb_mode":"LOCAL"})");
  decoded->metadata.reset();
  EXPECT_EQ(encode_sorted(*decoded)->find("metadata"), std::string::npos);
}

// 0xff is never valid UTF-8, and NaN has no JSON form, so encode_line gives these two errors.
TEST(EventEncode, RefusesWhatJsonCannotHold) {
  auto decoded = decode_event(Json::parse(with("")));
  ASSERT_TRUE(decoded);
  auto bad_text = *decoded;
  bad_text.model = "\xff";
  EXPECT_EQ(encode_line(bad_text).error(), "invalid UTF-8 in a string of the record");
  auto bad_number = *decoded;
  bad_number.cost_usd = std::nan("");
  EXPECT_EQ(encode_line(bad_number).error(), "a number of the record is not finite");
}

// to_json keeps the record's field order but sorts metadata's keys, so b,a comes out as a,b.
TEST(EventEncode, ResultJsonKeepsFieldOrder) {
  auto decoded = decode_event(Json::parse(with(R"(,"metadata":{"b":1,"a":2})")));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(to_json(*decoded).dump(),
            R"({"id":"evt_1","created_at":"2025-01-31T12:00:00.000Z","session_id":"s","model":"ollama",)"
            R"("event_type":"token_tick","tokens_consumed":12.0,"cost_usd":0.0,"rft_level":1,"wandb_mode":"LOCAL",)"
            R"("metadata":{"a":2,"b":1}})");
}

// Every field holds a value no other field holds, so a field read into or written
// from the wrong member shows up in the bytes.
constexpr const char *distinct_line =
    R"({"id":"i","created_at":"c","session_id":"s","model":"m","event_type":"e","tokens_consumed":1.5,)"
    R"("cost_usd":2.5,"rft_level":3,"wandb_mode":"w","metadata":{"k":4}})";

// distinct_line is already in field order with whole metadata, so encode_line and to_json must
// give it back byte for byte.
TEST(EventFields, EveryPathAgreesOnEveryField) {
  auto decoded = decode_event(Json::parse(distinct_line));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*encode_line(*decoded), distinct_line);
  EXPECT_EQ(to_json(*decoded).dump(), distinct_line);
  EXPECT_EQ(*encode_sorted(*decoded),
            R"({"cost_usd":2.5,"created_at":"c","event_type":"e","id":"i","metadata":{"k":4},"model":"m",)"
            R"("rft_level":3,"session_id":"s","tokens_consumed":1.5,"wandb_mode":"w"})");
  EXPECT_EQ(*decode_event(Json::parse(*encode_sorted(*decoded))), *decoded);

  // The ledger's fast reader takes this line itself and agrees with the slow one.
  std::string buffer = std::string(distinct_line) + std::string(line_padding, '\0');
  std::string_view line(buffer.data(), buffer.size() - line_padding);
  LineDecoder reader;
  auto fast = reader.decode_fast(line);
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, *decoded);
  auto slow = LineDecoder::decode_slow(line);
  ASSERT_TRUE(slow);
  EXPECT_EQ(*slow, *decoded);
  // probe gives back only some fields; model and event_type are checked here.
  auto probe = reader.probe(line);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->model, "m");
  EXPECT_EQ(probe->event_type, "e");
}

struct MissingCase {
  const char *field;
};

class EventFieldsMissing : public testing::TestWithParam<MissingCase> {};

// Each required field is named when it alone is missing, and both readers refuse the line.
TEST_P(EventFieldsMissing, NamedAndRefusedByBothReaders) {
  // Removes exactly one required field from the otherwise valid line.
  Json record = Json::parse(distinct_line);
  record.erase(GetParam().field);
  EXPECT_EQ(decode_event(record).error(), "missing field `" + std::string(GetParam().field) + "`");
  // Padded the same way as in EveryPathAgreesOnEveryField.
  std::string buffer = record.dump() + std::string(line_padding, '\0');
  std::string_view line(buffer.data(), buffer.size() - line_padding);
  LineDecoder reader;
  EXPECT_FALSE(reader.decode_fast(line));
  EXPECT_FALSE(reader.decode(line));
  EXPECT_FALSE(reader.probe(line));
}

// The instance prefix is empty, and each case is named after its field.
INSTANTIATE_TEST_SUITE_P(, EventFieldsMissing,
                         testing::Values(MissingCase{"id"}, MissingCase{"created_at"}, MissingCase{"session_id"},
                                         MissingCase{"model"}, MissingCase{"event_type"},
                                         MissingCase{"tokens_consumed"}, MissingCase{"cost_usd"},
                                         MissingCase{"rft_level"}, MissingCase{"wandb_mode"}),
                         [](const auto &info) { return std::string(info.param.field); });

} // namespace
} // namespace anvil::telemetry
