// The IqSource on librtlsdr. The library reports failures as negative numbers without
// text, so the messages here are written from the call and its code.
#include <rtl-sdr.h>

#include <fmt/format.h>

#include "sdr/iq_source.h"

namespace anvil::sdr {
namespace {

// Owns one open librtlsdr handle and forwards each IqSource call to it, turning a negative return
// code into an error that names the step.
class RtlSdr final : public IqSource {
public:
  explicit RtlSdr(rtlsdr_dev_t *dev) : dev_(dev) {}
  // The handle is closed here, and copying is deleted so that only one object ever closes it.
  ~RtlSdr() override { rtlsdr_close(dev_); }
  RtlSdr(const RtlSdr &) = delete;
  RtlSdr &operator=(const RtlSdr &) = delete;

  Status set_center_freq(uint32_t hz) override { return check(rtlsdr_set_center_freq(dev_, hz), "tuning"); }
  // Tuner gain mode 0 is librtlsdr's automatic gain.
  Status set_auto_gain() override { return check(rtlsdr_set_tuner_gain_mode(dev_, 0), "automatic gain"); }
  Status set_sample_rate(uint32_t hz) override {
    TRY_VOID(check(rtlsdr_set_sample_rate(dev_, hz), "sample rate"));
    // Reads start clean after a rate change.
    return check(rtlsdr_reset_buffer(dev_), "buffer reset");
  }
  Expected<std::size_t> read(std::span<uint8_t> bytes) override {
    int n = 0;
    // Blocks until librtlsdr returns, and the count it puts in n may be smaller than the span.
    if (int rc = rtlsdr_read_sync(dev_, bytes.data(), static_cast<int>(bytes.size()), &n); rc < 0)
      return fail(fmt::format("read failed (librtlsdr error {})", rc));
    return static_cast<std::size_t>(n);
  }

private:
  static Status check(int rc, const char *what) {
    if (rc < 0)
      return fail(fmt::format("{} failed (librtlsdr error {})", what, rc));
    return {};
  }
  rtlsdr_dev_t *dev_;
};

} // namespace

Expected<std::unique_ptr<IqSource>> open_rtlsdr(uint32_t index) {
  // The count and index are checked before opening so each case gets its own message. An open that
  // succeeds but gives no handle also fails.
  const uint32_t count = rtlsdr_get_device_count();
  if (count == 0)
    return fail("no RTL-SDR device found");
  if (index >= count)
    return fail(fmt::format("no RTL-SDR device with index {}", index));
  rtlsdr_dev_t *dev = nullptr;
  if (int rc = rtlsdr_open(&dev, index); rc < 0 || !dev)
    return fail(fmt::format("could not open RTL-SDR device {} (librtlsdr error {})", index, rc));
  return std::unique_ptr<IqSource>(std::make_unique<RtlSdr>(dev));
}

} // namespace anvil::sdr
