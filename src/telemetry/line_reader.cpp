/*
 * Decodes ledger lines in two ways behind LineDecoder. The fast path parses with one reusable
 * simdjson parser and walks the top-level members against fields::table. The slow path goes
 * through parse_json and decode_event. Whenever visit returns false for any reason, the fast path
 * gives up and the line goes to the slow path. probe and decode_fast both run visit, probe filling
 * only the two filter views and decode_fast a whole event. The parser and the stored fallback
 * record are per-instance state, so one Decoder serves one thread.
 */
#include "telemetry/line_reader.h"

#include <algorithm>
#include <vector>

#include <simdjson.h>

#include "telemetry/fields.h"

namespace anvil::telemetry {

// parse() passes realloc_if_needed=false, so simdjson reads up to SIMDJSON_PADDING bytes past each
// line; this ties the header's padding promise to that requirement.
static_assert(line_padding == simdjson::SIMDJSON_PADDING);

namespace {

class Decoder {
public:
  // A false fast_ makes probe and decode_fast skip simdjson entirely, so correctness never depends
  // on the allocation succeeding.
  Decoder() {
    // Without its own depth limit the fast path could accept what the slow one
    // refuses; if the parser cannot be set up, every line takes the slow path.
    fast_ = parser_.allocate(64 * 1024, json_max_depth) == simdjson::SUCCESS;
  }

  using Probe = LineDecoder::Probe;

  // The fast path returns only when visit accepts the line. A parse error, a wrong type, a
  // repeated field or a missing required field all fall through to the slow decoder.
  std::optional<Probe> probe(std::string_view line) {
    simdjson::dom::element root;
    if (fast_ && parse(line).get(root) == simdjson::SUCCESS) {
      Probe p;
      if (visit(root, nullptr, &p))
        return p;
    }
    auto slow = decode_slow(line);
    if (!slow)
      return std::nullopt;
    // The slow result is kept in slow_ because Probe holds only views; its strings must outlive
    // this call. They stay valid until the next probe overwrites slow_.
    slow_ = std::move(*slow);
    return Probe{slow_.model, slow_.event_type};
  }

  // Fast first, slow only when fast declines, so a line accepted by both gets one parse in the
  // common case.
  std::optional<TelemetryEvent> decode(std::string_view line) {
    if (auto e = decode_fast(line))
      return e;
    return decode_slow(line);
  }

  std::optional<TelemetryEvent> decode_fast(std::string_view line) {
    simdjson::dom::element root;
    if (fast_ && parse(line).get(root) == simdjson::SUCCESS) {
      TelemetryEvent e;
      if (visit(root, &e, nullptr))
        return e;
    }
    return std::nullopt;
  }

private:
  // Parses the line in place. The document this returns is owned by parser_, so elements and
  // string views taken from it are invalidated by the next parse.
  simdjson::simdjson_result<simdjson::dom::element> parse(std::string_view line) {
    // The ledger buffer carries the padding past every line, so no copy is needed.
    return parser_.parse(line.data(), line.size(), false);
  }

public:
  // Static and stateless, so the public LineDecoder::decode_slow can call it without an instance.
  static std::optional<TelemetryEvent> decode_slow(std::string_view line) {
    auto j = parse_json(line);
    if (!j)
      return std::nullopt;
    auto e = decode_event(*j);
    if (!e)
      return std::nullopt;
    return std::move(*e);
  }

  // Either output may be null: decode passes out, probe passes view, and only the type check
  // always runs.
  static bool text(simdjson::dom::element v, std::string *out, std::string_view *view) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS)
      return false;
    if (out)
      out->assign(s);
    if (view)
      *view = s;
    return true;
  }

  // Any JSON number is accepted and widened to double, for example the integer 3 becomes 3.0. A
  // string such as "3" fails and sends the line to the slow path.
  static bool number(simdjson::dom::element v, double *out) {
    switch (v.type()) {
    case simdjson::dom::element_type::INT64:
      if (out)
        *out = static_cast<double>(int64_t(v));
      return true;
    case simdjson::dom::element_type::UINT64:
      if (out)
        *out = static_cast<double>(uint64_t(v));
      return true;
    case simdjson::dom::element_type::DOUBLE:
      if (out)
        *out = double(v);
      return true;
    default:
      return false;
    }
  }

  // Only integers in 0..UINT32_MAX pass. For example, -1, 4294967296 and 2.0 (a DOUBLE) all fail.
  static bool level(simdjson::dom::element v, uint32_t *out) {
    uint64_t n = 0;
    if (v.type() == simdjson::dom::element_type::INT64) {
      int64_t i = int64_t(v);
      if (i < 0)
        return false;
      n = static_cast<uint64_t>(i);
    } else if (v.type() == simdjson::dom::element_type::UINT64) {
      n = uint64_t(v);
    } else {
      return false;
    }
    if (n > UINT32_MAX)
      return false;
    if (out)
      *out = static_cast<uint32_t>(n);
    return true;
  }

  // metadata as stored: members sorted by name bytes, the last of repeated names kept.
  static bool to_json(simdjson::dom::element v, Json &out) {
    using T = simdjson::dom::element_type;
    switch (v.type()) {
    case T::ARRAY: {
      out = Json::array();
      for (auto item : simdjson::dom::array(v)) {
        Json child;
        if (!to_json(item, child))
          return false;
        out.push_back(std::move(child));
      }
      return true;
    }
    case T::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      for (auto field : simdjson::dom::object(v))
        members.emplace_back(field.key, field.value);
      // stable_sort keeps equal keys in their input order, so the last of a run of duplicates is
      // the last one written. Skipping every entry whose successor has the same key therefore
      // keeps the last one. For example, {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
      std::stable_sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
      out = Json::object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first)
          continue;
        Json child;
        if (!to_json(members[i].second, child))
          return false;
        out.emplace(std::string(members[i].first), std::move(child));
      }
      return true;
    }
    case T::INT64: {
      int64_t i = int64_t(v);
      // Non-negative integers read as unsigned, as the registry's parser reads them.
      out = i < 0 ? Json(i) : Json(static_cast<uint64_t>(i));
      return true;
    }
    case T::UINT64:
      out = uint64_t(v);
      return true;
    case T::DOUBLE:
      out = double(v);
      return true;
    case T::STRING:
      out = std::string(std::string_view(v));
      return true;
    case T::BOOL:
      out = bool(v);
      return true;
    case T::NULL_VALUE:
      out = nullptr;
      return true;
    }
    // Any element type the switch does not list fails the conversion.
    return false;
  }

  // Checks a record and fills `full` (every field) or `probe` (filter fields only).
  static bool visit(simdjson::dom::element root, TelemetryEvent *full, Probe *probe) {
    simdjson::dom::object obj;
    if (root.get_object().get(obj) != simdjson::SUCCESS)
      return false;
    // One bit per field index, so fields::table indices must stay below 32 for the shift to be
    // defined.
    uint32_t seen = 0;
    for (auto member : obj) {
      auto index = fields::index_of(member.key);
      // Members the table does not know are ignored, not rejected.
      if (!index)
        continue;
      const auto &field = fields::table[*index];
      const uint32_t bit = 1u << *index;
      auto v = member.value;
      if (seen & bit)
        return false; // a repeated field: let the slow path decide
      seen |= bit;
      bool ok = true;
      switch (field.kind) {
      case fields::Kind::Text: {
        // The filter reads only `model` and `event_type`.
        std::string_view *view = nullptr;
        if (probe && field.text == &TelemetryEvent::model)
          view = &probe->model;
        else if (probe && field.text == &TelemetryEvent::event_type)
          view = &probe->event_type;
        ok = text(v, full ? &(full->*field.text) : nullptr, view);
        break;
      }
      case fields::Kind::Number:
        ok = number(v, full ? &(full->*field.number) : nullptr);
        break;
      case fields::Kind::Level:
        ok = level(v, full ? &(full->*field.level) : nullptr);
        break;
      case fields::Kind::Metadata:
        // Metadata is converted only for a full decode; a null value leaves the event's default
        // metadata.
        if (full && !v.is_null()) {
          Json m;
          ok = to_json(v, m);
          if (ok)
            full->metadata = std::move(m);
        }
        break;
      }
      if (!ok)
        return false;
    }
    // Every required field must have been seen once; a missing one fails, and the slow path then
    // decides.
    return (seen & fields::required_mask) == fields::required_mask;
  }

  simdjson::dom::parser parser_;
  bool fast_ = false;
  TelemetryEvent slow_;
};

} // namespace

// Impl only inherits Decoder, so the header needs no simdjson types.
struct LineDecoder::Impl : Decoder {};

LineDecoder::LineDecoder() : impl_(std::make_unique<Impl>()) {}
LineDecoder::~LineDecoder() = default;

std::optional<LineDecoder::Probe> LineDecoder::probe(std::string_view line) { return impl_->probe(line); }
std::optional<TelemetryEvent> LineDecoder::decode(std::string_view line) { return impl_->decode(line); }
std::optional<TelemetryEvent> LineDecoder::decode_fast(std::string_view line) { return impl_->decode_fast(line); }
std::optional<TelemetryEvent> LineDecoder::decode_slow(std::string_view line) { return Decoder::decode_slow(line); }

} // namespace anvil::telemetry
