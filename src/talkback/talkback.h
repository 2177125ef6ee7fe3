// Push-to-talk dictation: talkback_start records from the default microphone,
// talkback_stop ends the recording and answers its transcript.
//
// The recording lives in memory from start to stop and is dropped after transcription;
// the speech model is loaded for every transcription and released afterwards.
//
// Thread safety: both calls may come from any thread; the state's lock orders them. A
// stop releases the lock before transcribing, so a new recording may start meanwhile;
// a stop while a start still waits for the microphone answers at once (audio/session.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/device.h"
#include "audio/guarded.h"
#include "audio/session.h"
#include "lib/failure.h"
#include "lib/result.h"

namespace anvil::talkback {

// A recording keeps at most this much audio: the tiny model reads 30-second windows,
// and a stuck button must not fill memory. Capture stops at the limit; what was
// recorded up to it is still transcribed.
inline constexpr std::chrono::seconds max_recording{300};

struct RecordingFormat {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
};

struct RecordingSession : audio::SessionBase {
  audio::SharedCaptureBuffer samples; // interleaved, as captured
  std::shared_ptr<audio::Guarded<std::optional<RecordingFormat>>> format;
};

using TalkbackState = audio::DeviceState<RecordingSession>;

// Where the speech model may be (see model_path.h).
struct ModelPlaces {
  std::filesystem::path resource_dir;
  std::optional<std::filesystem::path> data_dir;
};

// Starts recording from the system default input (the start handshake, 3 s limit).
Kinded<void> talkback_start(TalkbackState &state, audio::AudioHost &host);

// Ends the recording and transcribes it on the blocking-work pool.
Kinded<std::string> talkback_stop(TalkbackState &state, const ModelPlaces &places);

// What a stopped recording holds.
struct Recording {
  RecordingFormat format;
  std::vector<float> samples; // interleaved, at most recording_sample_limit(format)
};

// The first half of talkback_stop: takes the session out, stops and joins its worker,
// and answers the recording (never empty).
Expected<Recording> finish_recording(TalkbackState &state);

// The number of interleaved samples a recording keeps at most.
std::size_t recording_sample_limit(const RecordingFormat &format);

} // namespace anvil::talkback
