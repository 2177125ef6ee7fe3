/*
 * Converts capture callbacks into floats on a shared queue and connects a device to that queue.
 * The stream built in open_capture_stream calls append_capture on the audio thread; it locks the
 * Guarded queue and runs append_converted, while one consumer removes samples from the front.
 * SampleQueue leaves taken samples in data_ before head_ and removes them only when compact runs,
 * so the live samples are data_[head_..] and size() is data_.size() - head_. Device lookup and
 * stream opening turn host failures into the operator-facing texts.
 */
#include "audio/capture.h"

#include <algorithm>

#include <fmt/format.h>

namespace anvil::audio {

std::string_view short_name(SampleFormat format) {
  switch (format) {
  case SampleFormat::I8:
    return "I8";
  case SampleFormat::I16:
    return "I16";
  case SampleFormat::I24:
    return "I24";
  case SampleFormat::I32:
    return "I32";
  case SampleFormat::I64:
    return "I64";
  case SampleFormat::U8:
    return "U8";
  case SampleFormat::U16:
    return "U16";
  case SampleFormat::U24:
    return "U24";
  case SampleFormat::U32:
    return "U32";
  case SampleFormat::U64:
    return "U64";
  case SampleFormat::F32:
    return "F32";
  case SampleFormat::F64:
    return "F64";
  case SampleFormat::DsdU8:
    return "DsdU8";
  case SampleFormat::DsdU16:
    return "DsdU16";
  case SampleFormat::DsdU32:
    return "DsdU32";
  }
  // Reached only for a value outside the named enumerators.
  return "?";
}

namespace {

inline float to_float(float s) { return s; }
// 32767 maps to 1.0 and -32768 to about -1.00003; the division is done in double, then narrowed.
inline float to_float(int16_t s) { return static_cast<float>(s / 32767.0); }

// Interleaved copies each sample; MonoAverage folds each frame to its mean, so with 2 channels
// {0.2, 0.4, 0.6} yields 0.3, then 0.6 from the one-sample trailing frame.
template <class S> void append_converted(SampleQueue &out, std::span<const S> in, uint16_t channels, CaptureMode mode) {
  if (mode == CaptureMode::Interleaved) {
    out.reserve_more(in.size());
    for (S s : in)
      out.push_back(to_float(s));
    return;
  }
  // A channel count of 0 is treated as 1, so the step and divisor are never zero.
  const std::size_t c = std::max<std::size_t>(channels, 1);
  // Ceiling division leaves room for a trailing short frame: 5 samples in 2 channels give 3.
  out.reserve_more((in.size() + c - 1) / c);
  for (std::size_t i = 0; i < in.size(); i += c) {
    // A trailing short frame is averaged over its own length.
    const std::size_t n = std::min(c, in.size() - i);
    float sum = 0;
    for (std::size_t j = 0; j < n; ++j)
      sum += to_float(in[i + j]);
    out.push_back(sum / static_cast<float>(n));
  }
}

} // namespace

void SampleQueue::compact() {
  if (head_ == 0)
    return;
  // Shifts the live samples to the front, costing time in proportion to their count.
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void SampleQueue::reserve_more(std::size_t n) {
  // When capacity already suffices, nothing is shifted or reallocated.
  if (data_.size() + n <= data_.capacity())
    return;
  // Compacting may free enough room by itself; otherwise capacity at least doubles, so repeated
  // appends stay amortised.
  compact();
  if (data_.size() + n > data_.capacity())
    data_.reserve(std::max(data_.size() + n, data_.capacity() * 2));
}

void SampleQueue::append(std::span<const float> samples) {
  reserve_more(samples.size());
  data_.insert(data_.end(), samples.begin(), samples.end());
}

bool SampleQueue::take_front(std::span<float> out) {
  // All or nothing: a short queue is left untouched.
  if (size() < out.size())
    return false;
  std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(head_), out.size(), out.begin());
  drop_front(out.size());
  return true;
}

void SampleQueue::drop_front(std::size_t n) {
  // n is clamped to size(), so head_ never passes data_.size().
  head_ += std::min(n, size());
  if (head_ == data_.size()) {
    // An emptied queue is reset without shifting anything.
    data_.clear();
    head_ = 0;
  } else if (head_ >= 65536 && head_ * 2 >= data_.size()) {
    // Shifting only once the taken part outweighs the rest keeps removal linear overall.
    compact();
  }
}

void SampleQueue::keep_newest(std::size_t n) {
  // For example, with 10 held and n = 4, the oldest 6 are dropped.
  if (size() > n)
    drop_front(size() - n);
}

std::vector<float> SampleQueue::take_all() {
  // Compacting first means the returned vector holds only live samples, and the swap leaves the
  // queue empty with head_ at 0.
  compact();
  std::vector<float> out;
  out.swap(data_);
  return out;
}

void append_capture(CaptureBuffer &buffer, CaptureData data, uint16_t channels, CaptureMode mode) {
  // Out of memory while appending leaves the buffer poisoned (its consumer ends) and
  // goes on to the audio layer's callback boundary.
  buffer.with(
      [&](SampleQueue &out) { std::visit([&](auto span) { append_converted(out, span, channels, mode); }, data); });
}

Expected<std::vector<std::string>> list_input_names(AudioHost &host) {
  TRY(devices, host.capture_devices());
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (auto &d : devices)
    names.push_back(std::move(d.name));
  // Sorting first is needed because unique removes only adjacent duplicates.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Expected<Device> find_input_device(AudioHost &host, const std::optional<std::string> &name) {
  if (!name) {
    auto device = host.default_input();
    // A host error and a missing default both give the same no_microphone text.
    if (!device || !*device)
      return fail(no_microphone);
    return std::move(**device);
  }
  // The enumeration's own error never reaches the operator here: from their side the
  // named input is simply not there.
  auto not_available = fmt::format("Audio input \"{}\" is not available — was it unplugged?", *name);
  auto devices = host.capture_devices();
  if (!devices)
    return fail(not_available);
  for (auto &d : *devices)
    if (d.name == *name)
      return std::move(d);
  return fail(not_available);
}

Expected<CaptureStream> open_capture_stream(AudioHost &host, const Device &device, CaptureMode mode,
                                            SharedCaptureBuffer buffer) {
  auto config = host.default_input_config(device);
  if (!config)
    return fail(no_microphone);
  // Float is forced whatever the device reported; rate and channel count stay the device's own.
  config->format = SampleFormat::F32;
  const uint16_t channels = config->channels;
  auto stream =
      host.build_input_stream(device, *config, [buffer = std::move(buffer), channels, mode](CaptureData data) {
        append_capture(*buffer, data, channels, mode);
      });
  if (!stream)
    return fail(fmt::format("Could not open microphone: {}", stream.error()));
  // A stream that fails to start is destroyed on return, which releases the device.
  if (auto started = (*stream)->start(); !started)
    return fail(fmt::format("Could not start microphone: {}", started.error()));
  return CaptureStream{std::move(*stream), *config};
}

} // namespace anvil::audio
