#include "sdr/receiver.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <soxr.h>

#include "cw/commands.h"
#include "cw/decoder.h"

namespace anvil::sdr {

void demodulate_block(std::span<const uint8_t> bytes, std::vector<float> &out) {
  const std::size_t pairs = bytes.size() / 2;
  out.reserve(out.size() + pairs / 10);
  for (std::size_t group = 0; group + 10 <= pairs; group += 10) {
    float sum = 0;
    for (std::size_t p = group; p < group + 10; ++p)
      sum += static_cast<float>(bytes[2 * p]) - 127.5f;
    out.push_back(sum / 10.0f / 127.5f);
  }
}

std::vector<float> demodulate_block(std::span<const uint8_t> bytes) {
  std::vector<float> out;
  demodulate_block(bytes, out);
  return out;
}

uint32_t center_frequency(uint32_t freq_hz, float tone_hz) {
  const auto tone = static_cast<int64_t>(tone_hz);
  const int64_t center = static_cast<int64_t>(freq_hz) - tone;
  return center < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(center, UINT32_MAX));
}

float clamp_volume(float volume) { return std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f); }

SdrState &sdr_state() {
  static SdrState state;
  return state;
}

// --- the monitor ------------------------------------------------------------------------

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
  if (device_rate == kAudioRate || device_rate == 0)
    return;
  auto r = std::make_unique<Resampler>();
  r->owner = this;
  r->input.resize(4096);
  soxr_error_t error = nullptr;
  auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  // Medium quality keeps the filter delay to a few milliseconds.
  auto quality = soxr_quality_spec(SOXR_MQ, 0);
  r->soxr = soxr_create(kAudioRate, device_rate, 1, &error, &io, &quality, nullptr);
  if (error || !r->soxr)
    return; // played unconverted rather than not at all
  soxr_set_input_fn(r->soxr, &Resampler::pull, r.get(), r->input.size());
  resampler_ = std::move(r);
}

MonitorRenderer::~MonitorRenderer() = default;

std::size_t MonitorRenderer::take(std::span<float> into) {
  std::size_t got = 0;
  try {
    monitor_->with([&](audio::SampleQueue &q) {
      got = std::min(q.size(), into.size());
      q.take_front(into.first(got));
    });
  } catch (...) {
  }
  std::fill(into.begin() + static_cast<std::ptrdiff_t>(got), into.end(), 0.0f);
  return got;
}

void MonitorRenderer::render(std::span<float> out, uint16_t channels) {
  const std::size_t c = std::max<uint16_t>(channels, 1);
  const float volume = volume_->with([](float &v) { return v; }).value_or(1.0f);
  if (monitor_->poisoned()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  std::size_t frames = out.size() / c;
  std::size_t done = 0;
  while (done < frames) {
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
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * c), out.end(), 0.0f);
}

Expected<std::unique_ptr<audio::Stream>> build_output_stream(audio::AudioHost &host, audio::SharedCaptureBuffer monitor,
                                                             std::shared_ptr<Volume> volume) {
  auto device = host.default_output();
  if (!device || !*device)
    return fail("No speaker/output device detected.");
  auto config = host.default_output_config(**device);
  if (!config)
    return fail(fmt::format("Could not read speaker config: {}", config.error()));
  if (config->format != audio::SampleFormat::F32)
    return fail(fmt::format("Unsupported speaker format: {}", audio::short_name(config->format)));
  auto renderer = std::make_shared<MonitorRenderer>(std::move(monitor), std::move(volume), config->sample_rate);
  auto stream = host.build_output_stream(
      **device, *config, [renderer](std::span<float> out, uint16_t channels) { renderer->render(out, channels); });
  if (!stream)
    return fail(fmt::format("Could not open speaker output: {}", stream.error()));
  return std::move(*stream);
}

// --- the receive thread -----------------------------------------------------------------

namespace {

struct Receive {
  audio::AudioHost *audio;
  IqOpener open;
  uint32_t freq_hz;
  float tone;
  audio::StopFlag stop;
  std::shared_ptr<RetuneSlot> retune;
  std::shared_ptr<Volume> volume;
  EventSink *events;
};

void receive(Receive r, audio::StartReport report) {
  auto source = r.open(0);
  if (!source)
    return report.error(fmt::format("No RTL-SDR dongle detected ({}) — plug one in and try again.", source.error()));
  IqSource &dongle = **source;
  if (auto ok = dongle.set_center_freq(center_frequency(r.freq_hz, r.tone)); !ok)
    return report.error(fmt::format("Could not tune dongle: {}", ok.error()));
  if (auto ok = dongle.set_auto_gain(); !ok)
    return report.error(fmt::format("Could not set gain: {}", ok.error()));
  if (auto ok = dongle.set_sample_rate(kIqRate); !ok)
    return report.error(fmt::format("Could not set sample rate: {}", ok.error()));

  auto feed = std::make_shared<audio::CaptureBuffer>();
  auto monitor = std::make_shared<audio::CaptureBuffer>();
  auto speaker = build_output_stream(*r.audio, monitor, r.volume);
  if (!speaker)
    return report.error(speaker.error());
  if (auto ok = (*speaker)->start(); !ok)
    return report.error(fmt::format("Could not start speaker playback: {}", ok.error()));
  report.success();

  std::thread decoder;
  try {
    decoder = std::thread([feed, stop = r.stop, tone = r.tone, events = r.events] {
      cw::run_decode_loop(events, *feed, stop, static_cast<float>(kAudioRate), tone);
    });
  } catch (const std::system_error &) {
    // No decoder thread: the monitor still plays.
  }

  std::vector<uint8_t> bytes(kReadBytes);
  std::vector<float> audio;
  audio.reserve(kReadBytes / 20);
  while (!r.stop.is_set()) {
    std::optional<uint32_t> wanted;
    try {
      r.retune->with([&](std::optional<uint32_t> &slot) { wanted = std::exchange(slot, std::nullopt); });
    } catch (...) {
    }
    if (wanted)
      (void)dongle.set_center_freq(center_frequency(*wanted, r.tone)); // a rejected retune keeps the old one

    auto n = dongle.read(bytes);
    if (!n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    audio.clear();
    demodulate_block(std::span<const uint8_t>(bytes).first(std::min(*n, bytes.size())), audio);
    try {
      feed->with([&](audio::SampleQueue &q) { q.append(audio); });
    } catch (...) {
    }
    try {
      monitor->with([&](audio::SampleQueue &q) {
        q.append(audio);
        q.keep_newest(kMonitorBound);
      });
    } catch (...) {
    }
  }
  speaker->reset();
  if (decoder.joinable())
    decoder.join();
  // Leaving releases the dongle.
}

struct StartArgs {
  uint32_t freq_hz;
  std::optional<float> tone_hz;
};

constexpr const char *kNotListening = "Not listening";

} // namespace

void register_commands(Registry &registry, Services s) {
  registry.add(make_command(
      "sdr_start", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<StartArgs> {
        TRY(freq, a.required<uint32_t>("freqHz"));
        TRY(tone, a.optional<float>("toneHz"));
        return StartArgs{freq, tone};
      },
      [s](StartArgs args, Context &ctx) -> Status {
        float tone = 0;
        return audio::start_session(
            *s.state, audio::kSdrHandshake,
            [&]() -> Status {
              TRY(checked, cw::check_tone(args.tone_hz));
              tone = checked;
              return {};
            },
            [&](audio::StopFlag stop, audio::StartReport report) {
              SdrSession session;
              session.retune = std::make_shared<RetuneSlot>();
              session.volume = std::make_shared<Volume>(1.0f);
              Receive r{s.audio, s.open, args.freq_hz, tone, stop, session.retune, session.volume, ctx.events};
              session.worker = std::thread([r = std::move(r), report = std::move(report)]() mutable {
                receive(std::move(r), std::move(report));
              });
              return session;
            });
      }));
  registry.add(make_command("sdr_stop", ThreadClass::Task, no_args,
                            [s](NoArgs, Context &) { return audio::stop_session(*s.state, audio::kSdrHandshake); }));
  registry.add(make_command(
      "sdr_set_frequency", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<uint32_t> { return a.required<uint32_t>("freqHz"); },
      [s](uint32_t freq, Context &) {
        return audio::with_session(*s.state, audio::kSdrHandshake, kNotListening, [&](SdrSession &session) -> Status {
          if (!session.retune->with([&](std::optional<uint32_t> &slot) { slot = freq; }))
            return fail("Retune control unavailable");
          return {};
        });
      }));
  registry.add(make_command(
      "sdr_set_volume", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<float> { return a.required<float>("volume"); },
      [s](float volume, Context &) {
        return audio::with_session(*s.state, audio::kSdrHandshake, kNotListening, [&](SdrSession &session) -> Status {
          if (!session.volume->with([&](float &v) { v = clamp_volume(volume); }))
            return fail("Volume control unavailable");
          return {};
        });
      }));
}

void register_commands(Registry &registry) {
  register_commands(registry, Services{&audio::system_audio_host(), open_rtlsdr, &sdr_state()});
}

} // namespace anvil::sdr
