// Command arguments as they arrive from the page or the command line: the one parse,
// the typed decoders, the record decoder, and the record's way through the ledger.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/args.h"
#include "lib/json.h"
#include "lib/utf8.h"
#include "telemetry/event.h"
#include "telemetry/line_reader.h"
#include "winstate/winstate.h"

namespace {

using namespace anvil;

void must(bool condition) {
  if (!condition)
    std::abort();
}

// Every error text may reach the page; it must be UTF-8.
template <class T> void decode_all_ways(const ArgReader &reader, const char *key) {
  if (auto v = reader.required<T>(key); !v)
    must(is_valid_utf8(v.error()));
  if (auto v = reader.optional<T>(key); !v)
    must(is_valid_utf8(v.error()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto parsed = parse_json(text);
  if (!parsed) {
    must(is_valid_utf8(parsed.error()) && parsed.error().size() < 300);
    return 0;
  }
  const Json &args = *parsed;
  ArgReader reader(args, "fuzz");
  for (const char *key : {"a", "port", "events", "ports", "path"}) {
    decode_all_ways<bool>(reader, key);
    decode_all_ways<std::string>(reader, key);
    decode_all_ways<uint8_t>(reader, key);
    decode_all_ways<uint16_t>(reader, key);
    decode_all_ways<uint32_t>(reader, key);
    decode_all_ways<uint64_t>(reader, key);
    decode_all_ways<int32_t>(reader, key);
    decode_all_ways<int64_t>(reader, key);
    decode_all_ways<float>(reader, key);
    decode_all_ways<double>(reader, key);
    decode_all_ways<std::vector<uint16_t>>(reader, key);
    decode_all_ways<std::vector<std::string>>(reader, key);
  }
  (void)winstate::decode(text);

  // A record accepted from the page is written as a ledger line and must read back
  // as the same record, by both of the ledger's decoders.
  auto event = telemetry::decode_event(args);
  if (!event) {
    must(is_valid_utf8(event.error()));
    return 0;
  }
  auto line = telemetry::encode_line(*event);
  must(line.has_value());
  auto slow = telemetry::LineDecoder::decode_slow(*line);
  must(slow.has_value() && *slow == *event);
  std::string padded = *line;
  padded.append(telemetry::line_padding, '\0');
  telemetry::LineDecoder decoder;
  auto read = decoder.decode(std::string_view(padded.data(), line->size()));
  must(read.has_value() && *read == *event);
  auto sorted = telemetry::encode_sorted(*event);
  must(sorted.has_value());
  auto again = telemetry::LineDecoder::decode_slow(*sorted);
  must(again.has_value() && *again == *event);
  return 0;
}
