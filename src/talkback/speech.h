// Speech to text on this machine with whisper.cpp. This header and speech.cpp are the
// only code that knows whisper.cpp; nothing of it leaks out.
//
// Thread safety: a SpeechModel is used by one thread at a time; separate models may
// run at once. Calls are CPU-heavy (whisper.cpp uses up to four threads of its own):
// run them on the blocking-work pool.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "lib/result.h"

namespace anvil::talkback {

// The {} of the load/start/transcription failures.
inline constexpr const char *context_failed_text = "Failed to create a new whisper context.";
inline constexpr const char *empty_input_text = "Input sample buffer was empty.";

// The text for a non-zero answer of whisper.cpp's full transcription.
std::string whisper_error_text(int code);

// A loaded model file (no decoding state); releases it when destroyed.
class SpeechModel {
public:
  // Checks the file's structure, then loads it on the CPU.
  // Error: "Failed to load speech model: Failed to create a new whisper context."
  static Expected<SpeechModel> load(const std::filesystem::path &path);

  SpeechModel(SpeechModel &&) noexcept;
  SpeechModel &operator=(SpeechModel &&) noexcept;
  ~SpeechModel();

  // Transcribes 16 kHz mono samples with greedy decoding and one candidate, in
  // English; answers the segments' text joined and trimmed (possibly empty). A fresh
  // decoding state is made and released per call.
  // Errors: "Failed to start transcription: {}", "Transcription failed: {}".
  Expected<std::string> transcribe(std::span<const float> samples);

private:
  struct Handle;
  explicit SpeechModel(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Loads the model, transcribes, and releases everything: nothing is kept between calls.
Expected<std::string> transcribe(const std::filesystem::path &model_path, std::span<const float> samples);

} // namespace anvil::talkback
