/*
 * Checks a ggml whisper model's structure, loads it on the CPU, and turns 16 kHz mono samples into
 * trimmed English text with whisper.cpp. A SpeechModel owns the loaded context through Handle.
 * Each transcribe call makes its own State, runs greedy full decoding and joins the segment texts
 * that are valid UTF-8. Exceptions and non-zero codes from whisper.cpp become the fixed error
 * texts declared in speech.h.
 */
#include "talkback/speech.h"

#include <climits>
#include <exception>
#include <mutex>
#include <string_view>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <whisper.h>

#include "lib/utf8.h"
#include "talkback/model_file.h"

namespace anvil::talkback {

namespace {

// The program keeps no diagnostic log: whisper.cpp's and ggml's messages go nowhere.
void quiet_logs() {
  // call_once silences the logs once per process, even when models load on several threads at
  // once.
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set([](ggml_log_level, const char *, void *) {}, nullptr); });
}

// Removes leading and trailing Unicode white space from valid UTF-8.
std::string trim_unicode_space(std::string_view s) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    // A negative c marks an ill-formed sequence; scanning stops there, so those bytes are kept.
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    // U8_PREV moves prev back one code point from end and never goes below 0.
    U8_PREV(bytes, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c))
      break;
    end = prev;
  }
  // For a string that is all white space, begin reaches length and end stops at begin, so the
  // result is empty.
  return std::string(s.substr(begin, end - begin));
}

std::string load_failure() { return fmt::format("Failed to load speech model: {}", context_failed_text); }
std::string start_failure() { return fmt::format("Failed to start transcription: {}", context_failed_text); }
std::string transcription_failure(std::string_view why) { return fmt::format("Transcription failed: {}", why); }

// One decoding state. whisper.cpp frees the state itself when it cannot make its
// key/value cache (answer -7); release() then forgets it so it is not freed twice.
class State {
public:
  explicit State(whisper_state *state) : state_(state) {}
  State(const State &) = delete;
  State &operator=(const State &) = delete;
  ~State() {
    if (state_)
      whisper_free_state(state_);
  }
  whisper_state *get() const { return state_; }
  // After release the destructor frees nothing; this is called only after whisper.cpp answered
  // kv_cache_failed.
  void release() { state_ = nullptr; }

private:
  whisper_state *state_;
};

constexpr int kv_cache_failed = -7;

} // namespace

std::string whisper_error_text(int code) {
  // Any code not listed, including the -1 used for over-long input, gets the generic text with the
  // number in it.
  switch (code) {
  case -2:
    return "Failed to calculate the spectrogram for some reason.";
  case -6:
    return "Failed to run the encoder.";
  case -8:
  case -9:
    return "Failed to run the decoder.";
  default:
    return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

struct SpeechModel::Handle {
  whisper_context *ctx = nullptr;
  ~Handle() {
    if (ctx)
      whisper_free(ctx);
  }
};

SpeechModel::SpeechModel(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
SpeechModel::SpeechModel(SpeechModel &&) noexcept = default;
SpeechModel &SpeechModel::operator=(SpeechModel &&) noexcept = default;
SpeechModel::~SpeechModel() = default;

Expected<SpeechModel> SpeechModel::load(const std::filesystem::path &path) {
  // whisper.cpp cannot be trusted with a damaged file (see model_file.h).
  if (!check_model_file(path))
    return fail(load_failure());
  quiet_logs();

  // Starting from the library defaults, every GPU and DTW setting is pinned, so loading uses the
  // CPU alone with token-level timestamps off.
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  params.dtw_n_top = -1;
  params.dtw_aheads = {0, nullptr};
  params.dtw_mem_size = 128u * 1024 * 1024;

  auto handle = std::make_unique<Handle>();
  try {
    // The no_state variant loads only the weights; transcribe creates a decoding state for each
    // call.
    handle->ctx = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  } catch (const std::exception &) {
    handle->ctx = nullptr;
  }
  // A null context, whether from a failed load or a caught exception, gives the same text as a
  // failed file check.
  if (!handle->ctx)
    return fail(load_failure());
  return SpeechModel(std::move(handle));
}

Expected<std::string> SpeechModel::transcribe(std::span<const float> samples) {
  whisper_context *ctx = handle_->ctx;
  whisper_state *raw = nullptr;
  try {
    // Each call gets its own state, which State frees on every way out of this function.
    raw = whisper_init_state(ctx);
  } catch (const std::exception &) {
    raw = nullptr;
  }
  if (!raw)
    return fail(start_failure());
  State state(raw);

  if (samples.empty())
    return fail(transcription_failure(empty_input_text));
  // whisper_full_with_state takes the sample count as an int, so a buffer longer than INT_MAX gets
  // the generic text for code -1.
  if (samples.size() > static_cast<std::size_t>(INT_MAX))
    return fail(transcription_failure(whisper_error_text(-1)));

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.language = "en";
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;

  int code = 0;
  try {
    code = whisper_full_with_state(ctx, state.get(), params, samples.data(), static_cast<int>(samples.size()));
  } catch (const std::exception &e) {
    return fail(transcription_failure(e.what()));
  }
  if (code == kv_cache_failed)
    state.release();
  if (code != 0)
    return fail(transcription_failure(whisper_error_text(code)));

  std::string text;
  try {
    const int segments = whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < segments; ++i) {
      const char *segment = whisper_full_get_segment_text_from_state(state.get(), i);
      // A segment whose text is null or not valid UTF-8 is dropped; the rest of the transcript is
      // kept.
      if (segment && anvil::is_valid_utf8(segment))
        text += segment;
    }
  } catch (const std::exception &e) {
    return fail(transcription_failure(e.what()));
  }
  return trim_unicode_space(text);
}

// The model lives only for this call, so every call reads and loads the file again.
Expected<std::string> transcribe_here(const std::filesystem::path &model_path, std::span<const float> samples) {
  TRY(model, SpeechModel::load(model_path));
  return model.transcribe(samples);
}

} // namespace anvil::talkback
