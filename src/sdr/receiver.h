// The SDR receiver's session: an RTL-SDR dongle tuned so that a CW carrier at the
// requested frequency sounds at the tone pitch, decoded by the CW decode loop at
// 25 kHz and played on the default speaker as a monitor (monitor.h).
//
// Threads per session: the receive thread (blocking reads, the only producer of both
// buffers), the decoder thread, and the audio layer's render callback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "audio/capture.h"
#include "audio/device.h"
#include "audio/guarded.h"
#include "audio/session.h"
#include "cw/decoder.h"
#include "lib/events.h"
#include "sdr/iq_source.h"
#include "sdr/monitor.h"
#include "sdr/signal.h"

namespace anvil::sdr {

// A retune asked for and not yet applied: only the newest counts.
using RetuneSlot = audio::Guarded<std::optional<uint32_t>>;

struct SdrSession : audio::SessionBase {
  std::shared_ptr<RetuneSlot> retune;
  std::shared_ptr<Volume> volume;
  std::shared_ptr<cw::ToneSlot> tone; // cw_set_tone's newest tone
};
using SdrState = audio::DeviceState<SdrSession>;

// What one receive thread works with.
struct Reception {
  audio::AudioHost *audio;
  IqOpener open;
  uint32_t freq_hz;
  float tone;
  audio::StopFlag stop;
  std::shared_ptr<RetuneSlot> retune;
  std::shared_ptr<Volume> volume;
  EventSink *events;
  std::shared_ptr<cw::ToneSlot> tone_slot; // a new tone here re-centres the dongle and retunes the decoder
};

// The receive thread's body: opens and sets up the dongle and the monitor, reports,
// then reads, demodulates and feeds the decoder and the monitor until the stop flag.
// A new tone moves the centre so the carrier sounds at it, and reaches the decoder
// once the audio from before the move is decoded.
void receive(Reception r, audio::StartReport report);

} // namespace anvil::sdr
