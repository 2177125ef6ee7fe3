#include "lib/json.h"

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

// Builds the value through nlohmann's own DOM builder and stops the parse at the
// first container past the depth limit or the first value past the memory budget.
class LimitedBuilder {
public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  LimitedBuilder(Json &root, const JsonLimits &limits, std::size_t text_size)
      : dom_(root, /*allow_exceptions=*/false), limits_(limits),
        budget_(fixed_allowance + limits.max_expansion * text_size) {}

  bool null() { return spend(value_cost) && dom_.null(); }
  bool boolean(bool v) { return spend(value_cost) && dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return spend(value_cost) && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return spend(value_cost) && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t &s) { return spend(value_cost) && dom_.number_float(v, s); }
  bool string(string_t &s) { return spend(value_cost + text_cost(s)) && dom_.string(s); }
  bool binary(binary_t &b) { return spend(value_cost + container_cost + b.size()) && dom_.binary(b); }
  bool key(string_t &s) { return spend(text_cost(s)) && dom_.key(s); }

  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  template <class Exception> bool parse_error(std::size_t, const std::string &, const Exception &ex) {
    error_ = ex.what();
    return false;
  }

  const std::string &error() const { return error_; }

private:
  static std::size_t text_cost(const string_t &s) {
    return s.size() > small_string ? string_cost + s.size() + 1 : string_cost;
  }

  bool open() {
    if (++depth_ > limits_.max_depth) {
      error_ = fmt::format("nested deeper than {} levels", limits_.max_depth);
      return false;
    }
    return spend(value_cost + container_cost);
  }

  bool spend(std::size_t bytes) {
    spent_ += bytes;
    if (spent_ <= budget_)
      return true;
    error_ = "too large to hold in memory";
    return false;
  }

  Dom dom_;
  const JsonLimits &limits_;
  std::size_t budget_;
  std::size_t spent_ = 0;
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
  return root;
}

} // namespace anvil
