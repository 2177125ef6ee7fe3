// The audio device layer as the radio features need it: capture devices with display
// names, the default input and output, a device's default format, and streams whose
// data callbacks run on the layer's own audio thread.
//
// The PulseAudio implementation is in pulse.cpp (system_audio_host); tests substitute
// their own host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/result.h"

namespace anvil::audio {

// Sample formats a device may report, named as the UI and error texts name them.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32 };

std::string_view short_name(SampleFormat format);

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

struct Device {
  std::string id;   // the layer's own handle for the device
  std::string name; // display name
};

// Interleaved samples of one capture callback, in the stream's format.
using CaptureData = std::variant<std::span<const float>, std::span<const int16_t>>;
using CaptureCallback = std::function<void(CaptureData)>;
// Fills an interleaved float output buffer of out.size() / channels frames; it must
// write every sample.
using RenderCallback = std::function<void(std::span<float> out, uint16_t channels)>;

// A running or ready stream; destroying it stops it and releases the device.
class Stream {
public:
  virtual ~Stream() = default;
  virtual Status start() = 0;
};

class AudioHost {
public:
  virtual ~AudioHost() = default;
  // Every device that can capture audio, in the layer's enumeration order.
  virtual Expected<std::vector<Device>> capture_devices() = 0;
  // The system default input; nullopt when there is none.
  virtual Expected<std::optional<Device>> default_input() = 0;
  virtual Expected<StreamConfig> default_input_config(const Device &device) = 0;
  // Builds (does not start) an input stream in config's format (F32 or I16 only); the
  // layer converts from the device's own format.
  virtual Expected<std::unique_ptr<Stream>> build_input_stream(const Device &device, const StreamConfig &config,
                                                               CaptureCallback callback) = 0;

  virtual Expected<std::optional<Device>> default_output() = 0;
  virtual Expected<StreamConfig> default_output_config(const Device &device) = 0;
  // Builds (does not start) a 32-bit float output stream.
  virtual Expected<std::unique_ptr<Stream>> build_output_stream(const Device &device, const StreamConfig &config,
                                                                RenderCallback callback) = 0;
};

// The process-wide host on the desktop's sound server.
AudioHost &system_audio_host();

} // namespace anvil::audio
