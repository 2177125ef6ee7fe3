// The recording reader behind `decode-cw` on arbitrary bytes: whatever libsndfile makes
// of them (WAV, FLAC, Ogg, any header it knows), the reader must end with text or an
// error, within its time and memory bounds.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cw/recording.h"
#include "lib/utf8.h"

namespace {
void must(bool condition) {
  if (!condition)
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto text = anvil::cw::decode_recording_bytes(std::span<const uint8_t>(data, size), 700.0f);
  if (text)
    must(anvil::is_valid_utf8(*text));
  else
    must(text.error().starts_with("Could not read recording <memory>: ") && anvil::is_valid_utf8(text.error()));
  return 0;
}
