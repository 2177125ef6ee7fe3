/*
 * Checks that a ggml whisper model file is well formed without loading it. check_model_file reads
 * the magic and eleven int32 hyperparameters, validates them with check_hparams, checks the counts
 * of the mel filter bank and the vocabulary and skips over both, then compares each tensor header
 * with the list that expected_tensors derives from the hyperparameters. Reader tracks the byte
 * position against the file size, so any read or skip past the end fails with a message naming the
 * section. Each expected tensor must appear exactly once with its shape and type, and any bytes
 * after the last tensor are read as another tensor header.
 */
#include "talkback/model_file.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace anvil::talkback {

// Values are read straight into integers, so the host byte order must match the file's
// little-endian layout.
static_assert(std::endian::native == std::endian::little, "model files are read in place as little-endian");

namespace {

// block_bytes bytes hold block_elements values; for example, Q4_0 packs 32 values into 18 bytes.
struct TypeInfo {
  std::size_t block_bytes;
  int64_t block_elements;
};

std::optional<TypeInfo> type_info(int32_t code) {
  switch (static_cast<TensorType>(code)) {
  case TensorType::F32:
    return TypeInfo{4, 1};
  case TensorType::F16:
    return TypeInfo{2, 1};
  case TensorType::Q4_0:
    return TypeInfo{18, 32};
  case TensorType::Q4_1:
    return TypeInfo{20, 32};
  case TensorType::Q5_0:
    return TypeInfo{22, 32};
  case TensorType::Q5_1:
    return TypeInfo{24, 32};
  case TensorType::Q8_0:
    return TypeInfo{34, 32};
  }
  // Reached for codes outside the enumeration, so an unknown type code gives no info.
  return std::nullopt;
}

// The file-wide storage type (ggml's "ftype") to the type of the big matrices. All-f32
// (0) is refused: whisper.cpp aborts while decoding with such a model.
std::optional<TensorType> weight_type(int32_t ftype) {
  // Codes 0, 4, 5, 6 and anything above 9 give nullopt, so check_hparams refuses them.
  switch (ftype) {
  case 1:
    return TensorType::F16;
  case 2:
    return TensorType::Q4_0;
  case 3:
    return TensorType::Q4_1;
  case 7:
    return TensorType::Q8_0;
  case 8:
    return TensorType::Q5_0;
  case 9:
    return TensorType::Q5_1;
  default:
    return std::nullopt;
  }
}

class Reader {
public:
  Reader(std::ifstream &in, uint64_t size) : in_(in), size_(size) {}

  // pos_ never exceeds size_, because every member checks left() before it advances pos_.
  uint64_t left() const { return size_ - pos_; }

  template <class T> Expected<T> read(const char *what) {
    T value{};
    // The remaining size is checked before the stream is read, so a truncated file fails here just
    // as a failed read does.
    if (left() < sizeof value || !in_.read(reinterpret_cast<char *>(&value), sizeof value))
      return fail(fmt::format("file ends inside {}", what));
    pos_ += sizeof value;
    return value;
  }

  Expected<std::string> read_bytes(uint64_t n, const char *what) {
    if (left() < n)
      return fail(fmt::format("file ends inside {}", what));
    // The buffer is allocated only after the size check, so a bogus length cannot allocate more
    // than the file holds.
    std::string bytes(n, '\0');
    if (n > 0 && !in_.read(bytes.data(), static_cast<std::streamsize>(n)))
      return fail(fmt::format("file ends inside {}", what));
    pos_ += n;
    return bytes;
  }

  Status skip(uint64_t n, const char *what) {
    if (left() < n)
      return fail(fmt::format("file ends inside {}", what));
    // seekg can move past the end of an ifstream without failing, so the left() check above is
    // what detects truncation.
    if (!in_.seekg(static_cast<std::streamoff>(n), std::ios::cur))
      return fail(fmt::format("could not read {}", what));
    pos_ += n;
    return {};
  }

private:
  std::ifstream &in_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

} // namespace

std::size_t tensor_bytes(TensorType type, int64_t elements) {
  auto info = type_info(static_cast<int32_t>(type));
  // Example: Q8_0 with 4096 elements gives 128 blocks of 34 bytes, or 4352 bytes; an unknown type
  // gives 0.
  return info ? static_cast<std::size_t>(elements / info->block_elements) * info->block_bytes : 0;
}

Expected<TensorType> check_hparams(const ModelHparams &hp) {
  // Limits well beyond every published whisper model; they keep sizes within int32.
  if (hp.n_vocab < english_vocab_size || hp.n_vocab > 100000)
    return fail(fmt::format("vocabulary size {} is out of range", hp.n_vocab));
  if (hp.n_audio_ctx != audio_positions)
    return fail(fmt::format("audio context {} is not {}", hp.n_audio_ctx, audio_positions));
  if (!in_range(hp.n_text_ctx, 8, 4096))
    return fail(fmt::format("text context {} is out of range", hp.n_text_ctx));
  // The text width must equal the audio width because expected_tensors uses one width s for both.
  if (!in_range(hp.n_audio_state, 1, 4096) || hp.n_text_state != hp.n_audio_state)
    return fail(fmt::format("model width {}/{} is invalid", hp.n_audio_state, hp.n_text_state));
  for (int32_t heads : {hp.n_audio_head, hp.n_text_head})
    if (heads < 1 || hp.n_audio_state % heads != 0)
      return fail(fmt::format("{} attention heads do not divide width {}", heads, hp.n_audio_state));
  for (int32_t layers : {hp.n_audio_layer, hp.n_text_layer})
    if (!in_range(layers, 1, 64))
      return fail(fmt::format("layer count {} is out of range", layers));
  if (hp.n_mels != 80 && hp.n_mels != 128)
    return fail(fmt::format("mel band count {} is not 80 or 128", hp.n_mels));
  // Only the last three digits select the weight type, so 2001 is read as 1, which is F16.
  auto wtype = weight_type(hp.ftype % 1000);
  if (hp.ftype < 0 || !wtype)
    return fail(fmt::format("storage type {} is not supported", hp.ftype));
  return *wtype;
}

std::vector<TensorSpec> expected_tensors(const ModelHparams &hp) {
  // check_model_file calls this only after check_hparams has accepted ftype, so the F16 fallback
  // is not reached there.
  const auto w = weight_type(hp.ftype % 1000).value_or(TensorType::F16);
  const auto conv = w == TensorType::F32 ? TensorType::F32 : TensorType::F16;
  const auto f32 = TensorType::F32;
  const int64_t s = hp.n_audio_state;
  // Example: 4 encoder and 4 decoder layers give 5 + 4×15 + 2 + 2 + 4×24 + 2 = 167 tensors.
  std::vector<TensorSpec> out;
  auto add = [&](std::string name, std::array<int64_t, 3> ne, TensorType type) {
    out.push_back({std::move(name), ne, type});
  };
  // Attention, layer norms and MLP of one block under `prefix`.
  auto block = [&](const std::string &prefix, const std::string &attn, const std::string &ln) {
    add(prefix + ln + ".weight", {s, 1, 1}, f32);
    add(prefix + ln + ".bias", {s, 1, 1}, f32);
    add(prefix + attn + ".query.weight", {s, s, 1}, w);
    add(prefix + attn + ".query.bias", {s, 1, 1}, f32);
    add(prefix + attn + ".key.weight", {s, s, 1}, w);
    add(prefix + attn + ".value.weight", {s, s, 1}, w);
    add(prefix + attn + ".value.bias", {s, 1, 1}, f32);
    add(prefix + attn + ".out.weight", {s, s, 1}, w);
    add(prefix + attn + ".out.bias", {s, 1, 1}, f32);
  };
  auto mlp = [&](const std::string &prefix) {
    add(prefix + "mlp_ln.weight", {s, 1, 1}, f32);
    add(prefix + "mlp_ln.bias", {s, 1, 1}, f32);
    // The MLP widens to four times the width and back; s = 512 gives 2048.
    add(prefix + "mlp.0.weight", {s, 4 * s, 1}, w);
    add(prefix + "mlp.0.bias", {4 * s, 1, 1}, f32);
    add(prefix + "mlp.2.weight", {4 * s, s, 1}, w);
    add(prefix + "mlp.2.bias", {s, 1, 1}, f32);
  };

  add("encoder.positional_embedding", {s, hp.n_audio_ctx, 1}, f32);
  add("encoder.conv1.weight", {3, hp.n_mels, s}, conv);
  add("encoder.conv1.bias", {1, s, 1}, f32);
  add("encoder.conv2.weight", {3, s, s}, conv);
  add("encoder.conv2.bias", {1, s, 1}, f32);
  for (int32_t i = 0; i < hp.n_audio_layer; ++i) {
    const auto prefix = fmt::format("encoder.blocks.{}.", i);
    block(prefix, "attn", "attn_ln");
    mlp(prefix);
  }
  add("encoder.ln_post.weight", {s, 1, 1}, f32);
  add("encoder.ln_post.bias", {s, 1, 1}, f32);

  add("decoder.positional_embedding", {s, hp.n_text_ctx, 1}, f32);
  add("decoder.token_embedding.weight", {s, hp.n_vocab, 1}, w);
  for (int32_t i = 0; i < hp.n_text_layer; ++i) {
    const auto prefix = fmt::format("decoder.blocks.{}.", i);
    block(prefix, "attn", "attn_ln");
    block(prefix, "cross_attn", "cross_attn_ln");
    mlp(prefix);
  }
  add("decoder.ln.weight", {s, 1, 1}, f32);
  add("decoder.ln.bias", {s, 1, 1}, f32);
  return out;
}

Status check_model_file(const std::filesystem::path &path) {
  std::error_code ec;
  // The size is taken first so Reader can bound every later read.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return fail(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail(fmt::format("cannot open {}", path.string()));
  Reader r(in, size);

  TRY(magic, r.read<uint32_t>("the header"));
  if (magic != ggml_file_magic)
    return fail("not a ggml model file");
  ModelHparams hp;
  // The fields are read in this order, so the list must keep the file header's layout.
  for (int32_t *field : {&hp.n_vocab, &hp.n_audio_ctx, &hp.n_audio_state, &hp.n_audio_head, &hp.n_audio_layer,
                         &hp.n_text_ctx, &hp.n_text_state, &hp.n_text_head, &hp.n_text_layer, &hp.n_mels, &hp.ftype}) {
    TRY(value, r.read<int32_t>("the header"));
    *field = value;
  }
  // Only the check matters here; the weight type comes back through expected_tensors.
  TRY(wtype, check_hparams(hp));
  (void)wtype;

  TRY(n_mel, r.read<int32_t>("the mel filters"));
  TRY(n_fft, r.read<int32_t>("the mel filters"));
  if (n_mel != hp.n_mels || n_fft != mel_fft_bins)
    return fail(fmt::format("mel filter bank {}×{} does not fit the model", n_mel, n_fft));
  // n_mel is 80 or 128 and n_fft equals mel_fft_bins by now, so the product cannot overflow.
  TRY_VOID(r.skip(static_cast<uint64_t>(n_mel) * n_fft * sizeof(float), "the mel filters"));

  TRY(n_tokens, r.read<int32_t>("the vocabulary"));
  // The file may list fewer tokens than n_vocab, but never more.
  if (n_tokens < 0 || n_tokens > hp.n_vocab)
    return fail(fmt::format("vocabulary of {} tokens does not fit the model", n_tokens));
  for (int32_t i = 0; i < n_tokens; ++i) {
    TRY(len, r.read<uint32_t>("the vocabulary"));
    if (len > 1024)
      return fail(fmt::format("token {} is {} bytes long", i, len));
    TRY_VOID(r.skip(len, "the vocabulary"));
  }

  // std::less<> lets find take the name read from the file; erasing each match turns a repeated
  // name into the "unexpected or repeated" error.
  std::map<std::string, TensorSpec, std::less<>> wanted;
  for (auto &expect : expected_tensors(hp))
    wanted.emplace(expect.name, expect);
  std::size_t found = 0;
  while (r.left() > 0) {
    TRY(n_dims, r.read<int32_t>("a tensor header"));
    TRY(name_len, r.read<int32_t>("a tensor header"));
    TRY(type, r.read<int32_t>("a tensor header"));
    if (!in_range(n_dims, 1, 3) || !in_range(name_len, 1, 256))
      return fail("malformed tensor header");
    // Unused extents stay 1, so a 2-D tensor compares as [a, b, 1] against the expected shape.
    std::array<int64_t, 3> ne{1, 1, 1};
    for (int32_t d = 0; d < n_dims; ++d) {
      TRY(extent, r.read<int32_t>("a tensor header"));
      ne[d] = extent;
    }
    TRY(name, r.read_bytes(static_cast<uint64_t>(name_len), "a tensor name"));
    auto it = wanted.find(name);
    if (it == wanted.end())
      return fail(fmt::format("unexpected or repeated tensor {}", name));
    const TensorSpec &expect = it->second;
    if (ne != expect.ne)
      return fail(fmt::format("tensor {} has shape [{}, {}, {}], expected [{}, {}, {}]", name, ne[0], ne[1], ne[2],
                              expect.ne[0], expect.ne[1], expect.ne[2]));
    if (type != static_cast<int32_t>(expect.type))
      return fail(fmt::format("tensor {} has type {}, expected {}", name, type, static_cast<int32_t>(expect.type)));
    const int64_t elements = ne[0] * ne[1] * ne[2];
    // The type already equals the expected type, which is always one type_info knows, so info is
    // engaged.
    auto info = type_info(type);
    // A first extent divisible by the block length means tensor_bytes loses no remainder.
    if (elements > std::numeric_limits<int32_t>::max() || ne[0] % info->block_elements != 0)
      return fail(fmt::format("tensor {} has an unusable size", name));
    TRY_VOID(r.skip(tensor_bytes(expect.type, elements), "tensor data"));
    wanted.erase(it);
    ++found;
  }
  // The first missing tensor reported is the first in name order, not in file order.
  if (!wanted.empty())
    return fail(
        fmt::format("{} of {} tensors missing, first {}", wanted.size(), wanted.size() + found, wanted.begin()->first));
  return {};
}

} // namespace anvil::talkback
