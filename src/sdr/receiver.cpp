#include "sdr/receiver.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cw/commands.h"
#include "cw/decoder.h"
#include "lib/thread.h"

namespace anvil::sdr {

void receive(Reception r, audio::StartReport report) {
  auto source = r.open(0);
  if (!source)
    return report.error(fmt::format("No RTL-SDR dongle detected ({}) — plug one in and try again.", source.error()));
  IqSource &dongle = **source;
  if (auto ok = dongle.set_center_freq(center_frequency(r.freq_hz, r.tone)); !ok)
    return report.error(fmt::format("Could not tune dongle: {}", ok.error()));
  if (auto ok = dongle.set_auto_gain(); !ok)
    return report.error(fmt::format("Could not set gain: {}", ok.error()));
  if (auto ok = dongle.set_sample_rate(iq_rate); !ok)
    return report.error(fmt::format("Could not set sample rate: {}", ok.error()));

  auto feed = std::make_shared<audio::CaptureBuffer>();
  auto monitor = std::make_shared<audio::CaptureBuffer>();
  auto speaker = build_output_stream(*r.audio, monitor, r.volume);
  if (!speaker)
    return report.error(speaker.error());
  if (auto ok = (*speaker)->start(); !ok)
    return report.error(fmt::format("Could not start speaker playback: {}", ok.error()));
  report.success();

  // Without a decoder thread the monitor still plays.
  auto decoder = start_thread("sdr-decode", [feed, stop = r.stop, tone = r.tone, events = r.events] {
    cw::LevelRate paced(events);
    cw::run_decode_loop(&paced, *feed, stop, static_cast<float>(audio_rate), tone);
  });

  std::vector<uint8_t> bytes(read_bytes);
  std::vector<float> audio;
  audio.reserve(read_bytes / 20);
  while (!r.stop.is_set()) {
    // A poisoned slot leaves the tuning as it is.
    auto wanted = r.retune->with([](std::optional<uint32_t> &slot) { return std::exchange(slot, std::nullopt); });
    if (wanted && *wanted)
      (void)dongle.set_center_freq(center_frequency(**wanted, r.tone)); // a rejected retune keeps the old one

    auto n = dongle.read(bytes);
    if (!n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    audio.clear();
    demodulate_block(std::span<const uint8_t>(bytes).first(std::min(*n, bytes.size())), audio);
    // A poisoned buffer (its holder ran out of memory) ends the decoder or silences the
    // monitor; the other goes on.
    feed->with([&](audio::SampleQueue &q) { q.append(audio); });
    monitor->with([&](audio::SampleQueue &q) {
      q.append(audio);
      q.keep_newest(monitor_bound);
    });
  }
  speaker->reset();
  if (decoder && decoder->joinable())
    decoder->join();
  // Leaving releases the dongle.
}

} // namespace anvil::sdr
