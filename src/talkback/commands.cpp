#include "talkback/commands.h"

#include "lib/config.h"
#include "talkback/model_path.h"

namespace anvil::talkback {

TalkbackDeps system_talkback_deps() {
  static const auto state = std::make_shared<TalkbackState>();
  return TalkbackDeps{state, &audio::system_audio_host(), [] {
                        auto data = config::app_data_dir();
                        return ModelPlaces{config::resource_dir(), data ? std::optional(*data) : std::nullopt};
                      }};
}

void register_commands(Registry &registry, TalkbackDeps deps) {
  // Start and stop wait (for the microphone, or for the transcription on the blocking
  // pool), so they run as tasks, never on the window thread.
  registry.add(make_command("talkback_start", ThreadClass::Task, no_args,
                            [deps](NoArgs, Context &) { return talkback_start(*deps.state, *deps.host); }));
  // Asked when the talk button is pressed, so a missing model is said at once, before
  // any recording starts. Looks at the file system only.
  registry.add(
      make_command("talkback_model_path", ThreadClass::Task, no_args, [deps](NoArgs, Context &) -> Kinded<std::string> {
        const auto places = deps.model_places();
        auto model = resolve_model_path(places.resource_dir, places.data_dir);
        if (!model)
          return fail(std::move(model.error()), ErrorKind::ModelMissing);
        return model->string();
      }));
  registry.add(
      make_command("talkback_stop", ThreadClass::Task, no_args, [deps](NoArgs, Context &) -> Kinded<std::string> {
        return talkback_stop(*deps.state, deps.model_places());
      }));
}

} // namespace anvil::talkback
