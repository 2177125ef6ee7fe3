// The structure of a whisper model file in the ggml format, checked before the file
// reaches whisper.cpp.
//
// whisper.cpp's loader trusts the file: one cut inside the header can load as an
// "empty" model that aborts the process later, a missing tensor or a wrong head count
// trips an assertion (abort, which no catch stops), and an all-f32 model aborts during
// inference. check_model_file accepts only files whose header is sane and whose
// tensors are exactly the expected set and account for every byte of the file.
//
// Layout (little-endian): magic "ggml" (0x67676d6c), eleven int32 hyper-parameters,
// the mel filter bank (int32 n_mel, int32 n_fft, n_mel × n_fft float32), the
// vocabulary (int32 count, then per token a uint32 length and its bytes), then the
// tensors, each: int32 n_dims, int32 name length, int32 type, n_dims int32 extents
// (innermost first), the name, and the data.
//
// Thread safety: pure functions; check_model_file only reads the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"

namespace anvil::talkback {

inline constexpr uint32_t ggml_file_magic = 0x67676d6c;
inline constexpr int32_t mel_fft_bins = 201;     // 400-point FFT
inline constexpr int32_t audio_positions = 1500; // 30 s of 10 ms frames after stride 2
inline constexpr int32_t english_vocab_size = 51864;

struct ModelHparams {
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t ftype = 0; // the weights' storage type (1 = f16), plus 1000 × quantisation version
};

// ggml tensor type codes used by whisper models.
enum class TensorType : int32_t { F32 = 0, F16 = 1, Q4_0 = 2, Q4_1 = 3, Q5_0 = 6, Q5_1 = 7, Q8_0 = 8 };

struct TensorSpec {
  std::string name;
  std::array<int64_t, 3> ne; // extents, innermost first; unused ones are 1
  TensorType type;
};

// Bytes of `elements` values of `type` (elements must be a whole number of blocks).
std::size_t tensor_bytes(TensorType type, int64_t elements);

// Checks the hyper-parameters alone; on success answers the type of the big matrices.
Expected<TensorType> check_hparams(const ModelHparams &hp);

// Every tensor a model with these hyper-parameters holds, in the usual file order.
// hp must have passed check_hparams.
std::vector<TensorSpec> expected_tensors(const ModelHparams &hp);

// Reads the file's structure; answers a short description of the first problem.
Status check_model_file(const std::filesystem::path &path);

} // namespace anvil::talkback
