/*
 * Plays the receiver's 25 kHz monitor queue on the speaker. The audio layer calls render, which
 * reads the volume once and takes samples either directly or through soxr when the device rate
 * differs. It then scales each sample and writes it to every channel of a frame. The resampler
 * pulls its input through take, so both paths empty the same queue and pad with zeros when it runs
 * dry.
 */
#include "sdr/monitor.h"

#include <algorithm>

#include <fmt/format.h>
#include <soxr.h>

#include "sdr/messages.h"
#include "sdr/signal.h"

namespace anvil::sdr {

struct MonitorRenderer::Resampler {
  soxr_t soxr = nullptr;
  std::vector<float> input;
  MonitorRenderer *owner = nullptr;
  ~Resampler() {
    if (soxr)
      soxr_delete(soxr);
  }
  // soxr pulls 25 kHz input as it needs it.
  static size_t pull(void *state, soxr_cbuf_t *data, size_t requested) {
    auto *self = static_cast<Resampler *>(state);
    // soxr is given at most input.size() per pull, and the min keeps take inside the buffer
    // anyway. take zero-pads, so the full count is returned and an empty queue resamples as
    // silence.
    requested = std::min(requested, self->input.size());
    self->owner->take(std::span<float>(self->input.data(), requested));
    *data = self->input.data();
    return requested;
  }
};

MonitorRenderer::MonitorRenderer(audio::SharedCaptureBuffer monitor, std::shared_ptr<Volume> volume,
                                 uint32_t device_rate)
    : monitor_(std::move(monitor)), volume_(std::move(volume)) {
  frames_.resize(8192);
  // A device rate of 0 is treated as 25 kHz: samples are played as they are taken.
  if (device_rate == audio_rate || device_rate == 0)
    return;
  auto r = std::make_unique<Resampler>();
  // The resampler points back at this renderer, which is why a renderer cannot be copied.
  r->owner = this;
  r->input.resize(4096);
  soxr_error_t error = nullptr;
  auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Medium quality keeps the filter delay to a few milliseconds.
  auto quality = soxr_quality_spec(SOXR_MQ, 0);
  r->soxr = soxr_create(audio_rate, device_rate, 1, &error, &io, &quality, nullptr);
  if (error || !r->soxr)
    return; // played unconverted rather than not at all
  soxr_set_input_fn(r->soxr, &Resampler::pull, r.get(), r->input.size());
  resampler_ = std::move(r);
}

MonitorRenderer::~MonitorRenderer() = default;

std::size_t MonitorRenderer::take(std::span<float> into) {
  // A poisoned buffer gives nothing: silence.
  const std::size_t got = monitor_
                              ->with([&](audio::SampleQueue &q) {
                                const std::size_t n = std::min(q.size(), into.size());
                                q.take_front(into.first(n));
                                return n;
                              })
                              .value_or(0);
  std::fill(into.begin() + static_cast<std::ptrdiff_t>(got), into.end(), 0.0f);
  return got;
}

void MonitorRenderer::render(std::span<float> out, uint16_t channels) {
  // Zero channels is treated as one, so the division below is defined.
  const std::size_t c = std::max<uint16_t>(channels, 1);
  // A poisoned volume plays at full level.
  const float volume = volume_->with([](float &v) { return v; }).value_or(1.0f);
  if (monitor_->poisoned()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  std::size_t frames = out.size() / c;
  std::size_t done = 0;
  while (done < frames) {
    // Chunks hold at most 8192 frames. Example: 1000 floats at 2 channels is 500 frames in one
    // chunk, with sample i written to out[2i] and out[2i+1].
    const std::size_t n = std::min(frames - done, frames_.size());
    auto chunk = std::span<float>(frames_.data(), n);
    if (resampler_) {
      const std::size_t made = soxr_output(resampler_->soxr, chunk.data(), n);
      std::fill(chunk.begin() + static_cast<std::ptrdiff_t>(made), chunk.end(), 0.0f);
    } else {
      take(chunk);
    }
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t ch = 0; ch < c; ++ch)
        out[(done + i) * c + ch] = volume * chunk[i];
    done += n;
  }
  // Zeroes the floats past the last whole frame; with 1001 floats at 2 channels, the last float is
  // zeroed.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * c), out.end(), 0.0f);
}

Expected<std::unique_ptr<audio::Stream>> build_output_stream(audio::AudioHost &host, audio::SharedCaptureBuffer monitor,
                                                             std::shared_ptr<Volume> volume) {
  auto device = host.default_output();
  if (!device || !*device)
    return fail(messages::no_speaker);
  auto config = host.default_output_config(**device);
  if (!config)
    return fail(fmt::format("Could not read speaker config: {}", config.error()));
  if (config->format != audio::SampleFormat::F32)
    return fail(fmt::format("Unsupported speaker format: {}", audio::short_name(config->format)));
  // The callback owns the renderer through a shared pointer, so the renderer lives as long as the
  // stream keeps its callback.
  auto renderer = std::make_shared<MonitorRenderer>(std::move(monitor), std::move(volume), config->sample_rate);
  auto stream = host.build_output_stream(
      **device, *config, [renderer](std::span<float> out, uint16_t channels) { renderer->render(out, channels); });
  if (!stream)
    return fail(fmt::format("Could not open speaker output: {}", stream.error()));
  return std::move(*stream);
}

} // namespace anvil::sdr
