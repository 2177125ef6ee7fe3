// The ledger's two line decoders must agree on every input: the fast one (simdjson)
// may only accept a line the authoritative one accepts, with the same record, and the
// filters' probe must see exactly the lines that decode.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "telemetry/line_reader.h"

namespace {
void must(bool condition) {
  if (!condition)
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using anvil::telemetry::LineDecoder;
  // Lines never contain a line feed; the buffer carries the padding the fast parser reads.
  std::string buffer(reinterpret_cast<const char *>(data), size);
  if (buffer.find('\n') != std::string::npos)
    return 0;
  buffer.append(anvil::telemetry::line_padding, '\0');
  std::string_view line(buffer.data(), size);

  static LineDecoder decoder; // reused as the ledger reuses it across lines
  auto slow = LineDecoder::decode_slow(line);
  auto fast = decoder.decode_fast(line);
  if (fast)
    must(slow.has_value() && *fast == *slow);
  auto decoded = decoder.decode(line);
  must(decoded.has_value() == slow.has_value());
  if (decoded)
    must(*decoded == *slow);
  auto probe = decoder.probe(line);
  must(probe.has_value() == slow.has_value());
  if (probe)
    must(probe->model == slow->model && probe->event_type == slow->event_type);
  return 0;
}
