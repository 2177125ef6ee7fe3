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

  // The decoder's own tone, which follows the session's only at a read boundary.
  auto decoder_tone = std::make_shared<cw::ToneSlot>(r.tone);
  // Without a decoder thread the monitor still plays.
  auto decoder = start_thread("sdr-decode", [feed, stop = r.stop, tone = r.tone, decoder_tone, events = r.events] {
    cw::LevelRate paced(events);
    cw::run_decode_loop(&paced, *feed, stop, static_cast<float>(audio_rate), tone, cw::Squelch::On, decoder_tone);
  });

  std::vector<uint8_t> bytes(read_bytes);
  std::vector<float> audio;
  audio.reserve(read_bytes / 20);
  uint32_t freq = r.freq_hz;
  float tone = r.tone;
  const std::size_t block = cw::block_length(static_cast<float>(audio_rate));
  while (!r.stop.is_set()) {
    // A poisoned slot leaves the tuning as it is.
    auto wanted = r.retune->with([](std::optional<uint32_t> &slot) { return std::exchange(slot, std::nullopt); });
    const uint32_t target = wanted && *wanted ? **wanted : freq;
    bool move = wanted && *wanted;
    const float new_tone = r.tone_slot ? r.tone_slot->load(std::memory_order_relaxed) : tone;
    if (new_tone != tone) {
      // Audio read at the old centre is decoded at the old tone: wait (briefly; the
      // decoder runs far faster than real time) until less than a block of it is left.
      for (int waited = 0; decoder && waited < 1000 && !r.stop.is_set(); ++waited) {
        auto left = feed->with([](audio::SampleQueue &q) { return q.size(); });
        if (!left || *left < block)
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      tone = new_tone;
      decoder_tone->store(tone, std::memory_order_relaxed);
      move = true;
    }
    // A rejected retune keeps the old frequency, also for a later new tone.
    if (move && dongle.set_center_freq(center_frequency(target, tone)))
      freq = target;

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
