// The SDR's receive chain on arbitrary I/Q bytes: demodulation to 25 kHz audio and the
// CW decoder on it. The first byte chooses where the stream is split into reads (the
// driver may hand over any whole number of 20-byte groups per read); the audio must
// not depend on the split, and the decoder must take whatever the radio hears.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "cw/decoder.h"
#include "lib/utf8.h"
#include "sdr/signal.h"

namespace {

using namespace anvil;

void must(bool condition) {
  if (!condition)
    std::abort();
}

class Checked final : public cw::EventOut {
public:
  void emit(const char *, const cw::CwEvent &event) override {
    must(is_valid_utf8(event.text));
    must(event.morse.find_first_not_of(".-/ ") == std::string::npos);
    must(std::isfinite(event.level) && event.level >= 0 && event.level <= 1);
    (void)cw::to_json(event).dump();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const std::size_t read_groups = 1 + data[0] % 16;
  std::span<const uint8_t> iq(data + 1, size - 1);

  const std::vector<float> whole = sdr::demodulate_block(iq);
  must(whole.size() == iq.size() / 20);
  for (float x : whole)
    must(x >= -1.0f && x <= 1.0f);

  std::vector<float> pieces;
  for (std::size_t at = 0; at < iq.size(); at += 20 * read_groups)
    sdr::demodulate_block(iq.subspan(at, std::min(20 * read_groups, iq.size() - at)), pieces);
  must(pieces == whole);

  cw::CwDecoder decoder(static_cast<float>(sdr::audio_rate), 700.0f);
  Checked out;
  const std::size_t n = decoder.block_length();
  for (std::size_t at = 0; at + n <= whole.size(); at += n)
    decoder.process(std::span<const float>(whole).subspan(at, n), out);
  return 0;
}
