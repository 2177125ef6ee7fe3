#include "lib/json.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/utf8.h"

namespace anvil {

namespace {

// Rough heap cost of parsed values on this platform: the value itself, the
// container or string it owns, and the allocator's overhead on each.
constexpr std::size_t value_cost = sizeof(Json);
constexpr std::size_t container_cost = 64;
constexpr std::size_t string_cost = 48;
constexpr std::size_t small_string = 15; // held inside the string object itself
constexpr std::size_t fixed_allowance = 1u << 20;
constexpr std::size_t max_message = 240;

// Finds a key among an object's members in constant time. The insertion-ordered
// object keeps its members in a plain vector and looks keys up one by one, which
// made an object of n distinct keys cost n²/2 comparisons; this index holds member
// positions in an open-addressing table beside the vector while the object is built.
class KeyIndex {
public:
  // The object's members as the vector they are (the map's own operator[] takes keys).
  using Members = Json::object_t::Container;

  // The position of a member named like members[added] before it, or nullopt after
  // recording members[added] as new.
  std::optional<std::size_t> find_or_add(const Members &members, std::size_t added) {
    if (slots_.empty()) {
      if (added < linear_members) { // a small object: a scan is cheaper than a table
        for (std::size_t i = 0; i < added; ++i)
          if (members[i].first == members[added].first)
            return i;
        return std::nullopt;
      }
      rebuild(members, added);
    } else if ((count_ + 1) * 2 > slots_.size()) {
      rebuild(members, added);
    }
    const std::string &key = members[added].first;
    for (std::size_t slot = hash(key) & mask();; slot = (slot + 1) & mask()) {
      if (slots_[slot] == 0) {
        slots_[slot] = static_cast<std::uint32_t>(added + 1);
        ++count_;
        return std::nullopt;
      }
      if (members[slots_[slot] - 1].first == key)
        return slots_[slot] - 1;
    }
  }

  // Bytes the table holds for `members` members, for the memory budget.
  static constexpr std::size_t cost_per_member = 2 * sizeof(std::uint32_t);

private:
  static constexpr std::size_t linear_members = 16;

  static std::size_t hash(const std::string &key) { return std::hash<std::string>{}(key); }
  std::size_t mask() const { return slots_.size() - 1; }

  // Indexes members[0, added) into a table at least four times that size.
  void rebuild(const Members &members, std::size_t added) {
    std::size_t size = 64;
    while (size < added * 4)
      size *= 2;
    slots_.assign(size, 0);
    count_ = 0;
    for (std::size_t i = 0; i < added; ++i) {
      std::size_t slot = hash(members[i].first) & mask();
      while (slots_[slot] != 0)
        slot = (slot + 1) & mask();
      slots_[slot] = static_cast<std::uint32_t>(i + 1);
      ++count_;
    }
  }

  std::vector<std::uint32_t> slots_; // member position + 1; 0 is free
  std::size_t count_ = 0;
};

// Builds the value from the parser's events, appending each member to its object
// in linear time (a repeated key keeps its first place and takes the last value, as
// before), and stops the parse at the first container past the depth limit, the
// first object past the member limit or the first value past the memory budget.
class LimitedBuilder {
public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  LimitedBuilder(Json &root, const JsonLimits &limits, std::size_t text_size)
      : root_(root), limits_(limits), budget_(fixed_allowance + limits.max_expansion * text_size) {}

  bool null() { return spend(value_cost) && put(nullptr); }
  bool boolean(bool v) { return spend(value_cost) && put(v); }
  bool number_integer(number_integer_t v) { return spend(value_cost) && put(v); }
  bool number_unsigned(number_unsigned_t v) { return spend(value_cost) && put(v); }
  bool number_float(number_float_t v, const string_t &) { return spend(value_cost) && put(v); }
  bool string(string_t &s) { return spend(value_cost + text_cost(s)) && put(std::move(s)); }
  bool binary(binary_t &b) { return spend(value_cost + container_cost + b.size()) && put(Json::binary(std::move(b))); }

  bool key(string_t &s) {
    Frame &frame = stack_.back();
    if (++frame.members > limits_.max_members) {
      error_ = fmt::format("more than {} members in one object", limits_.max_members);
      return false;
    }
    if (!spend(text_cost(s) + KeyIndex::cost_per_member))
      return false;
    auto &members = static_cast<KeyIndex::Members &>(frame.container->get_ref<Json::object_t &>());
    members.emplace_back(std::move(s), nullptr);
    if (auto earlier = frame.keys.find_or_add(members, members.size() - 1)) {
      members.pop_back();
      slot_ = &members[*earlier].second;
    } else {
      slot_ = &members.back().second;
    }
    return true;
  }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  template <class Exception> bool parse_error(std::size_t, const std::string &, const Exception &ex) {
    error_ = ex.what();
    return false;
  }

  const std::string &error() const { return error_; }

private:
  struct Frame {
    Json *container;
    KeyIndex keys; // objects only
    std::size_t members = 0;
  };

  static std::size_t text_cost(const string_t &s) {
    return s.size() > small_string ? string_cost + s.size() + 1 : string_cost;
  }

  // Places a value: the document itself, the next element of an array, or the value
  // of the member whose key came last.
  template <class Value> Json *put(Value &&value) {
    if (stack_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json &container = *stack_.back().container;
    if (container.is_array()) {
      auto &elements = container.get_ref<Json::array_t &>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *slot_ = Json(std::forward<Value>(value));
    return slot_;
  }

  bool open(Json::value_t type) {
    if (stack_.size() + 1 > limits_.max_depth) {
      error_ = fmt::format("nested deeper than {} levels", limits_.max_depth);
      return false;
    }
    if (!spend(value_cost + container_cost))
      return false;
    stack_.push_back(Frame{put(type), KeyIndex{}, 0});
    return true;
  }

  bool spend(std::size_t bytes) {
    spent_ += bytes;
    if (spent_ <= budget_)
      return true;
    error_ = "too large to hold in memory";
    return false;
  }

  Json &root_;
  const JsonLimits &limits_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::vector<Frame> stack_;
  Json *slot_ = nullptr; // where the value of the last key goes
  std::string error_;
};

// Follows the parser's events without keeping anything but the depth.
class Checker {
public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Checker(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t &) { return true; }
  bool string(string_t &) { return true; }
  bool binary(binary_t &) { return true; }
  bool key(string_t &) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  template <class Exception> bool parse_error(std::size_t, const std::string &, const Exception &ex) {
    error_ = ex.what();
    return false;
  }
  const std::string &error() const { return error_; }

private:
  bool open() {
    if (++depth_ <= max_depth_)
      return true;
    error_ = fmt::format("nested deeper than {} levels", max_depth_);
    return false;
  }
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string error_;
};

// The parser quotes the bytes it stopped at, which may be long or not UTF-8.
std::string short_text(std::string message) {
  if (message.size() > max_message) {
    message.resize(max_message);
    // Drop a sequence cut in half rather than show a replacement for it.
    while (!message.empty() && (static_cast<unsigned char>(message.back()) & 0xC0) == 0x80)
      message.pop_back();
    if (!message.empty() && static_cast<unsigned char>(message.back()) >= 0xC0)
      message.pop_back();
    message += "…";
  }
  return utf8_lossy(message);
}

// The parser reads a NUL byte as the end of its input, so a whole document followed
// by a NUL and anything else would pass. A NUL inside a string is refused by the
// parser itself; after a document that parsed, any NUL left must be trailing text.
std::string trailing_nul_error(std::string_view text) {
  auto at = text.find('\0');
  if (at == std::string_view::npos)
    return {};
  auto line_start = text.rfind('\n', at);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return fmt::format("[json.exception.parse_error.101] parse error at line {}, column {}: syntax error while parsing "
                     "value - unexpected NUL byte; expected end of input",
                     line, column);
}

} // namespace

Expected<Json> parse_json(std::string_view text, const JsonLimits &limits) {
  Json root;
  LimitedBuilder builder(root, limits, text.size());
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::bad_alloc &) {
    return fail("too large to hold in memory");
  } catch (const Json::exception &e) {
    return fail(short_text(e.what()));
  }
  if (!ok) {
    // Let go of a partial value before answering.
    root = nullptr;
    return fail(short_text(builder.error().empty() ? std::string("syntax error") : builder.error()));
  }
  if (auto nul = trailing_nul_error(text); !nul.empty())
    return fail(std::move(nul));
  return root;
}

Status check_json(std::string_view text, std::size_t max_depth) {
  Checker checker(max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &checker);
  } catch (const std::bad_alloc &) {
    return fail("too large to hold in memory");
  } catch (const Json::exception &e) {
    return fail(short_text(e.what()));
  }
  if (!ok)
    return fail(short_text(checker.error().empty() ? std::string("syntax error") : checker.error()));
  if (auto nul = trailing_nul_error(text); !nul.empty())
    return fail(std::move(nul));
  return {};
}

} // namespace anvil
