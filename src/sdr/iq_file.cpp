#include "sdr/iq_file.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "cw/recording.h"
#include "lib/read_file.h"
#include "sdr/signal.h"

namespace anvil::sdr {
namespace {

constexpr const char *kBadRate = "I/Q sample rate must be a whole number of hertz from 80000 to 3200000";
constexpr const char *kBadOffset = "CW offset must be between 100 and 3000 Hz either side of the centre";

} // namespace

Expected<uint32_t> parse_iq_rate(std::string_view text) {
  uint32_t rate = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (ec != std::errc() || end != text.data() + text.size() || rate < min_iq_file_rate || rate > max_iq_file_rate)
    return fail(kBadRate);
  return rate;
}

Expected<float> parse_iq_offset(std::string_view text) {
  float offset = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
  // Written so that NaN fails too. Only the I byte is demodulated, so a carrier below
  // the centre sounds at the same pitch as one above it.
  const float pitch = std::abs(offset);
  if (ec != std::errc() || end != text.data() + text.size() || !(pitch >= 100.0f && pitch <= 3000.0f))
    return fail(kBadOffset);
  return offset;
}

Expected<std::string> decode_iq_recording(const std::filesystem::path &path, uint32_t rate, float offset_hz,
                                          cw::Squelch squelch) {
  auto error = [&](std::string_view why) {
    return fail(fmt::format("Could not read I/Q recording {}: {}", path.string(), why));
  };
  auto file = open_regular_file(path);
  if (!file)
    return error(file.error().message);
  if (file->size() % 2 != 0)
    return error(fmt::format("an odd number of bytes ({}): I/Q pairs are two bytes", file->size()));

  const float audio = static_cast<float>(rate) / 10.0f;
  cw::RecordingDecoder decoder(audio, std::abs(offset_hz), squelch);
  // Reads as large as the receiver's, so the demodulator drops the same leftover pairs
  // at the same places as it does live.
  std::vector<uint8_t> bytes(read_bytes);
  std::vector<float> samples;
  samples.reserve(read_bytes / 20);
  std::size_t held = 0;
  for (;;) {
    auto got =
        read_some(file->fd.get(), std::span<char>(reinterpret_cast<char *>(bytes.data()) + held, bytes.size() - held));
    if (!got)
      return error(got.error());
    held += *got;
    if (held < bytes.size() && *got > 0)
      continue;
    if (held % 2 != 0) // the file grew by an odd byte while it was read
      return error("an odd number of bytes: I/Q pairs are two bytes");
    samples.clear();
    demodulate_block(std::span<const uint8_t>(bytes).first(held), samples);
    decoder.process(samples);
    const bool end = *got == 0 || held < bytes.size();
    held = 0;
    if (end)
      break;
  }
  return decoder.text();
}

} // namespace anvil::sdr
