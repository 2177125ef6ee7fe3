// Audio capture shared by the CW decoder and talkback: the sample buffer a capture
// callback fills and one worker drains, the stop flag that ends a worker, and the
// device choice and stream opening with their operator-facing texts.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/device.h"
#include "audio/guarded.h"

namespace anvil::audio {

// A shared atomic "please finish" for one worker; copies share the flag.
class StopFlag {
public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  // Copies only: a moved-from flag would be empty.
  StopFlag(const StopFlag &) = default;
  StopFlag &operator=(const StopFlag &) = default;
  void set() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_set() const { return flag_->load(std::memory_order_relaxed); }

private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Mono or interleaved 32-bit float samples, nominally -1.0 .. 1.0. The producer only
// appends; the one consumer takes from the front. No bound of its own.
using CaptureBuffer = Guarded<std::vector<float>>;
using SharedCaptureBuffer = std::shared_ptr<CaptureBuffer>;

enum class CaptureMode {
  MonoAverage, // one sample per frame: the mean of its channels
  Interleaved, // every sample in arrival order
};

// Converts one callback's samples and appends them in one locked step. Signed 16-bit
// samples are divided by 32767. A poisoned buffer drops the samples.
void append_capture(CaptureBuffer &buffer, CaptureData data, uint16_t channels, CaptureMode mode);

// Sorted, de-duplicated display names of the capture devices.
Expected<std::vector<std::string>> list_input_names(AudioHost &host);

// The named capture device (exact match, first in enumeration order), or the default
// input when no name is given.
Expected<Device> find_input_device(AudioHost &host, const std::optional<std::string> &name);

struct CaptureStream {
  std::unique_ptr<Stream> stream; // capture runs until this is destroyed
  StreamConfig config;
};

// Opens and starts a capture stream in the device's own default format.
Expected<CaptureStream> open_capture_stream(AudioHost &host, const Device &device, CaptureMode mode,
                                            SharedCaptureBuffer buffer);

// Texts shared with the features.
inline constexpr const char *kNoMicrophone = "No microphone detected — plug one in and try again.";

} // namespace anvil::audio
