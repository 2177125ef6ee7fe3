#include "support/speech_model.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace anvil::test_support {

namespace {

// xorshift32: the same weights on every run and machine.
class Noise {
public:
  float next(float scale) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return scale * (static_cast<float>(state_ % 20001) / 10000.0f - 1.0f);
  }

private:
  uint32_t state_ = 0x2545F491u;
};

// IEEE half precision of a small finite float (round toward zero is enough here).
uint16_t to_half(float f) {
  if (std::isnan(f))
    return 0x7E00u;
  if (std::isinf(f))
    return f > 0 ? 0x7C00u : 0xFC00u;
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
  const uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent <= 0)
    return static_cast<uint16_t>(sign);
  if (exponent >= 31)
    return static_cast<uint16_t>(sign | 0x7BFFu);
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13));
}

class Writer {
public:
  explicit Writer(const std::filesystem::path &path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_)
      throw std::runtime_error("cannot write " + path.string());
  }
  template <class T> void put(T value) { out_.write(reinterpret_cast<const char *>(&value), sizeof value); }
  void put_bytes(const std::string &s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  void finish() {
    out_.flush();
    if (!out_)
      throw std::runtime_error("write failed");
  }

private:
  std::ofstream out_;
};

} // namespace

void write_speech_model(const std::filesystem::path &path, const SpeechModelOptions &options) {
  using talkback::TensorType;
  const auto &hp = options.hparams;
  Writer w(path);
  Noise noise;

  w.put(talkback::ggml_file_magic);
  for (int32_t v : {hp.n_vocab, hp.n_audio_ctx, hp.n_audio_state, hp.n_audio_head, hp.n_audio_layer, hp.n_text_ctx,
                    hp.n_text_state, hp.n_text_head, hp.n_text_layer, hp.n_mels, hp.ftype})
    w.put(v);

  w.put<int32_t>(hp.n_mels);
  w.put<int32_t>(talkback::mel_fft_bins);
  for (int32_t i = 0; i < hp.n_mels * talkback::mel_fft_bins; ++i)
    w.put<float>(0.01f + noise.next(0.01f));

  // A thousand plain word tokens, with the blank at its usual place (whisper.cpp
  // looks it up by text); whisper.cpp names the rest itself.
  constexpr int32_t tokens = 1000;
  w.put<int32_t>(tokens);
  for (int32_t i = 0; i < tokens; ++i) {
    std::string token = i == 220 ? std::string(" ") : " w" + std::to_string(i);
    w.put<uint32_t>(static_cast<uint32_t>(token.size()));
    w.put_bytes(token);
  }

  // The decoder's last layer norm ignores its input (gain 0) and answers a fixed
  // vector; copies of it in the token embedding decide every step. The first token
  // may be a timestamp of at most 1 s: <|1.00|> wins. Then <|30.00|> wins, which ends
  // the window at once (end of audio). So decoding takes two steps instead of running
  // to the length limit on every temperature fallback, and finds no words.
  constexpr int64_t first_timestamp = 50363; // <|0.00|> in the English vocabulary
  const int64_t one_second = first_timestamp + 50, thirty_seconds = first_timestamp + 1500;
  std::vector<float> fixed_hidden(static_cast<std::size_t>(hp.n_text_state));
  for (auto &x : fixed_hidden)
    x = noise.next(1.0f);
  auto embedding_gain = [&](int64_t token) {
    return token == thirty_seconds ? 10.0f : token == one_second ? 5.0f : 0.0f;
  };
  auto value_of = [&](const talkback::TensorSpec &tensor, int64_t i) {
    if (tensor.name == "decoder.ln.weight")
      return 0.0f;
    if (tensor.name == "decoder.ln.bias")
      return fixed_hidden[static_cast<std::size_t>(i)];
    if (tensor.name == "decoder.token_embedding.weight" && embedding_gain(i / tensor.ne[0]) > 0)
      return embedding_gain(i / tensor.ne[0]) * fixed_hidden[static_cast<std::size_t>(i % tensor.ne[0])];
    // Layer-norm gains near one keep activations in range; everything else small.
    if (tensor.name.ends_with("ln.weight") || tensor.name.ends_with("ln_post.weight"))
      return 1.0f + noise.next(0.1f);
    return noise.next(0.2f);
  };

  if (!options.no_tensors) {
    for (const auto &tensor : talkback::expected_tensors(hp)) {
      if (options.omit_tensor && tensor.name == *options.omit_tensor)
        continue;
      w.put<int32_t>(3);
      w.put<int32_t>(static_cast<int32_t>(tensor.name.size()));
      w.put<int32_t>(static_cast<int32_t>(tensor.type));
      for (int64_t extent : tensor.ne)
        w.put<int32_t>(static_cast<int32_t>(extent));
      w.put_bytes(tensor.name);
      const int64_t elements = tensor.ne[0] * tensor.ne[1] * tensor.ne[2];
      for (int64_t i = 0; i < elements; ++i) {
        const float value = options.every_weight ? *options.every_weight : value_of(tensor, i);
        if (tensor.type == TensorType::F16)
          w.put<uint16_t>(to_half(value));
        else if (tensor.type == TensorType::F32)
          w.put<float>(value);
        else
          throw std::runtime_error("the test model writes f16 and f32 tensors only");
      }
    }
  }
  w.finish();
}

} // namespace anvil::test_support
