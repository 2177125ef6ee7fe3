// The records of the runs store: a run (one send's outcome, every target finished)
// and a vote on it. Each record's fields are listed once (record.cpp), and that list
// drives decoding from the bridge and from the file and every encoding.
//
// Decoding follows the registry's argument rules: the problem texts read like the
// argument decoder's ("missing field `id`", "invalid type: ..., expected a string"),
// with the place of a nested field in front ("replies[1].state: ...").
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"

namespace anvil::runs {

// The console's channel identifiers, in channel order.
inline constexpr std::array<std::string_view, 6> channel_ids = {"tgwui",  "local2",   "local3",
                                                                "ollama", "lmstudio", "vllm"};

inline constexpr std::size_t max_id_chars = 64;
inline constexpr std::size_t max_tag_chars = 40;
// A send reaches six channels at most, so a run holds and a vote shows that many.
inline constexpr std::size_t max_replies = 6;

enum class ReplyState { Done, Stopped, Withheld, Error };
enum class Review { None, Pass, Fail }; // "", "pass", "fail"
enum class Outcome { Best, Tie, Bad };

struct Reply {
  std::string channel;
  std::string model; // the server's model name
  std::string text;
  ReplyState state = ReplyState::Done;
  std::optional<std::string> error;
  Review review = Review::None;
  std::optional<double> ttft_ms;
  std::optional<double> tokens_per_second;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> duration_ms;

  bool operator==(const Reply &) const = default;
};

struct Run {
  std::string id;       // made by the page, at most 64 characters
  std::uint64_t at = 0; // milliseconds since the Unix epoch
  std::string prompt;
  std::string tag; // at most 40 characters, may be empty
  std::vector<Reply> replies;

  bool operator==(const Run &) const = default;
};

struct Vote {
  std::string run_id;
  std::uint64_t at = 0;
  Outcome outcome = Outcome::Bad;
  std::optional<std::string> winner; // only for Best
  std::vector<std::string> models;   // the models of the replies shown, in shown order
  std::vector<std::string> self_named;

  bool operator==(const Vote &) const = default;
};

Expected<Run> decode_run(const Json &value);
Expected<Vote> decode_vote(const Json &value);

// The records as the bridge answers them (camelCase members, in field order).
Json to_json(const Run &run);
Json to_json(const Vote &vote);

// The store's line of a record: `"type":"run"` or `"type":"vote"` first, then the
// fields, compact, without a line feed. Text that is not UTF-8 (only possible for
// records built in code) is written with U+FFFD in its place.
std::string encode_line(const Run &run);
std::string encode_line(const Vote &vote);

// One line of the store read back; nullopt for a line that holds no record (not JSON,
// an unknown type, a field missing or out of its bounds).
using Line = std::variant<Run, Vote>;
std::optional<Line> decode_line(std::string_view line);

std::string_view outcome_name(Outcome outcome);

// Single members of a vote, for a command that takes them as its arguments; the
// checks are the record's own.
Expected<std::string> decode_run_id(const Json &value);
Expected<Outcome> decode_outcome(const Json &value);
Expected<std::vector<std::string>> decode_model_names(const Json &value);
// A vote from checked members: the winner is kept for a "best" vote only.
Vote make_vote(std::string run_id, std::uint64_t at, Outcome outcome, std::optional<std::string> winner,
               std::vector<std::string> models, std::vector<std::string> self_named);

} // namespace anvil::runs
