#include "cw/commands.h"

#include "audio/capture.h"
#include "cw/decoder.h"

namespace anvil::cw {

CwState &cw_state() {
  static CwState state;
  return state;
}

Expected<float> check_tone(std::optional<float> tone_hz) {
  const float tone = tone_hz.value_or(700.0f);
  // Written so that NaN fails too.
  if (!(tone >= 100.0f && tone <= 3000.0f))
    return fail("CW tone must be between 100 and 3000 Hz");
  return tone;
}

namespace {

struct StartArgs {
  std::optional<float> tone_hz;
  std::optional<std::string> device_name;
};

Status start(audio::AudioHost &host, CwState &state, StartArgs args, EventSink *events) {
  float tone = 0;
  return audio::start_session(
      state, audio::kCwHandshake,
      [&]() -> Status {
        TRY(checked, check_tone(args.tone_hz));
        tone = checked;
        return {};
      },
      [&](audio::StopFlag stop, audio::StartReport report) {
        CwSession session;
        session.worker = std::thread(
            [&host, name = std::move(args.device_name), tone, events, stop, report = std::move(report)]() mutable {
              auto device = audio::find_input_device(host, name);
              if (!device)
                return report.error(device.error());
              auto buffer = std::make_shared<audio::CaptureBuffer>();
              auto capture = audio::open_capture_stream(host, *device, audio::CaptureMode::MonoAverage, buffer);
              if (!capture)
                return report.error(capture.error());
              report.success();
              run_decode_loop(events, *buffer, stop, static_cast<float>(capture->config.sample_rate), tone);
              // Leaving closes the capture stream.
            });
        return session;
      });
}

} // namespace

void register_commands(Registry &registry, audio::AudioHost &host, CwState &state) {
  registry.add(make_command("cw_list_inputs", ThreadClass::Task, no_args,
                            [&host](NoArgs, Context &) { return audio::list_input_names(host); }));
  registry.add(make_command(
      "cw_start", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<StartArgs> {
        TRY(tone, a.optional<float>("toneHz"));
        TRY(device, a.optional<std::string>("deviceName"));
        return StartArgs{tone, std::move(device)};
      },
      [&host, &state](StartArgs args, Context &ctx) { return start(host, state, std::move(args), ctx.events); }));
  registry.add(make_command("cw_stop", ThreadClass::Task, no_args,
                            [&state](NoArgs, Context &) { return audio::stop_session(state, audio::kCwHandshake); }));
}

void register_commands(Registry &registry) { register_commands(registry, audio::system_audio_host(), cw_state()); }

} // namespace anvil::cw
