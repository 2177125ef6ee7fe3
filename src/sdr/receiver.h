// The SDR receiver: an RTL-SDR dongle tuned so that a CW carrier at the requested
// frequency sounds at the tone pitch, decoded by the CW decode loop at 25 kHz and
// played on the default speaker as a monitor with its own volume.
//
// Threads per session: the receive thread (blocking reads, the only producer of both
// buffers), the decoder thread, and the audio layer's render callback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture.h"
#include "audio/device.h"
#include "audio/guarded.h"
#include "audio/session.h"
#include "lib/registry.h"
#include "sdr/iq_source.h"

namespace anvil::sdr {

inline constexpr uint32_t kIqRate = 250'000;
inline constexpr uint32_t kAudioRate = 25'000;
inline constexpr std::size_t kReadBytes = 262'144;
inline constexpr std::size_t kMonitorBound = 12'500;

// The I byte of each pair, averaged over groups of 10 pairs and scaled to -1 .. 1; pairs
// after the last whole group are dropped. Output length: floor(bytes / 20).
std::vector<float> demodulate_block(std::span<const uint8_t> bytes);
// Appends to out instead (no allocation when out has room).
void demodulate_block(std::span<const uint8_t> bytes, std::vector<float> &out);

// The dongle's centre: the frequency minus the whole-hertz tone, 0 when negative.
uint32_t center_frequency(uint32_t freq_hz, float tone_hz);

float clamp_volume(float volume);

using RetuneSlot = audio::Guarded<std::optional<uint32_t>>;
using Volume = audio::Guarded<float>;

struct SdrSession : audio::SessionBase {
  std::shared_ptr<RetuneSlot> retune;
  std::shared_ptr<Volume> volume;
};
using SdrState = audio::DeviceState<SdrSession>;

SdrState &sdr_state();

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

struct Services {
  audio::AudioHost *audio;
  IqOpener open;
  SdrState *state;
};

// Registers sdr_start, sdr_stop, sdr_set_frequency and sdr_set_volume on librtlsdr,
// the desktop's audio host and the process-wide state.
void register_commands(Registry &registry);
void register_commands(Registry &registry, Services services);

} // namespace anvil::sdr
