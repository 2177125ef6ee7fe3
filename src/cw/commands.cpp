/*
 * Builds the CW listening commands on top of the shared session handshake. cw_start checks the
 * tone, then launches a worker that finds the input device, opens a mono capture stream into a
 * buffer, reports success and runs the decode loop until its stop flag is set. cw_stop takes the
 * session out and joins that worker. cw_set_tone writes the running session's shared tone slot and
 * also calls every registered tone route. Level events pass through LevelRate, which lets at most
 * one through per meter_frame.
 */
#include "cw/commands.h"

#include "audio/capture.h"
#include "cw/decoder.h"
#include "cw/messages.h"
#include "lib/thread.h"

namespace anvil::cw {

// The state and the routes are function-local statics, so every call returns the same objects and
// all registered commands share one session slot.
CwDeps system_cw_deps() {
  static const auto state = std::make_shared<CwState>();
  return CwDeps{state, &audio::system_audio_host(), system_tone_routes()};
}

std::shared_ptr<ToneRoutes> system_tone_routes() {
  static const auto routes = std::make_shared<ToneRoutes>();
  return routes;
}

void ToneRoutes::add(Route route) {
  std::lock_guard lock(mutex_);
  routes_.push_back(std::move(route));
}

// The routes are copied under the lock and called outside it, so a route may call add or take its
// own locks without deadlocking on mutex_. The first route error returns at once, and later routes
// are not called. The result is true when any route reports a running decoder.
Expected<bool> ToneRoutes::retune(float tone) {
  std::vector<Route> routes;
  {
    std::lock_guard lock(mutex_);
    routes = routes_;
  }
  bool reached = false;
  for (auto &route : routes) {
    TRY(running, route(tone));
    reached = reached || running;
  }
  return reached;
}

Expected<float> check_tone(std::optional<float> tone_hz) {
  const float tone = tone_hz.value_or(700.0f);
  // Written so that NaN fails too.
  if (!(tone >= 100.0f && tone <= 3000.0f))
    return fail(messages::tone_out_of_range);
  return tone;
}

LevelRate::LevelRate(EventSink *inner, Clock clock) : inner_(inner), clock_(std::move(clock)) {}

void LevelRate::emit(std::string_view event, const Json &payload) {
  if (!inner_)
    return;
  // Only level events are paced; every other event passes straight through. For example, with a
  // frame of 50 ms and next_due at 100: an event at 120 is dropped, one at 130 passes and sets
  // next_due to 150, and one at 400 after a pause sets it to 450.
  if (event == kLevelEvent) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (next_due_ && now < *next_due_)
      return;
    // Frames keep their own cadence; after a pause the next one is a frame from now.
    next_due_ = next_due_ && *next_due_ + meter_frame > now ? *next_due_ + meter_frame : now + meter_frame;
  }
  inner_->emit(event, payload);
}

namespace {

struct StartArgs {
  std::optional<float> tone_hz;
  std::optional<std::string> device_name;
};

Kinded<void> start(const CwDeps &deps, StartArgs args, EventSink *events) {
  // The check lambda fills this in, and start_session runs check before launch, so the ToneSlot
  // and the worker both receive the checked value.
  float tone = 0;
  return audio::start_session(
      *deps.state, messages::handshake,
      [&]() -> Status {
        TRY(checked, check_tone(args.tone_hz));
        tone = checked;
        return {};
      },
      [&](audio::StopFlag stop, audio::StartReport report) -> Expected<CwSession> {
        CwSession session;
        session.tone = std::make_shared<ToneSlot>(tone);
        TRY(worker,
            start_thread("cw-listen", [host = deps.host, name = std::move(args.device_name), tone, slot = session.tone,
                                       events, stop, report = std::move(report)]() mutable {
              // An error before report.success ends the start with that text. On any other early
              // exit, the report is dropped unsent, which counts as ended silently.
              auto device = audio::find_input_device(*host, name);
              if (!device)
                return report.error(device.error());
              auto buffer = std::make_shared<audio::CaptureBuffer>();
              auto capture = audio::open_capture_stream(*host, *device, audio::CaptureMode::MonoAverage, buffer);
              if (!capture)
                return report.error(capture.error());
              // Success is sent only once the capture stream is open, so cw_start answers only
              // after audio can flow.
              report.success();
              LevelRate paced(events);
              run_decode_loop(&paced, *buffer, stop, static_cast<float>(capture->config.sample_rate), tone, Squelch::On,
                              slot);
              // Leaving closes the capture stream.
            }));
        session.worker = std::move(worker);
        return session;
      });
}

} // namespace

void register_commands(Registry &registry, CwDeps deps) {
  registry.add(make_command("cw_list_inputs", ThreadClass::Task, no_args,
                            [deps](NoArgs, Context &) { return audio::list_input_names(*deps.host); }));
  registry.add(make_command(
      "cw_start", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<StartArgs> {
        TRY(tone, a.optional<float>("toneHz"));
        TRY(device, a.optional<std::string>("deviceName"));
        return StartArgs{tone, std::move(device)};
      },
      [deps](StartArgs args, Context &ctx) { return start(deps, std::move(args), ctx.events); }));
  registry.add(make_command("cw_stop", ThreadClass::Task, no_args, [deps](NoArgs, Context &) {
    return audio::stop_session(*deps.state, messages::handshake);
  }));
  // A new tone for every running decoder, the microphone's and the SDR receiver's; each
  // takes it before its next block. "Not listening" only when none runs.
  registry.add(make_command(
      "cw_set_tone", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<float> { return a.required<float>("toneHz"); },
      [deps](float tone_hz, Context &) -> Status {
        TRY(tone, check_tone(tone_hz));
        const auto &h = messages::handshake;
        auto microphone = audio::with_session(*deps.state, h, [&](CwSession &session) -> Status {
          session.tone->store(tone, std::memory_order_relaxed);
          return {};
        });
        // A missing microphone session is tolerated here because an SDR decoder may still take the
        // tone. Any other failure, such as a poisoned lock, is returned as it is.
        if (!microphone && microphone.error() != h.not_running)
          return microphone;
        bool reached = microphone.has_value();
        if (deps.tone_routes) {
          TRY(others, deps.tone_routes->retune(tone));
          reached = reached || others;
        }
        if (!reached)
          return fail(h.not_running);
        return {};
      }));
}

} // namespace anvil::cw
