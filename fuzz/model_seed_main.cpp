// model_seed DIR: writes the seed inputs of the model-file target. The smallest model
// the check accepts (width 1, one layer each side, no vocabulary, zero weights) is a
// few hundred kilobytes of which all but a few hundred bytes are weights, so it is
// written here from the expected tensor list instead of being kept in the tree. Beside
// it: the same model cut inside the tensors, and its header with the filters alone.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "talkback/model_file.h"

namespace {

using namespace anvil::talkback;

template <class T> void put(std::string &out, T value) {
  out.append(reinterpret_cast<const char *>(&value), sizeof value);
}

std::string smallest_model(bool with_tensors) {
  ModelHparams hp;
  hp.n_vocab = english_vocab_size;
  hp.n_audio_ctx = audio_positions;
  hp.n_audio_state = 1;
  hp.n_audio_head = 1;
  hp.n_audio_layer = 1;
  hp.n_text_ctx = 8;
  hp.n_text_state = 1;
  hp.n_text_head = 1;
  hp.n_text_layer = 1;
  hp.n_mels = 80;
  hp.ftype = 1;
  std::string out;
  put(out, ggml_file_magic);
  for (int32_t v : {hp.n_vocab, hp.n_audio_ctx, hp.n_audio_state, hp.n_audio_head, hp.n_audio_layer, hp.n_text_ctx,
                    hp.n_text_state, hp.n_text_head, hp.n_text_layer, hp.n_mels, hp.ftype})
    put(out, v);
  put<int32_t>(out, hp.n_mels);
  put<int32_t>(out, mel_fft_bins);
  out.append(static_cast<std::size_t>(hp.n_mels) * mel_fft_bins * sizeof(float), '\0');
  put<int32_t>(out, 2); // two tokens, so the vocabulary loop is in the seed
  for (const char *token : {"a", " b"}) {
    put<uint32_t>(out, static_cast<uint32_t>(std::char_traits<char>::length(token)));
    out.append(token);
  }
  if (!with_tensors)
    return out;
  for (const auto &tensor : expected_tensors(hp)) {
    put<int32_t>(out, 3);
    put<int32_t>(out, static_cast<int32_t>(tensor.name.size()));
    put<int32_t>(out, static_cast<int32_t>(tensor.type));
    for (int64_t extent : tensor.ne)
      put<int32_t>(out, static_cast<int32_t>(extent));
    out.append(tensor.name);
    out.append(tensor_bytes(tensor.type, tensor.ne[0] * tensor.ne[1] * tensor.ne[2]), '\0');
  }
  return out;
}

bool write(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: model_seed DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string model = smallest_model(true);
  if (!write(dir + "/smallest", model) || !write(dir + "/cut", model.substr(0, model.size() * 2 / 3)) ||
      !write(dir + "/no_tensors", smallest_model(false)))
    return 1;
  // A seed the check refuses would start the fuzzer far from the deep paths.
  if (auto checked = check_model_file(dir + "/smallest"); !checked) {
    std::fprintf(stderr, "model_seed: the smallest model is refused: %s\n", checked.error().c_str());
    return 1;
  }
  return 0;
}
