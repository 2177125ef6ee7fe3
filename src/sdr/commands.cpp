/*
 * Wires the SDR receiver into the registry; each command works on the shared SdrState through the
 * audio session helpers and the SDR handshake's texts. sdr_start builds a session of shared slots
 * (retune, volume, tone) and a receive thread that reads them. sdr_set_frequency and
 * sdr_set_volume only write into those slots. The tone route lets cw_set_tone write the tone slot
 * of a running session.
 */
#include "sdr/commands.h"

#include "cw/commands.h"
#include "lib/thread.h"
#include "sdr/messages.h"

namespace anvil::sdr {

SdrDeps system_sdr_deps() {
  // One state for the whole process, so every registered command and the tone route share it.
  static const auto state = std::make_shared<SdrState>();
  return SdrDeps{state, &audio::system_audio_host(), open_rtlsdr, cw::system_tone_routes()};
}

namespace {

struct StartArgs {
  uint32_t freq_hz;
  std::optional<float> tone_hz;
};

Kinded<void> start(const SdrDeps &deps, StartArgs args, EventSink *events) {
  float tone = 0;
  return audio::start_session(
      *deps.state, messages::handshake,
      [&]() -> Status {
        TRY(checked, cw::check_tone(args.tone_hz));
        // `tone` is set here and read by the builder below, so the tone check must run before the
        // session is built.
        tone = checked;
        return {};
      },
      [&](audio::StopFlag stop, audio::StartReport report) -> Expected<SdrSession> {
        SdrSession session;
        session.retune = std::make_shared<RetuneSlot>();
        session.volume = std::make_shared<Volume>(1.0f);
        session.tone = std::make_shared<cw::ToneSlot>(tone);
        Reception r{deps.audio,     deps.open,      args.freq_hz, tone,        stop,
                    session.retune, session.volume, events,       session.tone};
        // The Reception moves into the thread; the session keeps its own owners of the slots and
        // the worker handle.
        TRY(worker, start_thread("sdr-receive", [r = std::move(r), report = std::move(report)]() mutable {
              receive(std::move(r), std::move(report));
            }));
        session.worker = std::move(worker);
        return session;
      });
}

} // namespace

void register_commands(Registry &registry, SdrDeps deps) {
  const auto &h = messages::handshake;
  if (deps.tone_routes)
    deps.tone_routes->add([state = deps.state, &h](float tone) -> Expected<bool> {
      bool running = false;
      // A failed `with` becomes the state-unavailable text. When no session exists, the result is
      // false rather than an error.
      if (!state->with([&](std::optional<SdrSession> &session) {
            if (session) {
              session->tone->store(tone, std::memory_order_relaxed);
              running = true;
            }
          }))
        return fail(h.unavailable);
      return running;
    });
  registry.add(make_command(
      "sdr_start", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<StartArgs> {
        TRY(freq, a.required<uint32_t>("freqHz"));
        TRY(tone, a.optional<float>("toneHz"));
        return StartArgs{freq, tone};
      },
      [deps](StartArgs args, Context &ctx) { return start(deps, args, ctx.events); }));
  registry.add(make_command("sdr_stop", ThreadClass::Task, no_args,
                            [deps, &h](NoArgs, Context &) { return audio::stop_session(*deps.state, h); }));
  registry.add(make_command(
      "sdr_set_frequency", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<uint32_t> { return a.required<uint32_t>("freqHz"); },
      [deps, &h](uint32_t freq, Context &) {
        return audio::with_session(*deps.state, h, [&](SdrSession &session) -> Status {
          // The receive loop empties this slot before each read, so after several quick retunes
          // only the latest is tuned.
          if (!session.retune->with([&](std::optional<uint32_t> &slot) { slot = freq; }))
            return fail(messages::retune_unavailable);
          return {};
        });
      }));
  registry.add(make_command(
      "sdr_set_volume", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<float> { return a.required<float>("volume"); },
      [deps, &h](float volume, Context &) {
        return audio::with_session(*deps.state, h, [&](SdrSession &session) -> Status {
          if (!session.volume->with([&](float &v) { v = clamp_volume(volume); }))
            return fail(messages::volume_unavailable);
          return {};
        });
      }));
}

} // namespace anvil::sdr
