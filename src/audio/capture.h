// Audio capture shared by the CW decoder and talkback: the sample buffer a capture
// callback fills and one worker drains, the stop flag that ends a worker, and the
// device choice and stream opening with their operator-facing texts.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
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

// A first-in first-out run of float samples: appends at the back, removal from the
// front in amortised constant time per sample (a long backlog is not shifted for
// every block taken).
class SampleQueue {
public:
  std::size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  std::span<const float> view() const { return std::span<const float>(data_).subspan(head_); }

  // Makes room for n more samples, so appending them allocates at most once.
  void reserve_more(std::size_t n);
  void push_back(float sample) { data_.push_back(sample); }
  void append(std::span<const float> samples);

  // Moves the first out.size() samples into out; false (nothing moved) when fewer are held.
  bool take_front(std::span<float> out);
  // Drops the first n samples (all when fewer are held).
  void drop_front(std::size_t n);
  // Keeps only the newest n samples.
  void keep_newest(std::size_t n);
  // Removes and answers everything held.
  std::vector<float> take_all();

private:
  void compact();
  std::vector<float> data_;
  std::size_t head_ = 0;
};

// Mono or interleaved 32-bit float samples, nominally -1.0 .. 1.0. The producer only
// appends; the one consumer takes from the front. No bound of its own.
using CaptureBuffer = Guarded<SampleQueue>;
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

// Opens and starts a capture stream at the device's own rate and channel count in
// 32-bit float: the sound server converts from whatever the device stores, so a
// 24-bit, 32-bit or 8-bit microphone is as good as any.
Expected<CaptureStream> open_capture_stream(AudioHost &host, const Device &device, CaptureMode mode,
                                            SharedCaptureBuffer buffer);

// Texts shared with the features.
inline constexpr const char *no_microphone = "No microphone detected — plug one in and try again.";

} // namespace anvil::audio
