/*
 * Decodes telemetry records from JSON and encodes them back as compact JSON text. `decode_event`
 * looks up each member in the `fields` table and converts it by its kind, sets one bit per member
 * seen, and then checks those bits against `required_mask`. `metadata` passes through `normalize`,
 * which sorts object members at every depth and enforces the nesting limit. For encoding,
 * `encode_in` walks the table in either order and calls `append_member` for each field.
 * `append_member` relies on `append_value`, `append_string` and `append_number`, which validate
 * UTF-8, sort object keys again and choose the number layout.
 */
#include "telemetry/event.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "lib/args.h"
#include "telemetry/fields.h"

namespace anvil::telemetry {

namespace {

// Deeper documents are refused rather than risking the stack; 128 levels is the
// usual limit of JSON libraries that recurse.
constexpr int max_depth = 128;
constexpr const char *depth_message = "recursion limit exceeded";

// `depth` is the nesting level of `value`, with the record at 1. Only arrays and objects are
// checked, so a scalar deeper than the limit still passes. Metadata starts at 2, so containers may
// nest down to level 128, which is 127 levels including `metadata` itself.
Expected<Json> normalize(const Json &value, int depth) {
  if (value.is_object() || value.is_array()) {
    if (depth > max_depth)
      return fail(depth_message);
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto &item : value) {
      TRY(normalized, normalize(item, depth + 1));
      out.push_back(std::move(normalized));
    }
    return out;
  }
  if (value.is_object()) {
    // An ordered_json object holds each name once (a repeated name on input already
    // replaced the earlier value), so sorting is all that is left to do.
    std::vector<std::pair<const std::string *, const Json *>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
      members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return *a.first < *b.first; });
    Json out = Json::object();
    for (const auto &[key, item] : members) {
      TRY(normalized, normalize(*item, depth + 1));
      // Members are inserted in sorted order, and the object keeps that insertion order.
      out.emplace(*key, std::move(normalized));
    }
    return out;
  }
  return value;
}

void append_string(std::string &out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes with no escape, including every byte from 0x80 up, are copied in one append per run
  // instead of one at a time.
  size_t run = 0; // start of the current run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\')
      continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  // Flushes the run after the last escaped byte, or the whole text when nothing needed escaping.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Writes any JSON value compactly. The depth limit and the key sorting match `normalize`, so a
// record built in code is written the same way a decoded one is. Integers are printed as integers
// so they read back as integers.
Status append_value(std::string &out, const Json &value, int depth) {
  switch (value.type()) {
  case Json::value_t::null:
    out += "null";
    return {};
  case Json::value_t::boolean:
    out += value.get<bool>() ? "true" : "false";
    return {};
  case Json::value_t::number_integer:
    // Signed and unsigned integers are printed separately, so values above INT64_MAX keep their
    // exact digits.
    fmt::format_to(std::back_inserter(out), "{}", value.get<int64_t>());
    return {};
  case Json::value_t::number_unsigned:
    fmt::format_to(std::back_inserter(out), "{}", value.get<uint64_t>());
    return {};
  case Json::value_t::number_float: {
    double d = value.get<double>();
    if (std::isfinite(d))
      append_number(out, d);
    else
      out += "null"; // JSON has no spelling for these; they never come from a parse
    return {};
  }
  case Json::value_t::string: {
    const auto &text = value.get_ref<const std::string &>();
    if (!is_valid_utf8(text))
      return fail("invalid UTF-8 in a string of the record");
    append_string(out, text);
    return {};
  }
  case Json::value_t::array: {
    if (depth > max_depth)
      return fail(depth_message);
    out.push_back('[');
    bool first = true;
    for (const auto &item : value) {
      if (!first)
        out.push_back(',');
      first = false;
      TRY_VOID(append_value(out, item, depth + 1));
    }
    out.push_back(']');
    return {};
  }
  case Json::value_t::object: {
    if (depth > max_depth)
      return fail(depth_message);
    // Records decoded here are sorted already; records built in code may not be.
    std::vector<std::pair<const std::string *, const Json *>> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it)
      members.emplace_back(&it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return *a.first < *b.first; });
    out.push_back('{');
    bool first = true;
    for (const auto &[key, item] : members) {
      if (!first)
        out.push_back(',');
      first = false;
      // Keys are checked for valid UTF-8 as well as values, since a record built in code can hold
      // any bytes in a name.
      if (!is_valid_utf8(*key))
        return fail("invalid UTF-8 in a string of the record");
      append_string(out, *key);
      out.push_back(':');
      TRY_VOID(append_value(out, *item, depth + 1));
    }
    out.push_back('}');
    return {};
  }
  // These types have no JSON text, so the function falls through to the failure below.
  case Json::value_t::binary:
  case Json::value_t::discarded:
    break;
  }
  return fail("the record holds a value that has no JSON form");
}

Status append_member(std::string &out, const TelemetryEvent &e, const fields::Field &field) {
  out.push_back('"');
  // Names are written without escaping, which works because every name in `fields::table` is plain
  // lowercase letters and underscores.
  out += field.name;
  out += "\":";
  switch (field.kind) {
  case fields::Kind::Text: {
    const std::string &s = e.*field.text;
    if (!is_valid_utf8(s))
      return fail("invalid UTF-8 in a string of the record");
    append_string(out, s);
    return {};
  }
  case fields::Kind::Number:
    append_number(out, e.*field.number);
    return {};
  case fields::Kind::Level:
    fmt::format_to(std::back_inserter(out), "{}", e.*field.level);
    return {};
  case fields::Kind::Metadata:
    // Metadata is written at depth 2, the same level `normalize_metadata` uses, so any record that
    // decodes can also be encoded. The caller guarantees that `metadata` is set.
    return append_value(out, *e.metadata, 2);
  }
  return {};
}

Expected<std::string> encode_in(const TelemetryEvent &event, const fields::Order &order) {
  // Checked first because `append_number` requires finite input. This way a bad amount fails the
  // whole record before anything is written.
  if (!std::isfinite(event.tokens_consumed) || !std::isfinite(event.cost_usd))
    return fail("a number of the record is not finite");
  std::string out;
  out.reserve(256);
  out.push_back('{');
  bool first = true;
  for (size_t i : order) {
    const auto &field = fields::table[i];
    // In sorted order `metadata` falls mid-record, so the `first` flag, not the position, decides
    // where commas go.
    if (field.kind == fields::Kind::Metadata && !event.metadata)
      continue;
    if (!first)
      out.push_back(',');
    first = false;
    TRY_VOID(append_member(out, event, field));
  }
  out.push_back('}');
  return out;
}

} // namespace

void append_number(std::string &out, double value) {
  // Shortest round-trip digits first, then the layout: plain decimals for decimal
  // exponents from -5 to 16, scientific with a bare exponent outside (as ECMAScript
  // and most JSON writers do), ".0" on whole values so they read back as floats.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec; // 32 bytes always hold a double's shortest scientific form
  std::string_view sci(buf, end - buf);
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.')
      digits.push_back(c);
  int exp = 0;
  // `std::from_chars` rejects a leading '+', so it is skipped. A '-' and zero-padded digits such
  // as "-03" parse as they are.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int len = static_cast<int>(digits.size());
  const int point = exp + 1; // the value is 0.DIGITS × 10^point
  // Whole values with at most 16 integer digits: 1e15 gives digits "1" and point 16, so 15 zeros
  // and ".0" follow, giving "1000000000000000.0". Zero comes out as "0e+00", so point is 1 and it
  // prints "0.0".
  if (len <= point && point <= 16) {
    out += digits;
    out.append(point - len, '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, point);
    out.push_back('.');
    out.append(digits, point);
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else {
    // Scientific form: one digit, the rest after a dot only if there are any, and an exponent with
    // no '+' or padding. For example, 1e16 has point 17 and prints "1e16".
    out.push_back(digits[0]);
    if (len > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    fmt::format_to(std::back_inserter(out), "e{}", point - 1);
  }
}

// The record itself is level 1, so `metadata` starts at level 2.
Expected<Json> normalize_metadata(const Json &value) { return normalize(value, 2); }

Expected<TelemetryEvent> decode_event(const Json &value) {
  if (!value.is_object())
    return fail(fmt::format("invalid type: {}, expected struct TelemetryEvent", detail::describe(value)));
  TelemetryEvent e;
  uint32_t seen = 0;
  // Members not in the table are skipped. The first member that fails to convert fails the whole
  // record with that member's error.
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto index = fields::index_of(it.key());
    if (!index)
      continue;
    const auto &field = fields::table[*index];
    const Json &v = it.value();
    seen |= 1u << *index;
    switch (field.kind) {
    case fields::Kind::Text: {
      TRY(s, decode_value<std::string>(v));
      e.*field.text = std::move(s);
      break;
    }
    case fields::Kind::Number: {
      TRY(d, decode_value<double>(v));
      e.*field.number = d;
      break;
    }
    case fields::Kind::Level: {
      TRY(n, decode_value<uint32_t>(v));
      e.*field.level = n;
      break;
    }
    case fields::Kind::Metadata:
      // A null `metadata` counts as absent. It still sets its bit in `seen`, which is harmless
      // because `metadata` is not required.
      if (v.is_null()) {
        e.metadata.reset();
      } else {
        TRY(m, normalize_metadata(v));
        e.metadata = std::move(m);
      }
      break;
    }
  }
  // This runs only after every present member has converted, so a type error is reported before a
  // missing field. Of several missing fields, the first in table order is named: a record lacking
  // `model` and `wandb_mode` reports `model`.
  for (size_t i = 0; i < fields::table.size(); ++i)
    if ((fields::required_mask & (1u << i)) && !(seen & (1u << i)))
      return fail(fmt::format("missing field `{}`", fields::table[i].name));
  return e;
}

// The first bad element fails the whole array, so no partial list is ever returned.
Expected<std::vector<TelemetryEvent>> decode_events(const Json &value) {
  if (!value.is_array())
    return fail(fmt::format("invalid type: {}, expected a sequence", detail::describe(value)));
  std::vector<TelemetryEvent> out;
  out.reserve(value.size());
  for (const auto &item : value) {
    TRY(e, decode_event(item));
    out.push_back(std::move(e));
  }
  return out;
}

Expected<std::string> encode_line(const TelemetryEvent &event) { return encode_in(event, fields::field_order); }

Expected<std::string> encode_sorted(const TelemetryEvent &event) { return encode_in(event, fields::sorted_order); }

// Builds the value in table order. Unlike encoding, it checks neither UTF-8 nor number finiteness,
// and it leaves `metadata` out when absent.
Json to_json(const TelemetryEvent &e) {
  Json out = Json::object();
  for (const auto &field : fields::table) {
    std::string name(field.name);
    switch (field.kind) {
    case fields::Kind::Text:
      out[name] = e.*field.text;
      break;
    case fields::Kind::Number:
      out[name] = e.*field.number;
      break;
    case fields::Kind::Level:
      out[name] = e.*field.level;
      break;
    case fields::Kind::Metadata:
      if (e.metadata)
        out[name] = *e.metadata;
      break;
    }
  }
  return out;
}

} // namespace anvil::telemetry
