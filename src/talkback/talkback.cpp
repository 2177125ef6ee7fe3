/*
 * Records from the default microphone and turns the recording into text. talkback_start starts a
 * session whose worker thread opens the device and stores its format in a shared slot.
 * talkback_stop takes the session, collects the samples capped at the recording limit, and finds
 * the model. It then down-mixes, resamples and transcribes on the blocking pool.
 */
#include "talkback/talkback.h"

#include <exception>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/executor.h"
#include "lib/thread.h"
#include "talkback/messages.h"
#include "talkback/model_path.h"
#include "talkback/resample.h"
#include "talkback/speech.h"

namespace anvil::talkback {

namespace {

// The recording thread checks the stop flag and the sample count this often, so both take effect
// within about this delay.
constexpr auto poll_interval = std::chrono::milliseconds(20);

using FormatSlot = audio::Guarded<std::optional<RecordingFormat>>;

// The recording thread: opens the default microphone, reports, then waits for the
// stop flag; capture itself runs on the audio layer's thread.
void record(audio::AudioHost &host, audio::StopFlag stop, audio::StartReport report, audio::SharedCaptureBuffer samples,
            std::shared_ptr<FormatSlot> format) {
  auto device = audio::find_input_device(host, std::nullopt);
  if (!device)
    return report.error(device.error());
  auto config = host.default_input_config(*device);
  if (!config)
    return report.error(audio::no_microphone);
  const RecordingFormat recorded{config->sample_rate, config->channels};
  // The format is stored before the stream opens; an empty slot later means the thread never got
  // this far.
  format->with([&](std::optional<RecordingFormat> &slot) { slot = recorded; });
  auto stream = audio::open_capture_stream(host, *device, audio::CaptureMode::Interleaved, samples);
  if (!stream)
    return report.error(stream.error());
  report.success();

  const std::size_t limit = recording_sample_limit(recorded);
  while (!stop.is_set()) {
    std::this_thread::sleep_for(poll_interval);
    // Once the stream has been reset this check is skipped, while the loop keeps waiting for the
    // stop flag.
    if (stream->stream) {
      auto held = samples->with([](audio::SampleQueue &q) { return q.size(); });
      if (held && *held >= limit)
        stream->stream.reset(); // closes the device; the recording keeps what it has
    }
  }
}

} // namespace

std::size_t recording_sample_limit(const RecordingFormat &format) {
  // Samples are counted across all channels: 48000 Hz stereo gives max_recording seconds × 96000,
  // and 0 channels count as 1.
  return static_cast<std::size_t>(max_recording.count()) * format.sample_rate * std::max<uint16_t>(format.channels, 1);
}

Kinded<void> talkback_start(TalkbackState &state, audio::AudioHost &host) {
  return audio::start_session(
      state, messages::handshake, [] { return Status{}; },
      [&host](audio::StopFlag stop, audio::StartReport report) -> Expected<RecordingSession> {
        RecordingSession session;
        // The buffer and the format slot are shared with the recording thread, so finish_recording
        // can still read them after it ends.
        session.samples = std::make_shared<audio::CaptureBuffer>();
        session.format = std::make_shared<FormatSlot>();
        TRY(worker, start_thread("talkback-record", [&host, stop, report = std::move(report), samples = session.samples,
                                                     format = session.format]() mutable {
              record(host, stop, std::move(report), samples, format);
            }));
        session.worker = std::move(worker);
        return session;
      });
}

Expected<Recording> finish_recording(TalkbackState &state) {
  // Take the session out (cancelling a start that still waits); the state's lock is
  // held only for that.
  TRY(taken, audio::take_session(state, messages::handshake));
  if (!taken)
    return fail(messages::handshake.not_running);
  RecordingSession session = std::move(*taken);
  session.finish();

  // format is empty when the slot cannot be read, and holds an empty optional when the thread
  // never obtained a device config.
  auto format = session.format->with([](std::optional<RecordingFormat> &slot) { return slot; });
  if (!format)
    return fail("Recording metadata unavailable");
  if (!*format)
    return fail("Recording never started");

  auto samples = session.samples->with([](audio::SampleQueue &q) { return q.take_all(); });
  if (!samples)
    return fail("Captured audio unavailable");
  Recording recording{**format, std::move(*samples)};
  // The last callback before capture stopped at the limit may have run past it.
  if (const auto limit = recording_sample_limit(recording.format); recording.samples.size() > limit)
    recording.samples.resize(limit);
  // An empty recording fails here, before the model is looked up, so transcribe never sees empty
  // input.
  if (recording.samples.empty())
    return fail(messages::nothing_captured);
  return recording;
}

Kinded<std::string> talkback_stop(TalkbackState &state, const ModelPlaces &places) {
  TRY(recording, finish_recording(state));
  auto model = resolve_model_path(places.resource_dir, places.data_dir);
  // A missing model is the only failure in this function that is tagged ModelMissing.
  if (!model)
    return fail(std::move(model.error()), ErrorKind::ModelMissing);

  try {
    // The recording is moved into the task, and task.get() blocks talkback_stop until transcribe
    // returns its transcript or error.
    auto task = blocking_pool().submit([model = *model, recording = std::move(recording)]() -> Expected<std::string> {
      const auto speech =
          downmix_and_resample(recording.samples, recording.format.channels, recording.format.sample_rate);
      return transcribe(model, speech);
    });
    return task.get();
  } catch (const std::exception &e) {
    // The pool hands back what the task threw (out of memory while resampling).
    return fail(fmt::format("Transcription task failed: {}", e.what()));
  }
}

} // namespace anvil::talkback
