// The whole transcription path on the real whisper.cpp, with a small model the tests
// write themselves, and the model file checks that keep damaged files away from it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "support/speech_model.h"
#include "talkback/model_file.h"
#include "talkback/resample.h"
#include "talkback/speech.h"

namespace anvil::talkback {
namespace {

namespace fs = std::filesystem;
using test_support::SpeechModelOptions;

// Every DamagedModel row expects exactly this text from transcribe, whatever check_model_file
// reported, so a row's own detail can only be seen through check_model_file.
const std::string load_failed = "Failed to load speech model: Failed to create a new whisper context.";

// Makes a new, uniquely named directory under the system temp directory and deletes it, with
// everything inside, when the object is destroyed.
class TempDir {
public:
  TempDir() {
    // mkdtemp overwrites the trailing XXXXXX inside the buffer it is given, so after the call
    // pattern holds the real directory name.
    std::string pattern = (fs::temp_directory_path() / "talkback-test-XXXXXX").string();
    // mkdtemp returns null on failure; throwing stops any test from writing into a directory that
    // was never made.
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports failures in ec instead of throwing, so a failed removal
    // cannot throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }

private:
  fs::path path_;
};

// Returns a sine wave with amplitude 0.3 at speech_sample_rate, with seconds × rate samples and
// the fraction cut off; at a rate r, 0.05 s gives floor(0.05·r) samples.
std::vector<float> tone(double seconds, double hz = 440.0) {
  std::vector<float> v(static_cast<std::size_t>(seconds * speech_sample_rate));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / speech_sample_rate));
  return v;
}

// True for the empty string, or when neither the first nor the last character is whitespace;
// spaces inside the text are allowed.
bool is_trimmed(const std::string &s) {
  return s.empty() ||
         (!std::isspace(static_cast<unsigned char>(s.front())) && !std::isspace(static_cast<unsigned char>(s.back())));
}

// One generated model for the whole suite: writing it takes a moment.
class Speech : public ::testing::Test {
protected:
  // Runs once before the first test of the suite. The directory and model are static, so every
  // Speech and DamagedModel test shares one model file.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    model_ = dir_->path() / "ggml-tiny.en.bin";
    test_support::write_speech_model(model_);
  }
  // Deleting the TempDir also removes every damaged file that DamagedModel tests wrote into the
  // same directory.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir *dir_;
  static fs::path model_;
};
TempDir *Speech::dir_ = nullptr;
fs::path Speech::model_;

// A file that passes the check compares equal to a default-constructed Status.
TEST_F(Speech, GeneratedModelPassesTheFileCheck) { EXPECT_EQ(check_model_file(model_), Status{}); }

TEST_F(Speech, GeneratedModelLoadsRunsAndAnswersTrimmedText) {
  // This transcribe overload takes a path and samples and does the load itself. Only success and
  // trimmed text are checked, not which words come back.
  auto text = transcribe(model_, tone(2.0));
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(is_trimmed(*text)) << '"' << *text << '"';
}

TEST_F(Speech, OneLoadedModelTranscribesAgainWithAFreshState) {
  // One load is used for three calls. Lengths of 0.5 s, 3 s and 0.05 s must each succeed after the
  // calls before them.
  auto model = SpeechModel::load(model_);
  ASSERT_TRUE(model) << model.error();
  for (double seconds : {0.5, 3.0, 0.05}) {
    auto text = model->transcribe(tone(seconds, 300.0));
    ASSERT_TRUE(text) << seconds << " s: " << text.error();
  }
}

TEST_F(Speech, EmptyInputIsRefusedBeforeTheLibrary) {
  // {} is an empty sample vector, refused with the message below.
  auto text = transcribe(model_, {});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Transcription failed: Input sample buffer was empty.");
}

TEST_F(Speech, RecordingTooShortForOneSampleAfterResamplingIsEmptyInput) {
  const std::vector<float> one_sample_at_48k{0.4f};
  // A single sample at 48000 Hz, mono, resamples to no samples at the speech rate, so transcribe
  // gets the same empty-input error as an empty vector.
  auto text = transcribe(model_, downmix_and_resample(one_sample_at_48k, 1, 48000));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Transcription failed: Input sample buffer was empty.");
}

// --- damaged and unusual model files -------------------------------------------

struct FileRow {
  // Used as the parameter's printed name and as the stem of the file the row writes.
  std::string name;
  // Writes the file under test from the good model's bytes (or from scratch).
  std::function<void(const fs::path &good, const fs::path &out)> make;
  std::string detail; // part of check_model_file's description
};

// gtest calls PrintTo to show a parameter; printing only the name avoids trying to print the
// std::function.
void PrintTo(const FileRow &row, std::ostream *os) { *os << row.name; }

// Reads the whole file as raw bytes; if the file cannot be opened the stream fails and the result
// is empty.
std::string read_all(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_all(const fs::path &p, const std::string &bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// Returns a maker that writes the good model's first length bytes; substr clamps a length past the
// end to the whole file.
auto truncated_to(std::size_t length) {
  return [length](const fs::path &good, const fs::path &out) { write_all(out, read_all(good).substr(0, length)); };
}
// Returns a maker that writes a fresh model from default options after change has altered them.
auto written_with(std::function<void(SpeechModelOptions &)> change) {
  return [change](const fs::path &, const fs::path &out) {
    SpeechModelOptions options;
    change(options);
    test_support::write_speech_model(out, options);
  };
}

class DamagedModel : public Speech, public ::testing::WithParamInterface<FileRow> {};

TEST_P(DamagedModel, IsRefusedBeforeTheLibraryWithTheLoadText) {
  const FileRow &row = GetParam();
  const fs::path file = dir_->path() / (row.name + ".bin");
  // The missing_file row's maker writes nothing, so file does not exist when it is checked.
  row.make(model_, file);
  auto checked = check_model_file(file);
  ASSERT_FALSE(checked);
  // detail only needs to appear somewhere in the message, not match it whole.
  EXPECT_NE(checked.error().find(row.detail), std::string::npos) << checked.error();
  auto text = transcribe(file, tone(1.0));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), load_failed);
}

// header_bytes is 48 and filters_end is 48 + 8 + 64320 = 64376, so the cut rows stop at 48, 1048
// and 64476 bytes, each inside the section their detail names.
const std::size_t header_bytes = 4 + 11 * 4;
const std::size_t filters_end = header_bytes + 8 + 80 * 201 * 4;

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedModel,
    testing::Values(
        FileRow{"missing_file", [](const fs::path &, const fs::path &) {}, "No such file"},
        FileRow{"empty_file", truncated_to(0), "file ends inside the header"},
        FileRow{"cut_inside_header", truncated_to(10), "file ends inside the header"},
        // whisper.cpp would load this as an "empty test model" and abort later.
        FileRow{"header_only", truncated_to(header_bytes), "file ends inside the mel filters"},
        FileRow{"cut_inside_filters", truncated_to(header_bytes + 1000), "file ends inside the mel filters"},
        FileRow{"cut_inside_vocabulary", truncated_to(filters_end + 100), "file ends inside the vocabulary"},
        FileRow{"cut_inside_tensor_data", truncated_to(2'000'000), "file ends inside tensor data"},
        FileRow{"one_byte_short",
                [](const fs::path &good, const fs::path &out) {
                  auto bytes = read_all(good);
                  // Dropping the last byte leaves the final tensor's data one byte short.
                  bytes.pop_back();
                  write_all(out, bytes);
                },
                "file ends inside tensor data"},
        FileRow{"one_byte_extra",
                [](const fs::path &good, const fs::path &out) { write_all(out, read_all(good) + "x"); },
                "file ends inside a tensor header"},
        FileRow{"bad_magic",
                [](const fs::path &good, const fs::path &out) {
                  auto bytes = read_all(good);
                  // Changing the first byte makes the check report the file as not a ggml model.
                  bytes[0] = 'X';
                  write_all(out, bytes);
                },
                "not a ggml model file"},
        FileRow{"no_tensors", written_with([](auto &o) { o.no_tensors = true; }), "tensors missing"},
        FileRow{"one_tensor_missing", written_with([](auto &o) { o.omit_tensor = "decoder.blocks.2.mlp.0.bias"; }),
                "1 of 167 tensors missing, first decoder.blocks.2.mlp.0.bias"},
        // whisper.cpp aborts while decoding with all-f32 weights.
        FileRow{"all_f32_weights", written_with([](auto &o) { o.hparams.ftype = 0; }), "storage type 0"},
        FileRow{"heads_do_not_divide_width", written_with([](auto &o) { o.hparams.n_text_head = 3; }),
                "3 attention heads do not divide width 32"},
        FileRow{"encoder_and_decoder_widths_differ", written_with([](auto &o) { o.hparams.n_text_state = 64; }),
                "model width 32/64"},
        FileRow{"vocabulary_too_small_for_the_special_tokens", written_with([](auto &o) { o.hparams.n_vocab = 1000; }),
                "vocabulary size 1000"},
        FileRow{"not_thirty_second_windows", written_with([](auto &o) { o.hparams.n_audio_ctx = 750; }),
                "audio context 750"}));

// --- whisper.cpp's answers ------------------------------------------------------

TEST(WhisperErrorText, NamesEachFailureTheLibraryReports) {
  // Pairs a return code with the exact text whisper_error_text gives for it.
  struct Row {
    int code;
    std::string text;
  };
  // Codes -2, -6, -8 and -9 have their own messages, with -8 and -9 sharing one. Every other code,
  // including a positive one, gets the generic text with the code appended.
  for (const Row &row : std::vector<Row>{
           {-2, "Failed to calculate the spectrogram for some reason."},
           {-6, "Failed to run the encoder."},
           {-8, "Failed to run the decoder."},
           {-9, "Failed to run the decoder."},
           {-7, "Generic whisper error. Varies depending on the function. Error code: -7"},
           {-3, "Generic whisper error. Varies depending on the function. Error code: -3"},
           {-1, "Generic whisper error. Varies depending on the function. Error code: -1"},
           {7, "Generic whisper error. Varies depending on the function. Error code: 7"},
       })
    EXPECT_EQ(whisper_error_text(row.code), row.text) << row.code;
}

// --- a real model, when one is at hand -------------------------------------------

// Reads speech spoken by espeak-ng as 16 kHz mono floats (sox converts).
std::vector<float> spoken(const std::string &words, const fs::path &dir) {
  // Written inside the caller's directory and overwritten on each call.
  const auto raw = dir / "speech.f32";
  // espeak-ng writes WAV to stdout, and sox reads it from stdin and writes raw 32-bit floats, one
  // channel, at 16000 Hz.
  const std::string cmd =
      "espeak-ng --stdout '" + words + "' | sox -q -t wav - -t f32 -c 1 -r 16000 '" + raw.string() + "'";
  // A nonzero shell status gives an empty result, which the caller asserts against.
  if (std::system(cmd.c_str()) != 0)
    return {};
  const auto bytes = read_all(raw);
  // The division drops any trailing bytes that do not make up a whole float; memcpy copies the
  // bytes as they are, in host byte order.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Keeps letters and digits lowercased, drops punctuation, and keeps one space between words. For
// example "Channel two, pause." goes to "channel two pause": the comma and the full stop are
// dropped and each space follows a kept character.
std::string words_only(const std::string &text) {
  std::string out;
  for (char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    else if (ch == ' ' && !out.empty() && out.back() != ' ')
      out += ' ';
  }
  // A space can still be left at the end when the text ends with a space followed only by
  // punctuation.
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

TEST(RealSpeechModel, HearsAChannelCommand) {
  const char *path = std::getenv("ANVIL_SPEECH_MODEL");
  // An unset or empty variable skips the test instead of failing it.
  if (!path || !*path)
    GTEST_SKIP() << "set ANVIL_SPEECH_MODEL to a ggml-tiny.en.bin to run this test";
  // command -v fails if either tool is not on PATH.
  if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0)
    GTEST_SKIP() << "espeak-ng and sox are needed to speak the test phrase";
  TempDir dir;
  auto samples = spoken("channel two, pause", dir.path());
  ASSERT_FALSE(samples.empty());
  auto text = transcribe(path, samples);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(words_only(*text), "channel two pause") << *text;
}

} // namespace
} // namespace anvil::talkback
