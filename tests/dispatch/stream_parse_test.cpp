// The streamed-reply readers fed whole, split at every byte boundary and byte by byte;
// the server's own error words; the pacing of delta events against a test clock.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/reply.h"
#include "dispatch/stream.h"
#include "dispatch/stream_parse.h"
#include "lib/utf8.h"

namespace anvil::dispatch {
namespace {

struct Outcome {
  std::string text;
  std::optional<std::string> error;
  StreamSummary summary;
};

// Each piece goes to the parser in order, and the run stops at the first feed error, keeping that
// error and whatever text came before it. After the last piece, `finish` releases what the parser
// still holds, such as a final line with no line end. Each returned piece must be valid UTF-8 by
// itself. So a split inside "é" or "🙂" must not hand back half a character.
Outcome run(Dialect dialect, const std::vector<std::string_view> &pieces) {
  ChatStreamParser parser(dialect);
  Outcome out;
  for (auto piece : pieces) {
    auto text = parser.feed(piece);
    if (!text) {
      out.error = text.error();
      return out;
    }
    // Checked for every piece, not only the joined text, since a byte-by-byte run splits each
    // multi-byte character across several feeds.
    EXPECT_TRUE(is_valid_utf8(*text));
    out.text += *text;
  }
  // An error from `finish` leaves the text without the held remainder. The summary is read only
  // after `finish`, so it includes anything the last held line carried.
  auto rest = parser.finish();
  if (!rest)
    out.error = rest.error();
  else
    out.text += *rest;
  out.summary = parser.summary();
  return out;
}

// One table row: the raw stream bytes and what every way of feeding them must produce. When
// `error` is set, only the error words are compared.
struct ParseCase {
  const char *name;
  Dialect dialect;
  std::string bytes;
  std::string text;  // all deltas together
  const char *error; // nullptr: the stream reads cleanly
  // The expected summary fields default to a stream that brought no counts, no speed, no finish
  // reason, no deltas and no end marker.
  std::optional<uint64_t> prompt_tokens = std::nullopt;
  std::optional<uint64_t> completion_tokens = std::nullopt;
  std::optional<double> tokens_per_second = std::nullopt;
  std::string done_reason = "";
  uint64_t deltas = 0;
  bool ended = false;
};
// Lets googletest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

class StreamParse : public testing::TestWithParam<ParseCase> {
protected:
  // For an error case only the words are compared, because the text and summary at the point of
  // failure depend on where the bytes were split. The trace names the split that failed.
  void expect(const Outcome &out, const std::string &how) {
    const auto &c = GetParam();
    SCOPED_TRACE(how);
    if (c.error) {
      ASSERT_TRUE(out.error.has_value()) << out.text;
      EXPECT_EQ(*out.error, c.error);
      return;
    }
    ASSERT_FALSE(out.error.has_value()) << *out.error;
    EXPECT_EQ(out.text, c.text);
    EXPECT_EQ(out.summary.prompt_tokens, c.prompt_tokens);
    EXPECT_EQ(out.summary.completion_tokens, c.completion_tokens);
    EXPECT_EQ(out.summary.tokens_per_second, c.tokens_per_second);
    EXPECT_EQ(out.summary.done_reason, c.done_reason);
    EXPECT_EQ(out.summary.deltas, c.deltas);
    EXPECT_EQ(out.summary.ended, c.ended);
  }
};

// Every case is read three ways, and all must agree. For a 10-byte stream that is one whole run,
// 11 two-piece runs and one byte-by-byte run. The two-piece runs cut at every offset from 0 to the
// size, so an empty first or last piece is included.
TEST_P(StreamParse, WholeSplitAnywhereAndByteByByte) {
  const auto &c = GetParam();
  const std::string_view bytes = c.bytes;
  expect(run(c.dialect, {bytes}), "whole");
  for (std::size_t at = 0; at <= bytes.size(); ++at)
    expect(run(c.dialect, {bytes.substr(0, at), bytes.substr(at)}), "split at " + std::to_string(at));
  std::vector<std::string_view> single;
  for (std::size_t at = 0; at < bytes.size(); ++at)
    single.push_back(bytes.substr(at, 1));
  expect(run(c.dialect, single), "byte by byte");
}

// The closing Ollama line: 3 tokens over an eval_duration of 500000000 nanoseconds (half a second)
// gives the 6.0 tokens per second that the Ollama cases expect.
const std::string ollama_done =
    R"({"model":"m","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop",)"
    R"("prompt_eval_count":12,"eval_count":3,"eval_duration":500000000})";

// Wraps each payload as one SSE `data:` line followed by `end`. The default blank line ends the
// event, and passing "\r\n\r\n" frames the same events with CRLF.
std::string sse(std::initializer_list<std::string_view> datas, std::string_view end = "\n\n") {
  std::string out;
  for (auto data : datas) {
    out += "data: ";
    out += data;
    out += end;
  }
  return out;
}

// "Hél" and "lo 🙂" carry two- and four-byte characters, so the split and byte-by-byte runs land
// inside them.
const std::string chunk_hel =
    R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hél"},"finish_reason":null}]})";
const std::string chunk_lo =
    R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"lo 🙂"},"finish_reason":null}]})";
// An empty delta that carries only the finish reason. It adds no text and no delta, yet its "stop"
// becomes `done_reason`.
const std::string chunk_stop =
    R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";

// `deltas` counts only chunks with non-empty text: `chunk_stop`'s empty delta and vLLM's ""
// content add none. `ended` is true where the table's stream reached `done:true` or `[DONE]`, and
// bytes after that marker are never parsed. The error rows expect the server's message with its
// trailing newline dropped. Invalid bytes expect U+FFFD replacements.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamParse,
    testing::Values(
        ParseCase{"ollama_deltas_then_done_with_counts_and_speed", Dialect::Ollama,
                  R"({"message":{"role":"assistant","content":"Hél"},"done":false})"
                  "\n"
                  R"({"message":{"role":"assistant","content":"lo 🙂"},"done":false})"
                  "\n" +
                      ollama_done + "\n",
                  "Héllo 🙂", nullptr, 12, 3, 6.0, "stop", 2, true},
        ParseCase{"ollama_last_line_without_line_end_and_crlf", Dialect::Ollama,
                  "{\"message\":{\"content\":\"a\"}}\r\n\r\n" + ollama_done, "a", nullptr, 12, 3, 6.0, "stop", 1, true},
        ParseCase{"ollama_bytes_after_done_are_ignored", Dialect::Ollama, ollama_done + "\nnot json at all\n", "",
                  nullptr, 12, 3, 6.0, "stop", 0, true},
        ParseCase{"ollama_cut_short_has_no_counts", Dialect::Ollama, "{\"message\":{\"content\":\"par\"}}\n", "par",
                  nullptr, std::nullopt, std::nullopt, std::nullopt, "", 1, false},
        ParseCase{"ollama_error_object_mid_stream", Dialect::Ollama,
                  "{\"message\":{\"content\":\"a\"}}\n{\"error\":\"model runner has unexpectedly stopped\"}\n", "",
                  "Local model error: model runner has unexpectedly stopped"},
        ParseCase{"ollama_invalid_utf8_in_a_delta_is_replaced", Dialect::Ollama,
                  "{\"message\":{\"content\":\"a\xff\xc3(b\"}}\n", "a\xef\xbf\xbd\xef\xbf\xbd(b", nullptr, std::nullopt,
                  std::nullopt, std::nullopt, "", 1, false},
        ParseCase{"ollama_malformed_chunk", Dialect::Ollama, "{\"message\":{\"content\":\"a\"}\n", "",
                  "Bad response from local model: [json.exception.parse_error.101] parse error at line 1, column "
                  "27: syntax error while parsing object - unexpected end of input; expected '}'"},
        ParseCase{
            "openai_usage_only_final_chunk_and_done", Dialect::OpenAi,
            sse({chunk_hel, chunk_lo, chunk_stop,
                 R"({"id":"c1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11},"timings":{"predicted_per_second":812.5}})",
                 "[DONE]"}),
            "Héllo 🙂", nullptr, 9, 2, 812.5, "stop", 2, true},
        ParseCase{
            "openai_vllm_null_usage_on_every_chunk", Dialect::OpenAi,
            sse({R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"x"},"finish_reason":null}],"usage":null})",
                 R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":""},"finish_reason":"length"}],"usage":null})",
                 R"({"object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":4,"completion_tokens":1}})",
                 "[DONE]"}),
            "x", nullptr, 4, 1, std::nullopt, "length", 1, true},
        ParseCase{
            "openai_webui_usage_on_last_chunk_with_choices_crlf", Dialect::OpenAi,
            sse({R"({"object":"chat.completions.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}]})",
                 R"({"object":"chat.completions.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6}})",
                 "[DONE]"},
                "\r\n\r\n"),
            "Hi", nullptr, 5, 1, std::nullopt, "stop", 1, true},
        ParseCase{"openai_missing_usage", Dialect::OpenAi, sse({chunk_hel, chunk_lo, chunk_stop, "[DONE]"}),
                  "Héllo 🙂", nullptr, std::nullopt, std::nullopt, std::nullopt, "stop", 2, true},
        ParseCase{"openai_comments_keep_alives_and_other_fields", Dialect::OpenAi,
                  ": ping\n\nevent: message\nid: 7\nretry: 100\ndata:" + chunk_hel + "\n\n:\n\n" + sse({"[DONE]"}),
                  "Hél", nullptr, std::nullopt, std::nullopt, std::nullopt, "", 1, true},
        ParseCase{"openai_last_event_without_blank_line", Dialect::OpenAi, "data: " + chunk_hel, "Hél", nullptr,
                  std::nullopt, std::nullopt, std::nullopt, "", 1, false},
        ParseCase{"openai_bytes_after_done_are_ignored", Dialect::OpenAi, sse({"[DONE]"}) + "data: {broken\n\n", "",
                  nullptr, std::nullopt, std::nullopt, std::nullopt, "", 0, true},
        ParseCase{"openai_error_object_mid_stream", Dialect::OpenAi,
                  sse({chunk_hel, R"({"error":{"code":500,"message":"CUDA out of memory\n","type":"server_error"}})"}),
                  "", "Local model error: CUDA out of memory"},
        ParseCase{"openai_error_field_mid_stream", Dialect::OpenAi,
                  sse({chunk_hel}) + "error: {\"code\":500,\"message\":\"context shift disabled\"}\n\n", "",
                  "Local model error: context shift disabled"},
        ParseCase{"openai_invalid_utf8_in_a_delta_is_replaced", Dialect::OpenAi,
                  sse({"{\"choices\":[{\"delta\":{\"content\":\"\xe2\x82 \xed\xa0\x80\"}}]}"}),
                  "\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", nullptr, std::nullopt, std::nullopt,
                  std::nullopt, "", 1, false},
        ParseCase{"openai_malformed_chunk", Dialect::OpenAi, sse({R"({"choices":[{"delta":)"}), "",
                  "Bad response from local model: [json.exception.parse_error.101] parse error at line 1, column "
                  "22: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"}));

// The bounds hold while reading: nothing waits for a line end or the body's end to
// notice that a piece is too big.
TEST(StreamParseLimits, OverLongLinesAndOversizedRepliesEndTheStream) {
  // Each case opens a line with `prefix` and then sends `filler` bytes with no line end. A zero
  // filler instead picks one of the two many-line patterns, chosen by name.
  struct Case {
    const char *name;
    Dialect dialect;
    std::string prefix;
    std::size_t filler;
    const char *error;
  };
  const std::string line_error = "Bad response from local model: a line longer than 1048576 bytes";
  const std::vector<Case> cases{
      {"ollama_line", Dialect::Ollama, "{\"message\":{\"content\":\"", max_stream_line, line_error.c_str()},
      {"sse_line", Dialect::OpenAi, "data: {\"x\":\"", max_stream_line, line_error.c_str()},
      {"sse_event_of_many_data_lines", Dialect::OpenAi, "", 0, line_error.c_str()},
      {"reply_of_many_short_lines", Dialect::OpenAi, "", 0, "Local model reply too large"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ChatStreamParser parser(c.dialect);
    std::string error;
    // After the first error nothing more is fed, so `error` holds the first failure and not a
    // later one.
    auto feed = [&](std::string_view bytes) {
      if (!error.empty())
        return;
      if (auto text = parser.feed(bytes); !text)
        error = text.error();
    };
    feed(c.prefix);
    if (c.filler > 0) {
      // Sends 4096-byte blocks until a whole block past `max_stream_line` has gone out, all
      // without a newline. The error must therefore come from the length read so far, not at a
      // line end.
      const std::string block(4096, 'a');
      for (std::size_t sent = 0; sent < c.filler + block.size() && error.empty(); sent += block.size())
        feed(block);
    } else if (std::string_view(c.name) == "sse_event_of_many_data_lines") {
      // 1100 lines of 1007 bytes each (6 + 1000 + 1) is 1,107,700 bytes of data in one event, with
      // no blank line to end it. Each line is short, but their joined data passes the 1048576-byte
      // limit.
      const std::string line = "data: " + std::string(1000, 'b') + "\n";
      for (int i = 0; i < 1100 && error.empty(); ++i)
        feed(line);
    } else {
      // 4300 comment lines of 1003 bytes are about 4.3 MB. Each line is short and ignored, so only
      // the size of the whole reply can end this stream.
      const std::string comment = ": " + std::string(1000, 'k') + "\n";
      for (int i = 0; i < 4300 && error.empty(); ++i)
        feed(comment);
    }
    EXPECT_EQ(error, c.error);
    // A stream that ended stays ended with the same words.
    auto again = parser.feed("data: [DONE]\n\n");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), c.error);
  }
}

// `error` wins over `detail`, whether as a string or as an object's `message`. A non-string
// `detail` comes back as its JSON text. Control characters, C1 ones such as U+0085 included, are
// dropped. An empty, null, unknown or non-JSON body gives nothing, while an error object with no
// message gives "(no message)".
TEST(ServerMessage, TheServersOwnWordsCleanedAndCut) {
  struct Case {
    const char *name;
    std::string body;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases{
      {"error_string", R"({"error":"model 'x' not found"})", "model 'x' not found"},
      {"error_object", R"({"error":{"message":"CUDA out of memory","type":"server_error","code":500}})",
       "CUDA out of memory"},
      {"detail_string", R"({"detail":"Not Found"})", "Not Found"},
      {"detail_other", R"({"detail":[{"loc":["body","model"],"msg":"field required"}]})",
       R"([{"loc":["body","model"],"msg":"field required"}])"},
      {"error_wins_over_detail", R"({"detail":"d","error":"e"})", "e"},
      {"control_characters_removed", "{\"error\":\"line one\\nline two\\u0007\\u0085!\"}", "line oneline two!"},
      {"cut_to_300_characters", "{\"error\":\"" + std::string(400, 'x') + "\"}", std::string(300, 'x')},
      {"cut_by_characters_not_bytes",
       [] {
         // 350 two-byte "é" make 700 bytes. The expected 300 characters are 600 bytes, while
         // cutting by bytes would have kept only 150.
         std::string body = "{\"error\":\"";
         for (int i = 0; i < 350; ++i)
           body += "é";
         return body + "\"}";
       }(),
       [] {
         std::string text;
         for (int i = 0; i < 300; ++i)
           text += "é";
         return text;
       }()},
      {"not_json", "Internal Server Error", std::nullopt},
      {"no_known_key", R"({"message":"hidden"})", std::nullopt},
      {"empty_message", R"({"error":""})", std::nullopt},
      {"null_error", R"({"error":null})", std::nullopt},
      {"error_object_without_message", R"({"error":{"code":500}})", "(no message)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_server_message(c.body), c.message);
  }
  // With the server's own words the message joins the status and them with an em dash. A body with
  // no readable message, like 404's plain text, leaves only the status.
  EXPECT_EQ(status_message(500, R"({"error":{"message":"CUDA out of memory"}})"),
            "Local model error: 500 \u2014 CUDA out of memory");
  EXPECT_EQ(status_message(404, "404 page not found"), "Local model error: 404");
}

// A sink that keeps what it is given.
struct Recorder final : EventSink {
  std::vector<std::string> events;
  void emit(std::string_view event, const Json &payload) override {
    events.push_back(std::string(event) + " " + payload.dump());
  }
};

// Each step sets the test clock to `at_ms` and then adds, flushes what is due, or flushes
// everything. Token counts are the latest seen, not a sum: "b" at 2 and "c" at 3 go together as
// "bc/3". A delta after the frame has passed, like "c" at 40 ms, carries the held "b" with it.
TEST(DeltaBatcher, AtMostOneEventPerFrameAndNothingLost) {
  using namespace std::chrono_literals;
  enum Op { Add, FlushDue, Flush };
  struct Step {
    int at_ms;
    Op op;
    const char *text = "";
    uint64_t tokens = 0;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> events; // {text, tokens} pairs as "text/tokens"
  };
  const std::vector<Case> cases{
      {"first_delta_goes_at_once", {{0, Add, "a", 1}}, {"a/1"}},
      {"deltas_within_a_frame_are_held_and_joined",
       {{0, Add, "a", 1}, {5, Add, "b", 2}, {10, Add, "c", 3}, {15, FlushDue}, {16, FlushDue}},
       {"a/1", "bc/3"}},
      {"a_later_delta_carries_the_held_text", {{0, Add, "a", 1}, {5, Add, "b", 2}, {40, Add, "c", 3}}, {"a/1", "bc/3"}},
      {"flush_at_the_end_sends_what_is_held", {{0, Add, "a", 1}, {1, Add, "b", 2}, {2, Flush}}, {"a/1", "b/2"}},
      {"nothing_held_sends_nothing", {{0, FlushDue}, {1, Flush}, {2, Add, "a", 1}, {50, Flush}}, {"a/1"}},
      {"after_a_pause_the_next_delta_goes_at_once", {{0, Add, "a", 1}, {500, Add, "b", 2}}, {"a/1", "b/2"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The clock lambda reads `now` by reference, so setting `now` before each step moves the
    // batcher's time without any real waiting.
    const auto origin = std::chrono::steady_clock::time_point{} + 1h;
    auto now = origin;
    Recorder sink;
    DeltaBatcher batcher(&sink, "r1", [&] { return now; });
    for (const auto &step : c.steps) {
      now = origin + std::chrono::milliseconds(step.at_ms);
      if (step.op == Add)
        batcher.add(step.text, step.tokens);
      else if (step.op == FlushDue)
        batcher.flush_due();
      else
        batcher.flush();
    }
    std::vector<std::string> expected;
    for (const auto &e : c.events) {
      const auto slash = e.find('/');
      // Each "text/tokens" entry is rebuilt as the full `dispatch-delta` payload the batcher is
      // expected to emit for request "r1".
      expected.push_back("dispatch-delta " + Json{{"requestId", "r1"},
                                                  {"text", e.substr(0, slash)},
                                                  {"completionTokens", std::stoull(e.substr(slash + 1))}}
                                                 .dump());
    }
    EXPECT_EQ(sink.events, expected);
    // After every case nothing is left held, so no flush is pending.
    EXPECT_EQ(batcher.due(), std::nullopt);
  }
}

// The first delta goes out at once, so nothing is held and `due` stays empty. Once "b" is held at
// 3 ms, `due` is one frame after the first send at `origin`, not one frame after "b" arrived.
TEST(DeltaBatcher, DueIsTheNextFrameWhileTextIsHeld) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  const auto origin = now;
  Recorder sink;
  DeltaBatcher batcher(&sink, "r", [&] { return now; });
  EXPECT_EQ(batcher.due(), std::nullopt);
  batcher.add("a", 1);
  EXPECT_EQ(batcher.due(), std::nullopt);
  now += 3ms;
  batcher.add("b", 2);
  EXPECT_EQ(batcher.due(), origin + delta_frame);
}

// While an entry returned by `add` lives, its id is taken, and `stop` reaches that entry's abort.
// When the entry is destroyed at the end of the block the id is free again, and `stop("a")` finds
// nothing.
TEST(StreamRegistry, IdsAreUniqueWhileRunningAndStopReachesTheAbort) {
  StreamRegistry streams;
  auto abort = std::make_shared<http::Abort>();
  EXPECT_FALSE(streams.stop("a"));
  {
    // The returned entry is what keeps "a" registered. It must stay alive until the block ends for
    // the duplicate add to fail.
    auto entry = streams.add("a", abort);
    ASSERT_TRUE(entry.has_value());
    auto again = streams.add("a", std::make_shared<http::Abort>());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Stream a is already running");
    EXPECT_TRUE(streams.add("b", std::make_shared<http::Abort>()).has_value()); // freed at once
    EXPECT_FALSE(abort->aborted());
    EXPECT_TRUE(streams.stop("a"));
    EXPECT_TRUE(abort->aborted());
  }
  EXPECT_FALSE(streams.stop("a"));
  EXPECT_TRUE(streams.add("a", std::make_shared<http::Abort>()).has_value());
}

} // namespace
} // namespace anvil::dispatch
