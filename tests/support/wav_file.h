// Writes float samples to a 16-bit PCM WAV file (for paplay and decode-cw in tests).
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include <sndfile.h>

namespace anvil::testing {

inline bool write_wav(const std::filesystem::path &path, std::span<const float> samples, int rate, int channels = 1,
                      int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f)
    return false;
  const auto frames = static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
  const bool ok = sf_writef_float(f, samples.data(), frames) == frames;
  sf_close(f);
  return ok;
}

} // namespace anvil::testing
