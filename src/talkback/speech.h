// Speech to text on this machine with whisper.cpp. speech.cpp is the only code that
// knows whisper.cpp; nothing of it leaks out.
//
// whisper.cpp trusts its model file: on some damaged or hostile models it stops the
// process (its asserts abort) or keeps the processor busy for minutes, and no check
// before loading foresees every such file. So transcribe() loads the model in a child
// process, the command-line runner's `transcribe`, under limits on wall time,
// processor time and address space, and the child's death becomes an error text.
// SpeechModel is the loading and decoding itself, which that child runs.
//
// Thread safety: a SpeechModel is used by one thread at a time; separate models may
// run at once. transcribe() may run on several threads at once, each with its own
// child. Calls are slow (whisper.cpp uses up to four threads of its own): run them on
// the blocking-work pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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

// Loads the model, transcribes, and releases everything, in this process: what the
// child runs. Errors: those of SpeechModel.
Expected<std::string> transcribe_here(const std::filesystem::path &model_path, std::span<const float> samples);

// --- transcription in a child process -------------------------------------------

// The runner's subcommand and its options. The child reads the samples (32-bit
// floats, 16 kHz mono, in this machine's byte order) on standard input until its end,
// then writes one line on standard output: the transcript with exit status 0, or the
// error text with exit status 1.
inline constexpr std::string_view transcribe_subcommand = "transcribe";
inline constexpr std::string_view cpu_seconds_option = "--cpu-seconds";
inline constexpr std::string_view address_space_option = "--address-space-mb";

// The most audio the child takes: twice the longest recording.
inline constexpr std::size_t max_transcribe_samples = 600 * 16000;

// How the child is run; the tests point `runner` at stand-ins and lower the limits.
struct SpeechProcess {
  std::filesystem::path runner; // the command-line runner executable
  // Wall time: the floor for any clip, plus this much per second of audio.
  std::chrono::milliseconds time_floor{60'000};
  double time_per_audio_second = 3.0;
  // Address space: the floor plus this many times the model file's size.
  uint64_t address_space_floor = uint64_t{1} << 30;
  uint64_t address_space_per_model_byte = 2;
};

// The runner named by $ANVIL_SPEECH_RUNNER, else the command-line runner beside the
// running executable (the window and the runner are installed side by side), with the
// default limits.
SpeechProcess default_speech_process();

struct SpeechLimits {
  std::chrono::milliseconds wall;
  uint64_t cpu_seconds;         // all threads together; RLIMIT_CPU
  uint64_t address_space_bytes; // RLIMIT_AS
};

// The limits for a clip of `samples` at 16 kHz and a model file of `model_bytes`.
SpeechLimits speech_limits(const SpeechProcess &process, std::size_t samples, uint64_t model_bytes);

// Checks the model file (damaged files get the load text here, without a child),
// then transcribes in a child process as above and answers its transcript or error.
// A child that cannot start, dies, answers nonsense or runs past its time (it is then
// killed) ends with "Transcription stopped: {}", the {} a short reason such as "the
// speech process was killed by signal 6" or "it ran past 60 s". The child is always
// reaped before this returns.
Expected<std::string> transcribe(const SpeechProcess &process, const std::filesystem::path &model_path,
                                 std::span<const float> samples);

// The same with default_speech_process().
Expected<std::string> transcribe(const std::filesystem::path &model_path, std::span<const float> samples);

} // namespace anvil::talkback
