// The radio front end the receiver reads from: an RTL-SDR dongle through librtlsdr in
// the product (rtlsdr.cpp), a synthetic source in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "lib/result.h"

namespace anvil::sdr {

// One open device; destroying it releases the device. Not thread-safe: the receive
// thread is its only user.
class IqSource {
public:
  virtual ~IqSource() = default;
  virtual Status set_center_freq(uint32_t hz) = 0;
  virtual Status set_auto_gain() = 0;
  virtual Status set_sample_rate(uint32_t hz) = 0;
  // Blocks until bytes are read: interleaved unsigned 8-bit I/Q, 127.5 as zero.
  virtual Expected<std::size_t> read(std::span<uint8_t> bytes) = 0;
};

// Opens the device with the given index; the error is the driver's own text.
using IqOpener = std::function<Expected<std::unique_ptr<IqSource>>(uint32_t index)>;

// librtlsdr.
Expected<std::unique_ptr<IqSource>> open_rtlsdr(uint32_t index);

} // namespace anvil::sdr
