// Writes a whisper model file of the tiny English layout with very small dimensions
// and fixed pseudo-random weights: a few megabytes that whisper.cpp loads and runs.
// What it transcribes is whatever the weights say.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "talkback/model_file.h"

namespace anvil::test_support {

struct SpeechModelOptions {
  talkback::ModelHparams hparams = small_hparams();
  std::optional<std::string> omit_tensor; // leave this tensor out
  bool no_tensors = false;                // header, filters and vocabulary only
  std::optional<float> every_weight;      // this value (NaN, infinity) in every tensor instead

  static talkback::ModelHparams small_hparams() {
    talkback::ModelHparams hp;
    hp.n_vocab = talkback::english_vocab_size;
    hp.n_audio_ctx = talkback::audio_positions;
    hp.n_audio_state = 32;
    hp.n_audio_head = 2;
    hp.n_audio_layer = 4;
    hp.n_text_ctx = 448;
    hp.n_text_state = 32;
    hp.n_text_head = 2;
    hp.n_text_layer = 4;
    hp.n_mels = 80;
    hp.ftype = 1;
    return hp;
  }
};

// Throws std::runtime_error when the file cannot be written.
void write_speech_model(const std::filesystem::path &path, const SpeechModelOptions &options = {});

} // namespace anvil::test_support
