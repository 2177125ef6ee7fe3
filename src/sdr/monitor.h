// The SDR's monitor: the demodulated 25 kHz audio played on the default speaker at the
// device's own rate, with its own volume.
//
// Thread safety: the renderer runs on the audio layer's thread; it shares only the
// monitor buffer and the volume, each behind its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/capture.h"
#include "audio/device.h"
#include "audio/guarded.h"
#include "lib/result.h"

namespace anvil::sdr {

// The monitor keeps at most half a second of audio: what falls behind is dropped
// rather than played late.
inline constexpr std::size_t monitor_bound = 12'500;

using Volume = audio::Guarded<float>;

// Plays the monitor buffer (25 kHz) on an output stream at the device's own rate.
class MonitorRenderer {
public:
  MonitorRenderer(audio::SharedCaptureBuffer monitor, std::shared_ptr<Volume> volume, uint32_t device_rate);
  ~MonitorRenderer();
  MonitorRenderer(const MonitorRenderer &) = delete;
  MonitorRenderer &operator=(const MonitorRenderer &) = delete;

  // The render callback: every channel of a frame gets the same sample.
  void render(std::span<float> out, uint16_t channels);

private:
  struct Resampler;
  std::size_t take(std::span<float> into); // from the monitor buffer, zero-padded
  audio::SharedCaptureBuffer monitor_;
  std::shared_ptr<Volume> volume_;
  std::unique_ptr<Resampler> resampler_; // null when the device runs at 25 kHz
  std::vector<float> frames_;
};

// Opens (does not start) the monitor on the default speaker.
Expected<std::unique_ptr<audio::Stream>> build_output_stream(audio::AudioHost &host, audio::SharedCaptureBuffer monitor,
                                                             std::shared_ptr<Volume> volume);

} // namespace anvil::sdr
