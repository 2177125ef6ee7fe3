/*
 * Reads and writes the Run, Reply and Vote records as JSON. Each record is described once by a
 * tuple of fields, each pairing a JSON member name with a member pointer, a codec and whether the
 * member is required. decode_record and encode_record walk that tuple in order. The codecs check
 * strings, lengths, enum names and channels. encode_line and decode_line add and dispatch on a
 * "type" member, so runs and votes can share one line-per-record text.
 */
#include "runs/record.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "lib/args.h"
#include "lib/utf8.h"

namespace anvil::runs {

namespace {

// --- How one member is read and written ---

std::size_t char_count(std::string_view text) {
  // This counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). In valid UTF-8 that is
  // the number of code points: "né" is 3 bytes but 2 characters.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A string of at most max_chars characters (0: any length), empty allowed or not.
struct Text {
  std::size_t max_chars = 0;
  bool non_empty = false;
  Expected<std::string> decode(const Json &v) const {
    TRY(text, decode_value<std::string>(v));
    if (non_empty && text.empty())
      return fail("invalid value: an empty string, expected a non-empty string");
    if (max_chars && char_count(text) > max_chars)
      return fail(fmt::format("invalid length {}, expected at most {} characters", char_count(text), max_chars));
    return text;
  }
  Json encode(const std::string &text) const { return text; }
};

// A string that may be left out.
struct OptionalText {
  Expected<std::optional<std::string>> decode(const Json &v) const {
    TRY(text, decode_value<std::string>(v));
    return std::optional<std::string>(std::move(text));
  }
  // Dereferences without checking; encode_record leaves out an empty optional before this is
  // called.
  Json encode(const std::optional<std::string> &text) const { return *text; }
};

struct Integer {
  Expected<std::uint64_t> decode(const Json &v) const { return decode_value<std::uint64_t>(v); }
  Json encode(std::uint64_t n) const { return n; }
};

// A number or null (a measure the page could not take).
struct Measure {
  Expected<std::optional<double>> decode(const Json &v) const {
    // decode_record treats null as missing before calling any codec, so this branch is reached
    // only when the codec is called directly.
    if (v.is_null())
      return std::optional<double>{};
    TRY(n, decode_value<double>(v));
    return std::optional<double>(n);
  }
  // Measure fields are the one kind of optional that encode_record writes as null rather than
  // leaving out.
  Json encode(const std::optional<double> &n) const { return n ? Json(*n) : Json(nullptr); }
};

// One of a few names; the enum's value is the name's index.
template <class E, std::size_t N> struct Choice {
  std::array<std::string_view, N> names;
  Expected<E> decode(const Json &v) const {
    TRY(text, decode_value<std::string>(v));
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == text)
        return static_cast<E>(i);
    std::string expected;
    for (std::size_t i = 0; i < N; ++i)
      expected += fmt::format("{}`{}`", i == 0 ? "" : i + 1 == N ? " or " : ", ", names[i]);
    return fail(fmt::format("unknown variant `{}`, expected {}", text, expected));
  }
  Json encode(E value) const { return std::string(names[static_cast<std::size_t>(value)]); }
};

inline constexpr Choice<ReplyState, 4> reply_states{{"done", "stopped", "withheld", "error"}};
inline constexpr Choice<Review, 3> reviews{{"", "pass", "fail"}};
inline constexpr Choice<Outcome, 3> outcomes{{"best", "tie", "bad"}};

struct Channel {
  Expected<std::string> decode(const Json &v) const {
    TRY(text, decode_value<std::string>(v));
    // The text must equal one of channel_ids exactly.
    if (std::find(channel_ids.begin(), channel_ids.end(), text) == channel_ids.end())
      return fail(fmt::format("unknown channel `{}`", text));
    return text;
  }
  Json encode(const std::string &text) const { return text; }
};

// A list of model names, at most max_items of them.
struct Names {
  std::size_t max_items;
  Expected<std::vector<std::string>> decode(const Json &v) const {
    TRY(names, decode_value<std::vector<std::string>>(v));
    if (names.size() > max_items)
      return fail(fmt::format("invalid length {}, expected at most {} names", names.size(), max_items));
    return names;
  }
  Json encode(const std::vector<std::string> &names) const { return names; }
};

// --- Records: each field once ---

enum class Presence {
  Required, // missing or null is an error
  Optional, // missing or null gives the member's default
};

// One member of a record: its JSON name, the member it fills, the codec that checks it and whether
// it must be present.
template <class R, class M, class C> struct Field {
  std::string_view name;
  M R::*member;
  C codec;
  Presence presence = Presence::Required;
};

// This deduces R, M and C from the arguments, so the field tables need no template arguments.
template <class R, class M, class C>
constexpr Field<R, M, C> field(std::string_view name, M R::*member, C codec, Presence presence = Presence::Required) {
  return {name, member, codec, presence};
}

struct ReplyList {
  Expected<std::vector<Reply>> decode(const Json &v) const;
  Json encode(const std::vector<Reply> &replies) const;
};

// Fields decode in this order, so an error names the first bad field in this list.
const auto reply_fields = std::make_tuple(
    field("channel", &Reply::channel, Channel{}), field("model", &Reply::model, Text{}),
    field("text", &Reply::text, Text{}), field("state", &Reply::state, reply_states),
    field("error", &Reply::error, OptionalText{}, Presence::Optional), field("review", &Reply::review, reviews),
    field("ttftMs", &Reply::ttft_ms, Measure{}, Presence::Optional),
    field("tokensPerSecond", &Reply::tokens_per_second, Measure{}, Presence::Optional),
    field("promptTokens", &Reply::prompt_tokens, Integer{}),
    field("completionTokens", &Reply::completion_tokens, Integer{}),
    field("totalTokens", &Reply::total_tokens, Integer{}),
    field("durationMs", &Reply::duration_ms, Measure{}, Presence::Optional));

// The id must be non-empty and at most max_id_chars long. The tag may be empty or absent, and is
// at most max_tag_chars long.
const auto run_fields = std::make_tuple(field("id", &Run::id, Text{max_id_chars, true}),
                                        field("at", &Run::at, Integer{}), field("prompt", &Run::prompt, Text{}),
                                        field("tag", &Run::tag, Text{max_tag_chars}, Presence::Optional),
                                        field("replies", &Run::replies, ReplyList{}));

// decode_run_id takes the codec of element 0, so runId must stay first in this tuple.
const auto vote_fields = std::make_tuple(field("runId", &Vote::run_id, Text{max_id_chars, true}),
                                         field("at", &Vote::at, Integer{}), field("outcome", &Vote::outcome, outcomes),
                                         field("winner", &Vote::winner, OptionalText{}, Presence::Optional),
                                         field("models", &Vote::models, Names{max_replies}),
                                         field("selfNamed", &Vote::self_named, Names{max_replies}, Presence::Optional));

// Stops at the first problem. Nested errors build a path: a third reply with state "x" gives
// "replies: [2].state: unknown variant `x`, expected `done`, `stopped`, `withheld` or `error`".
template <class R, class Fields> Expected<R> decode_record(const Json &v, const Fields &fields) {
  if (!v.is_object())
    return fail(fmt::format("invalid type: {}, expected a map", detail::describe(v)));
  // Members that are optional and absent keep the values R is default-constructed with.
  R record;
  std::string problem;
  std::apply(
      [&](const auto &...each) {
        auto one = [&](const auto &f) {
          // Once one field has failed, every later field is skipped, so only that first error is
          // reported.
          if (!problem.empty())
            return;
          auto it = v.find(std::string(f.name));
          // A null member counts the same as a missing one, so an optional field given as null
          // keeps its default.
          if (it == v.end() || it->is_null()) {
            if (f.presence == Presence::Required)
              problem = fmt::format("missing field `{}`", f.name);
            return;
          }
          auto decoded = f.codec.decode(*it);
          if (!decoded)
            problem = fmt::format("{}: {}", f.name, decoded.error());
          else
            record.*(f.member) = std::move(*decoded);
        };
        (one(each), ...);
      },
      fields);
  if (!problem.empty())
    return fail(std::move(problem));
  return record;
}

template <class R, class Fields> void encode_record(Json &out, const R &record, const Fields &fields) {
  std::apply(
      [&](const auto &...each) {
        auto one = [&](const auto &f) {
          const auto &value = record.*(f.member);
          // Empty optionals are omitted, which decodes back to the default. Measure optionals are
          // instead written as null.
          if constexpr (detail::is_optional<std::decay_t<decltype(value)>>::value &&
                        !std::is_same_v<std::decay_t<decltype(f.codec)>, Measure>) {
            if (!value)
              return; // left out, not written as null
          }
          out[std::string(f.name)] = f.codec.encode(value);
        };
        (one(each), ...);
      },
      fields);
}

Expected<std::vector<Reply>> ReplyList::decode(const Json &v) const {
  if (!v.is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence", detail::describe(v)));
  // A run needs 1 to max_replies replies; an empty list is refused.
  if (v.empty() || v.size() > max_replies)
    return fail(fmt::format("invalid length {}, expected 1 to {} replies", v.size(), max_replies));
  std::vector<Reply> replies;
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto reply = decode_record<Reply>(v[i], reply_fields);
    if (!reply)
      return fail(fmt::format("[{}].{}", i, reply.error()));
    replies.push_back(std::move(*reply));
  }
  return replies;
}

Json ReplyList::encode(const std::vector<Reply> &replies) const {
  Json out = Json::array();
  for (const auto &r : replies) {
    Json one = Json::object();
    encode_record(one, r, reply_fields);
    out.push_back(std::move(one));
  }
  return out;
}

// Dumps on one line (indent -1), so one record never spans lines. Invalid UTF-8 is replaced rather
// than making the dump throw.
std::string dump_line(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

} // namespace

Expected<Run> decode_run(const Json &value) { return decode_record<Run>(value, run_fields); }

Expected<Vote> decode_vote(const Json &value) {
  TRY(vote, decode_record<Vote>(value, vote_fields));
  // A winner given with a tie or bad vote is dropped, not refused.
  if (vote.outcome != Outcome::Best)
    vote.winner.reset(); // only a best reply has a winner
  return vote;
}

Expected<std::string> decode_run_id(const Json &value) { return std::get<0>(vote_fields).codec.decode(value); }

Expected<Outcome> decode_outcome(const Json &value) { return outcomes.decode(value); }

// Uses the same limit as the vote's models field.
Expected<std::vector<std::string>> decode_model_names(const Json &value) { return Names{max_replies}.decode(value); }

Vote make_vote(std::string run_id, std::uint64_t at, Outcome outcome, std::optional<std::string> winner,
               std::vector<std::string> models, std::vector<std::string> self_named) {
  if (outcome != Outcome::Best)
    winner.reset();
  return Vote{std::move(run_id), at, outcome, std::move(winner), std::move(models), std::move(self_named)};
}

Json to_json(const Run &run) {
  Json out = Json::object();
  encode_record(out, run, run_fields);
  return out;
}

Json to_json(const Vote &vote) {
  Json out = Json::object();
  encode_record(out, vote, vote_fields);
  return out;
}

// "type" is set before the fields are added; decode_line reads it back to choose the decoder.
std::string encode_line(const Run &run) {
  Json out = {{"type", "run"}};
  encode_record(out, run, run_fields);
  return dump_line(out);
}

std::string encode_line(const Vote &vote) {
  Json out = {{"type", "vote"}};
  encode_record(out, vote, vote_fields);
  return dump_line(out);
}

// Gives nullopt for any unparsable line, a non-object, a missing or non-string "type", an unknown
// type or a record that fails to decode. The reason is discarded.
std::optional<Line> decode_line(std::string_view line) {
  auto value = parse_json(line);
  if (!value || !value->is_object())
    return std::nullopt;
  auto type = value->find("type");
  if (type == value->end() || !type->is_string())
    return std::nullopt;
  if (*type == "run") {
    if (auto run = decode_run(*value))
      return Line(std::move(*run));
  } else if (*type == "vote") {
    if (auto vote = decode_vote(*value))
      return Line(std::move(*vote));
  }
  return std::nullopt;
}

// Indexes the outcome names by the enum value, the inverse of outcomes.decode.
std::string_view outcome_name(Outcome outcome) { return outcomes.names[static_cast<std::size_t>(outcome)]; }

} // namespace anvil::runs
