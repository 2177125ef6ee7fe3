// model_seed DIR: writes the seed inputs of the model-file target. The smallest model
// the check accepts (width 1, one layer each side, zero weights) is about 180 KiB, nearly
// all filter bank and weights, so it is written here by the tests' model writer instead
// of being kept in the tree. Beside it: the same model cut inside the tensors, and its
// header, filters and vocabulary alone.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/speech_model.h"

namespace {

using anvil::test_support::SpeechModelOptions;

SpeechModelOptions smallest(bool with_tensors) {
  SpeechModelOptions options;
  auto &hp = options.hparams;
  hp.n_audio_state = hp.n_audio_head = hp.n_audio_layer = 1;
  hp.n_text_state = hp.n_text_head = hp.n_text_layer = 1;
  hp.n_text_ctx = 8;
  options.every_weight = 0.0f;
  options.no_tensors = !with_tensors;
  return options;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: model_seed DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  try {
    anvil::test_support::write_speech_model(dir / "smallest", smallest(true));
    anvil::test_support::write_speech_model(dir / "no_tensors", smallest(false));
    std::ifstream in(dir / "smallest", std::ios::binary);
    const std::string model{std::istreambuf_iterator<char>(in), {}};
    std::ofstream cut(dir / "cut", std::ios::binary | std::ios::trunc);
    cut << model.substr(0, model.size() * 2 / 3);
    if (!cut.flush())
      throw std::runtime_error("cannot write " + (dir / "cut").string());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "model_seed: %s\n", e.what());
    return 1;
  }
  // A seed the check refuses would start the fuzzer far from the deep paths.
  if (auto checked = anvil::talkback::check_model_file(dir / "smallest"); !checked) {
    std::fprintf(stderr, "model_seed: the smallest model is refused: %s\n", checked.error().c_str());
    return 1;
  }
  return 0;
}
