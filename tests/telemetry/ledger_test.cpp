/*
 * Tests the telemetry ledger, a file of one JSON record per line, through the LedgerTest fixture.
 * write_raw and read_raw touch the file's bytes directly, read_all decodes it, and call runs a
 * named command with JSON arguments, returning either a Json value or an error string. Each test
 * seeds the file or environment, runs one command, then compares bytes, ids, totals or exact error
 * text. Parameterised suites cover tolerance of damaged lines, paging and filters, argument
 * rejection, partial writes, the size cap, rewrites through temporary files, directory modes and
 * how the data directory is found.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <vector>

#include "ledger_fixture.h"
#include "telemetry/ledger.h"

namespace anvil::telemetry {
namespace {

// Collects the ids of decoded events in their given order, so a whole result compares as one list.
std::vector<std::string> ids_of(const std::vector<TelemetryEvent> &events) {
  std::vector<std::string> out;
  for (const auto &e : events)
    out.push_back(e.id);
  return out;
}

// Takes the id string of each element of a read_telemetry result's "rows" array, in the order the
// page lists them.
std::vector<std::string> ids_of(const Json &page) {
  std::vector<std::string> out;
  for (const auto &row : page.at("rows"))
    out.push_back(row.at("id").get<std::string>());
  return out;
}

using Ids = std::vector<std::string>;

// ---------------------------------------------------------------- reading the file

struct ReadCase {
  const char *name;
  // Raw bytes written to the ledger before reading; they need not be valid JSON or UTF-8.
  std::string content;
  Ids expected; // file order
};

class ReadAll : public LedgerTest, public testing::WithParamInterface<ReadCase> {};

// Each case is read twice: read_all must return the decodable records oldest first, and
// read_telemetry must agree on which lines count.
TEST_P(ReadAll, KeepsEveryDecodableLineInFileOrder) {
  write_raw(GetParam().content);
  auto events = read_all();
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(ids_of(*events), GetParam().expected);
  // The paging reader counts the same lines (it checks them without decoding all).
  auto page = call("read_telemetry", {{"offset", 0}, {"limit", 100}});
  ASSERT_TRUE(page) << page.error();
  // read_telemetry lists newest first, so the expected page is the file-order list reversed; a
  // limit of 100 exceeds every case's record count, so one page holds them all.
  Ids newest_first(GetParam().expected.rbegin(), GetParam().expected.rend());
  EXPECT_EQ(ids_of(*page), newest_first);
  // total counts every kept record, not only those on the page; here the two are equal.
  EXPECT_EQ(page->at("total"), GetParam().expected.size());
}

// One well-formed record line with its line feed; most cases put a damaged line between L("a") and
// L("b") to show only the damaged line is lost.
std::string L(const std::string &id) { return event_line(id) + "\n"; }
// A line that is the record `id` with one member set to raw JSON text (replaced in
// place when the record has it, added at the end otherwise).
std::string with_member(const std::string &id, const std::string &key, const std::string &raw) {
  std::string line = event_line(id);
  std::string name = "\"" + key + "\":";
  auto at = line.find(name);
  // Absent member: drop the closing brace, append the member and close again, so key "extra" with
  // raw "1" ends the line with ,"extra":1}.
  if (at == std::string::npos)
    return line.substr(0, line.size() - 1) + "," + name + raw + "}\n";
  // The old value is taken to end at the next comma or closing brace, which suits the scalar
  // values replaced here: rft_level 1 becomes 2.5 and the rest of the line is unchanged.
  auto value_end = line.find_first_of(",}", at + name.size());
  return line.substr(0, at + name.size()) + raw + line.substr(value_end) + "\n";
}
std::string without_member(const std::string &id, const std::string &key) {
  // Builds the record as JSON and drops the member entirely.
  Json j = event_json(id);
  j.erase(key);
  return j.dump() + "\n";
}

// The cases show rft_level must be an integer from 0 to 4294967295, so 2.5, 5.0, -1 and 4294967296
// are skipped. The last copy of a repeated member decides both the value and whether the line
// passes. Metadata nested 127 arrays deep is kept and 128 deep is skipped. Each case name becomes
// a test name through the final lambda.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAll,
    testing::Values(
        ReadCase{"empty_file", "", {}}, ReadCase{"only_blank_lines", "\n   \n\t\n\r\n", {}},
        ReadCase{"crlf_lines", event_line("a") + "\r\n" + event_line("b") + "\r\n", {"a", "b"}},
        ReadCase{"last_line_without_line_feed", L("a") + event_line("b"), {"a", "b"}},
        ReadCase{"blank_lines_between", "\n" + L("a") + "  \n\n" + L("b"), {"a", "b"}},
        ReadCase{"fractional_rft_level_skipped", L("a") + with_member("x", "rft_level", "2.5") + L("b"), {"a", "b"}},
        ReadCase{"whole_float_rft_level_skipped", L("a") + with_member("x", "rft_level", "5.0") + L("b"), {"a", "b"}},
        ReadCase{"negative_rft_level_skipped", L("a") + with_member("x", "rft_level", "-1") + L("b"), {"a", "b"}},
        ReadCase{
            "rft_level_past_u32_skipped", L("a") + with_member("x", "rft_level", "4294967296") + L("b"), {"a", "b"}},
        ReadCase{"rft_level_max_kept", with_member("x", "rft_level", "4294967295"), {"x"}},
        ReadCase{"missing_wandb_mode_skipped", L("a") + without_member("x", "wandb_mode") + L("b"), {"a", "b"}},
        ReadCase{"string_amount_skipped", L("a") + with_member("x", "cost_usd", R"("0")") + L("b"), {"a", "b"}},
        ReadCase{"bad_json_skipped", L("a") + "{\"id\":\"x\",\n" + "not json\n" + L("b"), {"a", "b"}},
        ReadCase{
            "two_objects_on_one_line_skipped", L("a") + event_line("x") + event_line("y") + "\n" + L("b"), {"a", "b"}},
        ReadCase{"non_object_lines_skipped", "[]\n\"a\"\n42\nnull\n" + L("b"), {"b"}},
        ReadCase{"unknown_members_ignored", with_member("a", "extra", R"({"deep":[1]})"), {"a"}},
        ReadCase{"integer_beyond_64_bits_is_a_number",
                 with_member("a", "tokens_consumed", "123456789012345678901234567890"),
                 {"a"}},
        ReadCase{"number_beyond_double_skipped", L("a") + with_member("x", "tokens_consumed", "1e400"), {"a"}},
        ReadCase{"repeated_member_last_wins",
                 R"({"id":5,"created_at":"t","session_id":"s","model":"m","event_type":"e","tokens_consumed":1,)"
                 R"("cost_usd":1,"rft_level":1,"wandb_mode":"LOCAL","id":"a"})"
                 "\n",
                 {"a"}},
        ReadCase{"repeated_member_last_is_checked",
                 R"({"id":"x","created_at":"t","session_id":"s","model":"m","event_type":"e","tokens_consumed":1,)"
                 R"("cost_usd":1,"rft_level":1,"wandb_mode":"LOCAL","id":5})"
                 "\n" +
                     L("b"),
                 {"b"}},
        ReadCase{"nesting_at_the_limit_kept",
                 with_member("a", "metadata", std::string(127, '[') + std::string(127, ']')),
                 {"a"}},
        ReadCase{"nesting_past_the_limit_skipped",
                 with_member("x", "metadata", std::string(128, '[') + std::string(128, ']')) + L("b"),
                 {"b"}},
        ReadCase{
            "lone_surrogate_escape_skipped", L("a") + with_member("x", "model", R"("\ud800")") + L("b"), {"a", "b"}},
        ReadCase{"non_ascii_kept", L("évènement ✓"), {"évènement ✓"}},
        // One bad byte costs one line, not the ledger.
        ReadCase{"invalid_utf8_line_skipped", L("a") + "\xff\xfe\n" + L("b"), {"a", "b"}},
        ReadCase{"invalid_utf8_inside_a_record_skipped",
                 L("a") + with_member("x", "model", "\"m\xff\"") + L("b"),
                 {"a", "b"}},
        ReadCase{"invalid_utf8_in_metadata_skipped",
                 L("a") + with_member("x", "metadata", "{\"k\":\"\xc0\xaf\"}") + L("b"),
                 {"a", "b"}},
        ReadCase{"truncated_utf8_sequence_at_the_end_skipped", L("a") + "\xe2\x9c", {"a"}},
        // Longer than one read of the file, so the line is carried across reads.
        ReadCase{"line_longer_than_a_read_block_kept",
                 L("a") + with_member("long", "metadata", "\"" + std::string(700'000, 'x') + "\"") + L("b"),
                 {"a", "long", "b"}},
        ReadCase{"deep_line_followed_by_a_sibling_skipped",
                 L("a") + R"({"metadata":)" + std::string(60'000, '[') + std::string(60'000, ']') + R"(,"id":"x"})" +
                     "\n" + L("b"),
                 {"a", "b"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Reading a ledger that was never written succeeds with no events and does not create the file.
TEST_F(LedgerTest, MissingLedgerReadsAsEmpty) {
  auto events = read_all();
  ASSERT_TRUE(events) << events.error();
  EXPECT_TRUE(events->empty());
  EXPECT_FALSE(std::filesystem::exists(ledger()));
}

struct ReadFailure {
  const char *name;
  std::string content; // ignored when the ledger is made a directory
  // When true, the ledger path is made a non-empty directory instead of a file.
  bool ledger_is_directory;
  const char *expected;
};

class ReadFails : public LedgerTest, public testing::WithParamInterface<ReadFailure> {};

// Delete reports the same read error as the two readers, so its failure comes from reading the
// ledger before any rewrite.
TEST_P(ReadFails, EveryReaderReportsIt) {
  const auto &c = GetParam();
  if (c.ledger_is_directory)
    std::filesystem::create_directories(ledger() / "inside");
  else
    write_raw(c.content);
  EXPECT_EQ(read_all().error(), c.expected);
  EXPECT_EQ(call("read_telemetry", {{"offset", 0}, {"limit", 50}}).error(), c.expected);
  EXPECT_EQ(call("delete_telemetry_event", {{"id", "a"}}).error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadFails,
                         testing::Values(ReadFailure{"ledger_is_a_directory", "", true,
                                                     "Could not read log: Is a directory"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- read_telemetry

// Appended oldest first: 1 … 7.
const std::vector<Json> &page_fixture() {
  // Built once and shared by all cases. Ids rise with append order, so newest-first pages run from
  // 7 down to 1. Models and event types vary in case and accents to exercise matching.
  static const std::vector<Json> events = {
      event_json("1", "ollama", "token_tick"), event_json("2", "OLLAMA-2", "injection_blocked"),
      event_json("3", "vllm", "port_blocked"), event_json("4", "lmstudio", "agent_signature"),
      event_json("5", "tgwui", "token_tick"),  event_json("6", "ÖLLAMA café", "token_tick"),
      event_json("7", "local2", "TOKEN_TICK"),
  };
  return events;
}

struct PageCase {
  const char *name;
  Json args;
  Ids rows; // newest first
  // Count of all matching records, independent of offset and limit.
  uint64_t total;
};

class ReadTelemetry : public LedgerTest, public testing::WithParamInterface<PageCase> {};

TEST_P(ReadTelemetry, FiltersCountsAndPages) {
  // The seven fixture events are appended in one command before each case.
  ASSERT_TRUE(call("append_telemetry", {{"events", page_fixture()}}));
  auto page = call("read_telemetry", GetParam().args);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(ids_of(*page), GetParam().rows);
  EXPECT_EQ(page->at("total"), GetParam().total);
  // The result's first member must be "rows", ahead of "total".
  EXPECT_EQ(page->begin().key(), "rows");
}

// Builds read_telemetry arguments. filter and category default to JSON null, which is still sent
// as a member; only the discarded value `absent` leaves a member out. So q(0, 0) sends null for
// both, and those cases show null meaning no filter.
Json q(uint64_t offset, uint64_t limit, Json filter = nullptr, Json category = nullptr) {
  Json args = {{"offset", offset}, {"limit", limit}};
  if (!filter.is_discarded())
    args["modelFilter"] = filter;
  if (!category.is_discarded())
    args["category"] = category;
  return args;
}

// A discarded Json marks a member to omit, both in q and in event_with.
const Json absent = Json(Json::value_t::discarded);

// From the fixture: "Llama" lower-cases to "llama" and matches "ollama", "OLLAMA-2" and "ÖLLAMA
// café" (ids 1, 2, 6). Category "tokens" matches event type token_tick exactly, so 7 with
// TOKEN_TICK is left out. "threats" takes injection_blocked and port_blocked (3, 2). An unknown,
// empty or differently cased category filters nothing. "llama" with "tokens" leaves 6 then 1, so
// offset 1, limit 1 gives "1" with total 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTelemetry,
    testing::Values(
        PageCase{"everything_newest_first", q(0, 50, absent, absent), {"7", "6", "5", "4", "3", "2", "1"}, 7},
        PageCase{"offset_and_limit_zero", q(0, 0), {}, 7}, PageCase{"middle_page", q(2, 3), {"5", "4", "3"}, 7},
        PageCase{"last_partial_page", q(5, 50), {"2", "1"}, 7}, PageCase{"offset_at_total", q(7, 50), {}, 7},
        PageCase{"offset_past_total", q(1000, 50), {}, 7},
        PageCase{"filter_lower_cases_both_sides", q(0, 50, "Llama"), {"6", "2", "1"}, 3},
        PageCase{"filter_non_ascii_lower_cased", q(0, 50, "ölLAMA CAFÉ"), {"6"}, 1},
        PageCase{"filter_empty_is_none", q(0, 50, ""), {"7", "6", "5", "4", "3", "2", "1"}, 7},
        PageCase{"filter_not_trimmed", q(0, 50, " "), {"6"}, 1},
        PageCase{"filter_matching_nothing", q(0, 50, "gpt"), {}, 0},
        PageCase{"category_tokens_exact_event_type", q(0, 50, nullptr, "tokens"), {"6", "5", "1"}, 3},
        PageCase{"category_threats", q(0, 50, nullptr, "threats"), {"3", "2"}, 2},
        PageCase{"category_signatures", q(0, 50, nullptr, "signatures"), {"4"}, 1},
        PageCase{"category_all_is_unknown", q(0, 50, nullptr, "all"), {"7", "6", "5", "4", "3", "2", "1"}, 7},
        PageCase{"category_is_case_sensitive", q(0, 50, nullptr, "THREATS"), {"7", "6", "5", "4", "3", "2", "1"}, 7},
        PageCase{"category_empty", q(0, 50, nullptr, ""), {"7", "6", "5", "4", "3", "2", "1"}, 7},
        PageCase{"filter_and_category", q(0, 50, "llama", "threats"), {"2"}, 1},
        PageCase{"filter_and_category_paged", q(1, 1, "llama", "tokens"), {"1"}, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// 120 default events plus one port_blocked event; "tokens" matches the 120, whose default event
// type is token_tick. Newest first, offset 100 skips ids 119 down to 20, leaving the 20 oldest, 19
// down to 0, within the limit of 50.
TEST_F(LedgerTest, PageOfTheOldestOf120) {
  std::vector<Json> events;
  for (int i = 0; i < 120; ++i)
    events.push_back(event_json(std::to_string(i)));
  events.push_back(event_json("other", "vllm", "port_blocked"));
  ASSERT_TRUE(call("append_telemetry", {{"events", events}}));
  auto page = call("read_telemetry", {{"offset", 100}, {"limit", 50}, {"category", "tokens"}});
  ASSERT_TRUE(page) << page.error();
  Ids expected;
  for (int i = 19; i >= 0; --i)
    expected.push_back(std::to_string(i));
  EXPECT_EQ(ids_of(*page), expected);
  EXPECT_EQ(page->at("total"), 120);
}

TEST_F(LedgerTest, LargeLedgerPagesAcrossTheWholeFile) {
  // Big enough to be read in several parts; damaged lines sit all through it.
  constexpr int records = 12'000;
  std::string body;
  for (int i = 0; i < records; ++i) {
    // Every third id (0, 3, …, 11997) gets model "x-ollama", which gives 4,000 matches for the
    // filter "X-OLL".
    body += event_line(std::to_string(i), i % 3 ? "ollama" : "x-ollama") + "\n";
    // Torn lines after ids 0, 997, 1994, … and fractional rft_level lines after 0, 1009, … are
    // skipped by every reader, so offsets count only the 12,000 good records.
    if (i % 997 == 0)
      body += "{\"id\":\"torn\n";
    if (i % 1009 == 0)
      body += with_member("bad", "rft_level", "2.5");
  }
  write_raw(body);
  // Confirms the body is over 2 MiB, so the file cannot be handled in one read.
  ASSERT_GT(body.size(), 2u * 1024 * 1024);
  struct Expect {
    Json args;
    Ids rows;
    uint64_t total;
  };
  // Offset 0 gives the newest two, 11999 and 11998; offset 11,998 leaves the last two, 1 and 0;
  // offset 5,000 lands on 11999 − 5000 = 6999. Among the 4,000 x-ollama records, offset 3,999 is
  // the oldest, 0, and offset 0 is the newest, 11997.
  for (const auto &[args, rows, total] :
       std::vector<Expect>{{{{"offset", 0}, {"limit", 2}}, {"11999", "11998"}, 12'000},
                           {{{"offset", 11'998}, {"limit", 5}}, {"1", "0"}, 12'000},
                           {{{"offset", 5'000}, {"limit", 1}}, {"6999"}, 12'000},
                           {{{"offset", 3'999}, {"limit", 3}, {"modelFilter", "X-OLL"}}, {"0"}, 4'000},
                           {{{"offset", 0}, {"limit", 1}, {"modelFilter", "X-OLL"}}, {"11997"}, 4'000}}) {
    auto page = call("read_telemetry", args);
    ASSERT_TRUE(page) << page.error();
    // The dumped arguments name the failing case, since all five run in one test.
    EXPECT_EQ(ids_of(*page), rows) << args.dump();
    EXPECT_EQ(page->at("total"), total) << args.dump();
  }
  auto all = read_all();
  ASSERT_TRUE(all);
  // read_all must see exactly the good records, in file order.
  ASSERT_EQ(all->size(), static_cast<std::size_t>(records));
  for (int i = 0; i < records; ++i)
    ASSERT_EQ((*all)[i].id, std::to_string(i));
}

TEST_F(LedgerTest, RowsComeBackAsStored) {
  Json e = event_json("a");
  // The parser keeps the last duplicate "k", so metadata holds k = 0.5; the expected text lists
  // nested keys in sorted order.
  e["metadata"] = Json::parse(R"({"z":{"b":1,"a":2},"k":1,"k":0.5})");
  // 1e-7 must come back in the shortest round-trip form, 1e-07.
  e["tokens_consumed"] = 1e-7;
  // An unknown member is accepted on append but missing from the returned row.
  e["unknown"] = true;
  ASSERT_TRUE(call("append_telemetry", {{"events", {e}}}));
  auto page = call("read_telemetry", {{"offset", 0}, {"limit", 1}});
  ASSERT_TRUE(page);
  // The row lists the event's fields in a fixed order, with cost_usd written as 0.0; the other
  // values come from event_json's defaults.
  EXPECT_EQ(page->at("rows")[0].dump(),
            R"({"id":"a","created_at":"2025-01-31T12:00:00.000Z","session_id":"s","model":"ollama",)"
            R"("event_type":"token_tick","tokens_consumed":1e-07,"cost_usd":0.0,"rft_level":1,"wandb_mode":"LOCAL",)"
            R"("metadata":{"k":0.5,"z":{"a":2,"b":1}}})");
}

// ---------------------------------------------------------------- argument errors

struct ArgCase {
  const char *name;
  const char *command;
  Json args;
  // Error text expected verbatim, naming the bad argument and the command.
  const char *expected;
};

class CommandArgs : public LedgerTest, public testing::WithParamInterface<ArgCase> {};

// Rejection must happen before the data directory is even created.
TEST_P(CommandArgs, RejectedBeforeTouchingTheLedger) {
  EXPECT_EQ(call(GetParam().command, GetParam().args).error(), GetParam().expected);
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

// A valid event followed by a bad one, so each case shows that one bad element rejects the whole
// batch.
Json events_with(const Json &bad) { return {{"events", Json::array({event_json("ok"), bad})}}; }
// Copy of event "x" with one member replaced, or erased when value is `absent`.
Json event_with(const char *key, const Json &value) {
  Json e = event_json("x");
  if (value.is_discarded())
    e.erase(key);
  else
    e[key] = value;
  return e;
}

// A fractional rft_level is rejected on append, while the reader only skips a line that has one.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandArgs,
    testing::Values(
        ArgCase{"append_no_events", "append_telemetry", Json::object(),
                "invalid args `events` for command `append_telemetry`: missing field `events`"},
        ArgCase{"append_events_not_array",
                "append_telemetry",
                {{"events", event_json("a")}},
                "invalid args `events` for command `append_telemetry`: invalid type: a map, expected a sequence"},
        ArgCase{"append_event_missing_field", "append_telemetry", events_with(event_with("wandb_mode", absent)),
                "invalid args `events` for command `append_telemetry`: missing field `wandb_mode`"},
        ArgCase{
            "append_fractional_rft_level", "append_telemetry", events_with(event_with("rft_level", 2.5)),
            "invalid args `events` for command `append_telemetry`: invalid type: floating point `2.5`, expected u32"},
        ArgCase{"append_event_not_object", "append_telemetry", events_with("x"),
                "invalid args `events` for command `append_telemetry`: invalid type: string \"x\", expected struct "
                "TelemetryEvent"},
        ArgCase{"read_missing_offset",
                "read_telemetry",
                {{"limit", 1}},
                "invalid args `offset` for command `read_telemetry`: missing field `offset`"},
        ArgCase{"read_negative_limit",
                "read_telemetry",
                {{"offset", 0}, {"limit", -1}},
                "invalid args `limit` for command `read_telemetry`: invalid value: integer `-1`, expected u64"},
        ArgCase{
            "read_filter_not_string",
            "read_telemetry",
            {{"offset", 0}, {"limit", 1}, {"modelFilter", 5}},
            "invalid args `modelFilter` for command `read_telemetry`: invalid type: integer `5`, expected a string"},
        ArgCase{
            "read_category_not_string",
            "read_telemetry",
            {{"offset", 0}, {"limit", 1}, {"category", true}},
            "invalid args `category` for command `read_telemetry`: invalid type: boolean `true`, expected a string"},
        ArgCase{"delete_missing_id", "delete_telemetry_event", Json::object(),
                "invalid args `id` for command `delete_telemetry_event`: missing field `id`"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- append

TEST_F(LedgerTest, AppendWritesCompactLinesInOrder) {
  // The first append creates the ledger with one compact line.
  ASSERT_TRUE(call("append_telemetry", {{"events", {event_json("a")}}}));
  Json with_null = event_json("b");
  // A null metadata member must write the same bytes as the plain record, as the comparison below
  // requires.
  with_null["metadata"] = nullptr;
  ASSERT_TRUE(call("append_telemetry", {{"events", {with_null, event_json("c")}}}));
  // Two appends add three lines in argument order, each ending in a line feed.
  EXPECT_EQ(read_raw(), L("a") + L("b") + L("c"));
}

TEST_F(LedgerTest, AppendOnlyAddsBytes) {
  // Damaged and foreign lines stay as they are: an append repairs nothing.
  std::string before = "garbage\n" + with_member("a", "extra", "1");
  write_raw(before);
  ASSERT_TRUE(call("append_telemetry", {{"events", {event_json("b")}}}));
  // The earlier bytes, undecodable line and unknown member included, stay byte for byte.
  EXPECT_EQ(read_raw(), before + L("b"));
}

TEST_F(LedgerTest, AppendClosesAnUnterminatedLastLine) {
  // The last line is cut off without a line feed.
  write_raw(L("a") + R"({"id":"torn","crea)");
  ASSERT_TRUE(call("append_telemetry", {{"events", {event_json("b")}}}));
  // A line feed goes in before the new record so it does not join the fragment, which stays its
  // own undecodable line.
  EXPECT_EQ(read_raw(), L("a") +
                            R"({"id":"torn","crea)"
                            "\n" +
                            L("b"));
  // The reader skips the fragment, so only a and b decode.
  EXPECT_EQ(ids_of(*read_all()), (Ids{"a", "b"}));
}

struct FileLimitCase {
  const char *name;
  const char *command;
  Json args;
  std::size_t limit; // largest file the process may write, in bytes
  // Exact error text the command must return.
  const char *expected;
  std::string after; // the ledger afterwards
};

class FileSizeLimit : public LedgerTest, public testing::WithParamInterface<FileLimitCase> {};

// A file-size limit stands in for a full disk: writes stop part-way through a line.
TEST_P(FileSizeLimit, LeavesOnlyWholeLines) {
  const auto &c = GetParam();
  write_raw(L("a") + L("b"));
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Only the soft limit changes; the hard limit stays so the old limit can be restored.
  rlimit limit{static_cast<rlim_t>(c.limit), old_limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The limit and handler are restored before any assertion, because a failed ASSERT returns early
  // and would leave them in force for later tests.
  auto result = call(c.command, c.args);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.expected);
  EXPECT_EQ(read_raw(), c.after);
  // Counts entries in the data directory: only the ledger may remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir()), {}), 1); // no temporary left
}

// All L() lines here have the same length, so the append limit allows a, b, c and 10 bytes of d;
// the partial d is removed and the ledger ends with c. Deleting an unknown id still rewrites
// through a temporary file; the 10-byte limit stops that, and the original two lines stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileSizeLimit,
    testing::Values(FileLimitCase{"append_cut_in_its_second_record", "append_telemetry",
                                  Json{{"events", {event_json("c"), event_json("d")}}}, 3 * L("a").size() + 10,
                                  "Could not append: File too large", L("a") + L("b") + L("c")},
                    FileLimitCase{"rewrite_cut_short", "delete_telemetry_event", Json{{"id", "zz"}}, 10,
                                  "Could not write log: File too large", L("a") + L("b")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LedgerTest, EmptyAppendTouchesNothing) {
  // An empty batch returns null without creating the data directory.
  EXPECT_EQ(call("append_telemetry", {{"events", Json::array()}}), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

TEST_F(LedgerTest, NewLedgerFollowsTheCreationMask) {
  // Under mask 027, a file created with mode 0666 ends up 0640, the mode checked below.
  mode_t old = ::umask(027);
  auto appended = call("append_telemetry", {{"events", {event_json("a")}}});
  ::umask(old);
  ASSERT_TRUE(appended);
  struct stat st {};
  ASSERT_EQ(::stat(ledger().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LedgerTest, AppendCannotOpen) {
  // A directory at the ledger path makes opening it for append fail.
  std::filesystem::create_directories(ledger());
  EXPECT_EQ(call("append_telemetry", {{"events", {event_json("a")}}}).error(), "Could not open log: Is a directory");
}

// ---------------------------------------------------------------- size cap

struct CapCase {
  const char *name;
  std::size_t records; // readable records before the append
  std::uintmax_t size; // file size before the append (blank filler makes it exact)
  bool size_after;     // `size` is the size after the append instead
  std::size_t kept;    // records after the append
};

class SizeCap : public LedgerTest, public testing::WithParamInterface<CapCase> {};

// Fixed-width ids, so every L(cap_id(i)) line has the same length and file sizes can be computed
// exactly.
std::string cap_id(std::size_t i) { return fmt::format("r{:06}", i); }

TEST_P(SizeCap, KeepsTheNewestRecords) {
  const auto &c = GetParam();
  std::string body;
  body.reserve(c.size);
  for (std::size_t i = 0; i < c.records; ++i)
    body += L(cap_id(i));
  const std::string added = L("new");
  // With size_after, the new record's line is subtracted so the file reaches exactly c.size after
  // the append.
  std::uintmax_t target = c.size_after ? c.size - added.size() : c.size;
  ASSERT_LT(body.size(), target);
  // The filler is one blank line placed first: it is the oldest content and pads the file to
  // exactly target bytes without adding a record.
  std::string filler(target - body.size() - 1, ' ');
  write_raw(filler + "\n" + body);
  ASSERT_TRUE(call("append_telemetry", {{"events", {event_json("new")}}}));
  auto events = read_all();
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), c.kept);
  EXPECT_EQ(events->back().id, "new");
  // The oldest survivor shows how many were dropped: 50,001 records plus "new", trimmed to 45,000,
  // leaves r005002 first.
  EXPECT_EQ(events->front().id, cap_id(c.records + 1 - c.kept));
  // When records were dropped, the file holds only kept − 1 old lines plus the new one, so the
  // filler went with the oldest records.
  if (c.kept < c.records + 1) // the filler is gone too
    EXPECT_EQ(read_raw().size(), (c.kept - 1) * L(cap_id(0)).size() + added.size());
  else
    EXPECT_EQ(read_raw(), filler + "\n" + body + added);
}

// The cases trim to the newest 45,000 records only when, after the append, the file is over
// 10,000,000 bytes and holds more than 50,000 records. 40,001 records over the size, 50,001
// records at exactly 10,000,000 bytes, and 50,000 records at 10,500,000 bytes are all kept whole.
INSTANTIATE_TEST_SUITE_P(Cases, SizeCap,
                         testing::Values(CapCase{"over_size_and_count", 50'001, 10'000'001, false, 45'000},
                                         CapCase{"over_size_few_records", 40'000, 10'000'001, false, 40'001},
                                         CapCase{"at_size_limit_after_append", 50'000, 10'000'000, true, 50'001},
                                         CapCase{"one_byte_over_after_append", 50'000, 10'000'001, true, 45'000},
                                         CapCase{"exactly_the_count_limit_after_append", 49'999, 10'500'000, false,
                                                 50'000},
                                         CapCase{"far_over_the_count", 60'000, 12'000'000, false, 45'000}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- delete

TEST_F(LedgerTest, DeleteRemovesEveryCopyAndRewritesCleanly) {
  // Besides both copies of a, the rewrite drops the undecodable line, the blank line and b's
  // unknown member, writing each remaining record in compact form.
  write_raw(L("a") + "garbage\n" + with_member("b", "extra", "[1]") + L("a") + "\n" + L("c"));
  EXPECT_EQ(call("delete_telemetry_event", {{"id", "a"}}), Json(nullptr));
  EXPECT_EQ(read_raw(), L("b") + L("c"));
}

TEST_F(LedgerTest, DeleteOfUnknownIdStillRewrites) {
  // Even with nothing to delete the file is rewritten: the garbage goes and c gains its final line
  // feed.
  write_raw("garbage\n" + with_member("b", "extra", "[1]") + event_line("c"));
  EXPECT_EQ(call("delete_telemetry_event", {{"id", "zz"}}), Json(nullptr));
  EXPECT_EQ(read_raw(), L("b") + L("c"));
}

TEST_F(LedgerTest, DeleteMatchesBytesExactly) {
  // "A" and "a " differ from "a" only by case or a trailing space, and both survive.
  write_raw(L("a") + L("A") + L("a "));
  ASSERT_TRUE(call("delete_telemetry_event", {{"id", "a"}}));
  EXPECT_EQ(ids_of(*read_all()), (Ids{"A", "a "}));
}

TEST_F(LedgerTest, DeleteWithoutLedgerCreatesAnEmptyOne) {
  // With no ledger, delete succeeds and leaves an empty file.
  EXPECT_EQ(call("delete_telemetry_event", {{"id", "a"}}), Json(nullptr));
  ASSERT_TRUE(std::filesystem::exists(ledger()));
  EXPECT_EQ(read_raw(), "");
}

TEST_F(LedgerTest, RewriteKeepsPermissionsAndLeavesNoTemporaryFile) {
  write_raw(L("a") + L("b"));
  // A mode the default mask would not produce, so a match afterwards shows the rewrite carried the
  // old file's mode over.
  std::filesystem::permissions(ledger(), std::filesystem::perms(0604));
  ASSERT_TRUE(call("delete_telemetry_event", {{"id", "a"}}));
  EXPECT_EQ(std::filesystem::status(ledger()).permissions(), std::filesystem::perms(0604));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir()), {}), 1);
}

TEST_F(LedgerTest, FailedRewriteLeavesTheOldLedger) {
  const std::string before = L("a") + "garbage\n" + L("b");
  write_raw(before);
  // A non-empty directory at the rewrite's temporary path stops the temporary file from being
  // created.
  std::filesystem::create_directories(rewrite_temp_path(ledger()) / "blocker");
  EXPECT_EQ(call("delete_telemetry_event", {{"id", "a"}}).error(), "Could not write log: Is a directory");
  // The ledger keeps its bytes, including the garbage line a successful rewrite would have
  // dropped.
  EXPECT_EQ(read_raw(), before);
}

// A rewrite killed mid-way leaves its temporary file. The next ledger command removes
// it, but never one whose writer still runs: that process may be rewriting now.
TEST_F(LedgerTest, LeftOverRewriteFilesOfEndedProcessesAreRemoved) {
  // A child that exits at once; reaping it below makes its pid one of an ended process.
  pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0)
    ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  struct Case {
    std::string name;
    bool removed;
  };
  // Only ".telemetry.jsonl.<pid>.tmp" names whose decimal pid belongs to an ended process or to
  // this one are removed. pid 0, -1, non-digits, a missing pid, a missing leading dot and names of
  // other files are kept.
  const std::vector<Case> cases = {
      {fmt::format(".telemetry.jsonl.{}.tmp", ended), true},
      {fmt::format(".telemetry.jsonl.{}.tmp", ::getpid()), true},   // this process, which holds the lock
      {fmt::format(".telemetry.jsonl.{}.tmp", ::getppid()), false}, // still running
      {".telemetry.jsonl.0.tmp", false},
      {".telemetry.jsonl.-1.tmp", false},
      {".telemetry.jsonl.12x.tmp", false},
      {".telemetry.jsonl.tmp", false},
      {"telemetry.jsonl.1.tmp", false},
      {".window-state.json.1.tmp", false},
      {"notes.tmp", false},
  };
  write_raw(L("a"));
  for (const auto &c : cases)
    std::ofstream(data_dir() / c.name) << "half a rewrite";
  // Any ledger command runs the cleanup; a read is enough.
  ASSERT_TRUE(call("read_telemetry", {{"offset", 0}, {"limit", 1}}));
  for (const auto &c : cases)
    EXPECT_EQ(!std::filesystem::exists(data_dir() / c.name), c.removed) << c.name;
  // The ledger itself is unchanged.
  EXPECT_EQ(read_raw(), L("a"));
}

// The data directory holds the operator's telemetry: only its user may look inside.
// A folder an older version left open is narrowed; the files inside keep their modes.
struct PrivateDirCase {
  const char *name;
  const char *command; // "ensure_app_data_dir": the shared helper the window uses
  Json args;
  bool existing; // a 0755 folder with a 0644 ledger before the call
};

class PrivateDataDirectory : public LedgerTest, public testing::WithParamInterface<PrivateDirCase> {};

TEST_P(PrivateDataDirectory, OnlyItsUserMayEnter) {
  const auto &c = GetParam();
  // Mask 022 would give a new directory 0755, so a 0700 result shows the mode is set explicitly.
  const mode_t old_mask = ::umask(022);
  if (c.existing) {
    write_raw(L("a"));
    std::filesystem::permissions(data_dir(), std::filesystem::perms(0755));
    std::filesystem::permissions(ledger(), std::filesystem::perms(0644));
  }
  // ensure_app_data_dir is called directly, not through call().
  bool done = std::string_view(c.command) == "ensure_app_data_dir" ? config::ensure_app_data_dir().has_value()
                                                                   : call(c.command, c.args).has_value();
  ::umask(old_mask);
  ASSERT_TRUE(done);
  EXPECT_EQ(std::filesystem::status(data_dir()).permissions(), std::filesystem::perms(0700));
  // Narrowing the directory must leave the ledger's own mode alone.
  if (c.existing)
    EXPECT_EQ(std::filesystem::status(ledger()).permissions(), std::filesystem::perms(0644));
}

// Readers and telemetry_file_path set the directory mode too, not only writers.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateDataDirectory,
    testing::Values(PrivateDirCase{"append_creates", "append_telemetry", {{"events", {event_json("b")}}}, false},
                    PrivateDirCase{"append_narrows", "append_telemetry", {{"events", {event_json("b")}}}, true},
                    PrivateDirCase{"read_narrows", "read_telemetry", {{"offset", 0}, {"limit", 1}}, true},
                    PrivateDirCase{"path_creates", "telemetry_file_path", Json::object(), false},
                    PrivateDirCase{"window_creates", "ensure_app_data_dir", Json::object(), false},
                    PrivateDirCase{"window_narrows", "ensure_app_data_dir", Json::object(), true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- clear and path

TEST_F(LedgerTest, ClearWithoutLedger) {
  // Clearing a missing ledger succeeds, and a later read gives an empty page with total 0.
  EXPECT_EQ(call("clear_telemetry"), Json(nullptr));
  EXPECT_EQ(call("read_telemetry", {{"offset", 0}, {"limit", 50}}), Json::parse(R"({"rows":[],"total":0})"));
}

TEST_F(LedgerTest, ClearDeletesTheFileAndAppendStartsAnew) {
  write_raw(L("a"));
  EXPECT_EQ(call("clear_telemetry"), Json(nullptr));
  // Clearing removes the file rather than emptying it; the next append recreates it.
  EXPECT_FALSE(std::filesystem::exists(ledger()));
  ASSERT_TRUE(call("append_telemetry", {{"events", {event_json("b")}}}));
  EXPECT_EQ(read_raw(), L("b"));
}

TEST_F(LedgerTest, ClearFails) {
  std::filesystem::create_directories(ledger() / "inside");
  EXPECT_EQ(call("clear_telemetry").error(), "Could not clear log: Is a directory");
}

// Asking for the path creates the data directory but not the ledger.
TEST_F(LedgerTest, FilePathBeforeAnyRecord) {
  auto path = call("telemetry_file_path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->get<std::string>(), ledger().string());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_FALSE(std::filesystem::exists(ledger()));
}

TEST_F(LedgerTest, FilePathWithBytesThatAreNotUtf8) {
  // A directory name holding a byte that is not valid UTF-8.
  auto odd = root_ / "caf\xe9";
  ::setenv("XDG_DATA_HOME", odd.c_str(), 1);
  auto path = call("telemetry_file_path");
  ASSERT_TRUE(path);
  // That byte comes back as EF BF BD, the UTF-8 form of U+FFFD, with the app id directory and
  // telemetry.jsonl beneath it.
  EXPECT_EQ(path->get<std::string>(),
            (root_ / "caf\xEF\xBF\xBD" / std::string(config::app_id()) / "telemetry.jsonl").string());
}

struct Lossy {
  const char *name;
  std::string in;
  std::string out;
};
class Utf8Lossy : public testing::TestWithParam<Lossy> {};
TEST_P(Utf8Lossy, ReplacesMaximalInvalidSubsequences) { EXPECT_EQ(utf8_lossy(GetParam().in), GetParam().out); }
// The surrogate-half, overlong and past-Unicode cases give one U+FFFD per byte. A valid prefix
// that is cut short gives a single U+FFFD, whether text follows it or it ends the input.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Lossy,
                         testing::Values(Lossy{"ascii", "/tmp/a", "/tmp/a"}, Lossy{"valid", "é✓😀", "é✓😀"},
                                         Lossy{"lone_continuation", "a\x80z", "a\uFFFDz"},
                                         Lossy{"truncated_three_byte",
                                               "\xe2\x9c"
                                               "z",
                                               "\uFFFDz"},
                                         Lossy{"surrogate_half", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
                                         Lossy{"overlong", "\xc0\xaf", "\uFFFD\uFFFD"},
                                         Lossy{"past_unicode", "\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                                         Lossy{"truncated_at_end", "a\xf0\x9f\x98", "a\uFFFD"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct DirFailure {
  const char *name;
  const char *command;
  Json args;
};

class NoDataDirectory : public LedgerTest, public testing::WithParamInterface<DirFailure> {};

TEST_P(NoDataDirectory, EveryCommandReportsIt) {
  // The data directory would have to live under a regular file.
  std::ofstream(root_ / "file") << "x";
  ::setenv("XDG_DATA_HOME", (root_ / "file").c_str(), 1);
  // With XDG_DATA_HOME at a regular file, creating the app id directory beneath it fails, and the
  // error names that path.
  EXPECT_EQ(
      call(GetParam().command, GetParam().args).error(),
      fmt::format("Could not create {}: Not a directory", (root_ / "file" / std::string(config::app_id())).string()));
  // Neither XDG_DATA_HOME nor HOME.
  std::optional<std::string> home;
  // HOME is saved and put back before the assertion, so a failure cannot leave it unset for later
  // tests.
  if (const char *h = std::getenv("HOME"))
    home = h;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto result = call(GetParam().command, GetParam().args);
  if (home)
    ::setenv("HOME", home->c_str(), 1);
  // With neither variable set there is no base directory to resolve.
  EXPECT_EQ(result.error(), "No app data directory: could not determine the application data directory: "
                            "neither XDG_DATA_HOME nor HOME is set");
}

// Every command resolves the data directory first, telemetry_file_path included, so each reports
// both failures.
INSTANTIATE_TEST_SUITE_P(Cases, NoDataDirectory,
                         testing::Values(DirFailure{"append", "append_telemetry", {{"events", {event_json("a")}}}},
                                         DirFailure{"read", "read_telemetry", {{"offset", 0}, {"limit", 1}}},
                                         DirFailure{"delete", "delete_telemetry_event", {{"id", "a"}}},
                                         DirFailure{"clear", "clear_telemetry", Json::object()},
                                         DirFailure{"path", "telemetry_file_path", Json::object()}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace anvil::telemetry
