// `bastion-anvil decode-cw` as a whole process over recordings made here: legal files
// the reader once mishandled (a FLAC of unknown length, rates of a few hertz), damaged
// ones (cut in half, a header that lies, random byte changes) and hostile ones (huge
// rates and channel counts, NaN and infinity, a FIFO). Each run has a 1 GB address
// space and must end well within its time limit with its text (exit 0) or its exact
// error (exit 1).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../hostile/child.h"
#include "support/morse_signal.h"
#include "support/scratch.h"
#include "support/wav_file.h"

namespace {

namespace fs = std::filesystem;
using anvil::test::ChildOutcome;
using anvil::test::ScratchDir;

constexpr const char *kText = "CQ TEST";
constexpr const char *kUsage = "usage: bastion-anvil decode-cw FILE [--tone HZ] | --iq FILE --rate HZ [--offset HZ]\n";

std::vector<float> morse(float rate = 8000) {
  anvil::testing::MorseSignal s;
  s.sample_rate = rate;
  s.tail_s = 0.05f; // the reader adds its own trailing silence
  return anvil::testing::morse_audio(kText, s);
}

std::string read_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path &path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void put_le(std::string &out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16-bit PCM WAV written by hand, so that its header can say anything libsndfile
// would refuse to write: a rate of 2^31 - 1 Hz, 1024 channels.
void write_raw_wav(const fs::path &path, std::uint32_t rate, std::uint16_t channels, std::size_t data_bytes) {
  std::string wav = "RIFF";
  put_le(wav, 36 + data_bytes, 4);
  wav += "WAVEfmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2); // PCM
  put_le(wav, channels, 2);
  put_le(wav, rate, 4);
  put_le(wav, std::uint64_t{rate} * channels * 2 & 0xffffffff, 4);
  put_le(wav, channels * 2u, 2);
  put_le(wav, 16, 2);
  wav += "data";
  put_le(wav, data_bytes, 4);
  wav.append(data_bytes, '\0');
  write_bytes(path, wav);
}

void run_shell(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// The clean recording every damaged one starts from, in the format asked.
fs::path clean(const ScratchDir &dir, const std::string &ext) {
  auto wav = dir / "clean.wav";
  if (!fs::exists(wav))
    anvil::testing::write_wav(wav, morse(), 8000);
  if (ext == "wav")
    return wav;
  auto out = dir / ("clean." + ext);
  if (!fs::exists(out))
    run_shell(fmt::format("sox '{}' '{}'", wav.string(), out.string()));
  return out;
}

void cut_in_half(const fs::path &from, const fs::path &to) {
  auto bytes = read_bytes(from);
  write_bytes(to, bytes.substr(0, bytes.size() / 2));
}

// A float WAV of the clean Morse whose first sample is value.
void float_wav_starting_with(const fs::path &path, float value) {
  auto samples = morse();
  samples[0] = value;
  anvil::testing::write_wav(path, samples, 8000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

ChildOutcome decode(const std::vector<std::string> &args) {
  // prlimit sets the address-space limit on the runner it starts.
#ifdef ANVIL_NO_ADDRESS_LIMIT
  std::vector<std::string> argv{ANVIL_BINARY};
#else
  std::vector<std::string> argv{"/usr/bin/prlimit", "--as=1073741824", "--", ANVIL_BINARY};
#endif
  argv.insert(argv.end(), args.begin(), args.end());
  return anvil::test::run_program(argv, std::chrono::seconds(30));
}

struct FileCase {
  const char *name;
  std::function<void(const ScratchDir &, const fs::path &)> make;
  std::string out;   // stdout
  std::string error; // stderr; "{}" stands for the file's path
  int status;
};

std::string rate_error(std::uint64_t rate) {
  return fmt::format("Could not read recording {{}}: a sample rate of {} Hz is above the limit of 384000 Hz\n", rate);
}

const FileCase kFileCases[] = {
    {"clean_wav", [](auto &d, auto &p) { fs::copy_file(clean(d, "wav"), p); }, "CQ TEST\n", "", 0},
    {"clean_flac", [](auto &d, auto &p) { fs::copy_file(clean(d, "flac"), p); }, "CQ TEST\n", "", 0},
    // A streaming encoder cannot seek back to write the length: the header says 0.
    {"flac_of_unknown_length_from_a_pipe",
     [](auto &d, auto &p) {
       run_shell(fmt::format("sox '{}' -t flac - | cat > '{}'", clean(d, "wav").string(), p.string()));
     },
     "CQ TEST\n", "", 0},
    {"flac_declaring_more_frames_than_it_holds",
     [](auto &d, auto &p) {
       // STREAMINFO's 36-bit total sample count starts in the low nibble of byte 21.
       auto bytes = read_bytes(clean(d, "flac"));
       ASSERT_EQ(bytes.substr(0, 4), "fLaC");
       bytes[21] = static_cast<char>(bytes[21] | 0x0f);
       write_bytes(p, bytes);
     },
     "CQ TEST\n", "", 0},
    // A cut WAV simply ends; libsndfile reports a cut FLAC or Ogg as an error, passed on.
    {"flac_cut_in_half", [](auto &d, auto &p) { cut_in_half(clean(d, "flac"), p); }, "",
     "Could not read recording {}: Error : flac decoder lost sync.\n", 1},
    {"ogg_cut_in_half", [](auto &d, auto &p) { cut_in_half(clean(d, "ogg"), p); }, "",
     "Could not read recording {}: Supported file format but file is malformed.\n", 1},
    {"wav_cut_in_half", [](auto &d, auto &p) { cut_in_half(clean(d, "wav"), p); }, "CQ\n", "", 0},
    // Rates far below a block of 64 samples per 10 ms.
    {"rate_1_hz", [](auto &, auto &p) { write_raw_wav(p, 1, 1, 2 * 200); }, "\n", "", 0},
    {"rate_2_hz", [](auto &, auto &p) { write_raw_wav(p, 2, 1, 2 * 200); }, "\n", "", 0},
    {"rate_15_hz", [](auto &, auto &p) { write_raw_wav(p, 15, 1, 2 * 200); }, "\n", "", 0},
    {"rate_1_hz_longer_than_24_hours", [](auto &, auto &p) { write_raw_wav(p, 1, 1, 2 * (24 * 3600 + 1)); }, "",
     "Could not read recording {}: longer than the limit of 24 hours\n", 1},
    {"rate_100_mhz", [](auto &, auto &p) { write_raw_wav(p, 100'000'000, 1, 16384); }, "", rate_error(100'000'000), 1},
    {"rate_1_ghz", [](auto &, auto &p) { write_raw_wav(p, 1'000'000'000, 1, 16384); }, "", rate_error(1'000'000'000),
     1},
    {"rate_2_pow_31_minus_1", [](auto &, auto &p) { write_raw_wav(p, 2147483647, 1, 16384); }, "",
     rate_error(2147483647), 1},
    {"channels_1024", [](auto &, auto &p) { write_raw_wav(p, 8000, 1024, 20480); }, "",
     "Could not read recording {}: 1024 channels are above the limit of 32\n", 1},
    {"channels_1024_at_1_mhz", [](auto &, auto &p) { write_raw_wav(p, 1'000'000, 1024, 20480); }, "",
     rate_error(1'000'000), 1},
    {"channels_32", [](auto &, auto &p) { write_raw_wav(p, 8000, 32, 20480); }, "\n", "", 0},
    {"nan_first", [](auto &, auto &p) { float_wav_starting_with(p, std::numeric_limits<float>::quiet_NaN()); },
     "CQ TEST\n", "", 0},
    {"infinity_first", [](auto &, auto &p) { float_wav_starting_with(p, std::numeric_limits<float>::infinity()); },
     "CQ TEST\n", "", 0},
    {"minus_infinity_first",
     [](auto &, auto &p) { float_wav_starting_with(p, -std::numeric_limits<float>::infinity()); }, "CQ TEST\n", "", 0},
    {"largest_float_first", [](auto &, auto &p) { float_wav_starting_with(p, std::numeric_limits<float>::max()); },
     "CQ TEST\n", "", 0},
    {"fifo_without_a_writer", [](auto &, auto &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "",
     "Could not read recording {}: not a regular file\n", 1},
    {"directory", [](auto &, auto &p) { fs::create_directory(p); }, "",
     "Could not read recording {}: not a regular file\n", 1},
    {"missing", [](auto &, auto &) {}, "", "Could not read recording {}: No such file or directory\n", 1},
    {"empty", [](auto &, auto &p) { write_bytes(p, ""); }, "", "Could not read recording {}: Format not recognised.\n",
     1},
};

class DecodeCwFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(DecodeCwFile, EndsWithItsTextOrItsError) {
  const auto &c = GetParam();
  ScratchDir dir("anvil-decode-cw");
  const auto path = dir / c.name;
  c.make(dir, path);
  if (::testing::Test::HasFatalFailure())
    return;
  auto r = decode({"decode-cw", path.string()});
  ASSERT_FALSE(r.timed_out) << "still running after 30 s";
  ASSERT_TRUE(r.exited) << "ended by signal " << r.status << "; stderr: " << r.errors;
  EXPECT_EQ(r.text, c.out);
  EXPECT_EQ(r.errors, fmt::format(fmt::runtime(c.error), path.string()));
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Table, DecodeCwFile, ::testing::ValuesIn(kFileCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Random byte changes to valid files: whatever the damage, the run ends by itself with
// exit 0 or 1 (never a signal, never a hang).
TEST(DecodeCwDamaged, RandomByteChangesEndWithTextOrError) {
  ScratchDir dir("anvil-decode-cw");
  std::mt19937 rng(29);
  for (const char *ext : {"wav", "flac", "ogg"}) {
    const auto bytes = read_bytes(clean(dir, ext));
    ASSERT_GT(bytes.size(), 100u);
    for (int round = 0; round < 25; ++round) {
      auto damaged = bytes;
      const int changes = 1 + static_cast<int>(rng() % 8);
      for (int i = 0; i < changes; ++i) {
        // Mostly the header and the first frames, where a change moves the most.
        const std::size_t span = rng() % 2 ? std::min<std::size_t>(damaged.size(), 256) : damaged.size();
        damaged[rng() % span] = static_cast<char>(rng());
      }
      const auto path = dir / fmt::format("damaged-{}-{}.{}", ext, round, ext);
      write_bytes(path, damaged);
      auto r = decode({"decode-cw", path.string()});
      ASSERT_FALSE(r.timed_out) << path << " still running after 30 s";
      ASSERT_TRUE(r.exited) << path << " ended by signal " << r.status << "; stderr: " << r.errors;
      EXPECT_TRUE(r.status == 0 || r.status == 1) << path << " exited " << r.status;
      EXPECT_EQ(r.status == 0, r.errors.empty()) << path << ": " << r.errors;
      fs::remove(path);
    }
  }
}

struct ArgsCase {
  const char *name;
  std::vector<std::string> args;
  std::string error;
};

class CommandLine : public ::testing::TestWithParam<ArgsCase> {};

// An RTL-SDR capture (unsigned 8-bit I/Q pairs) of Morse keyed on a carrier offset_hz
// from the centre, with a little noise.
std::string iq_capture(std::uint32_t rate, double offset_hz) {
  anvil::testing::MorseSignal s;
  s.sample_rate = static_cast<float>(rate);
  s.tail_s = 0.05f;
  const auto env = anvil::testing::morse_envelope(kText, s);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 5);
  std::string iq;
  for (std::size_t p = 0; p < env.size(); ++p) {
    const double ph = 2 * std::numbers::pi * offset_hz * static_cast<double>(p) / rate;
    for (double part : {std::cos(ph), std::sin(ph)})
      iq.push_back(static_cast<char>(std::clamp(std::lround(127.5 + 90 * env[p] * part + noise(rng)), 0L, 255L)));
  }
  return iq;
}

// Every error of the command line exits 1, as every other error does.
TEST_P(CommandLine, ErrorsExit1) {
  const auto &c = GetParam();
  ScratchDir dir("anvil-decode-cw");
  auto wav = clean(dir, "wav");
  write_bytes(dir / "take.cu8", iq_capture(250'000, 700));
  write_bytes(dir / "odd.cu8", "abc");
  std::vector<std::string> args;
  for (const auto &a : c.args)
    args.push_back(a == "FILE"            ? wav.string()
                   : a == "IQ"            ? (dir / "take.cu8").string()
                   : a.starts_with("{}/") ? (dir / a.substr(3)).string()
                                          : a);
  auto r = decode(args);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.errors, fmt::format(fmt::runtime(c.error), dir.path().string()));
  EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        ArgsCase{"decode_without_a_file", {"decode-cw"}, kUsage},
        ArgsCase{"decode_two_files", {"decode-cw", "FILE", "FILE"}, kUsage},
        ArgsCase{"decode_unknown_option", {"decode-cw", "FILE", "--fast"}, kUsage},
        ArgsCase{"tone_not_a_number",
                 {"decode-cw", "FILE", "--tone", "loud"},
                 "bastion-anvil: --tone takes a number of hertz, not \"loud\"\n"},
        ArgsCase{"tone_too_low", {"decode-cw", "FILE", "--tone", "99"}, "CW tone must be between 100 and 3000 Hz\n"},
        ArgsCase{"tone_too_high", {"decode-cw", "FILE", "--tone", "3001"}, "CW tone must be between 100 and 3000 Hz\n"},
        ArgsCase{"tone_nan", {"decode-cw", "FILE", "--tone", "nan"}, "CW tone must be between 100 and 3000 Hz\n"},
        ArgsCase{"iq_without_a_rate", {"decode-cw", "--iq", "IQ"}, kUsage},
        ArgsCase{"iq_and_an_audio_file", {"decode-cw", "FILE", "--iq", "IQ", "--rate", "250000"}, kUsage},
        ArgsCase{"iq_with_a_tone", {"decode-cw", "--iq", "IQ", "--rate", "250000", "--tone", "700"}, kUsage},
        ArgsCase{"rate_without_iq", {"decode-cw", "FILE", "--rate", "250000"}, kUsage},
        ArgsCase{"iq_rate_not_whole",
                 {"decode-cw", "--iq", "IQ", "--rate", "2.4e5"},
                 "I/Q sample rate must be a whole number of hertz from 80000 to 3200000\n"},
        ArgsCase{"iq_rate_too_high",
                 {"decode-cw", "--iq", "IQ", "--rate", "3200001"},
                 "I/Q sample rate must be a whole number of hertz from 80000 to 3200000\n"},
        ArgsCase{"iq_offset_too_small",
                 {"decode-cw", "--iq", "IQ", "--rate", "250000", "--offset", "-50"},
                 "CW offset must be between 100 and 3000 Hz either side of the centre\n"},
        ArgsCase{"iq_file_missing",
                 {"decode-cw", "--iq", "/nonexistent/anvil/take.cu8", "--rate", "250000"},
                 "Could not read I/Q recording /nonexistent/anvil/take.cu8: No such file or directory\n"},
        ArgsCase{"iq_file_of_odd_length",
                 {"decode-cw", "--iq", "{}/odd.cu8", "--rate", "250000"},
                 "Could not read I/Q recording {}/odd.cu8: an odd number of bytes (3): I/Q pairs are two bytes\n"},
        ArgsCase{"invoke_without_a_name", {"invoke"}, "usage: bastion-anvil invoke NAME [JSON-ARGS]\n"},
        ArgsCase{"invoke_with_too_many_arguments",
                 {"invoke", "default_blocked_ports", "{}", "{}"},
                 "usage: bastion-anvil invoke NAME [JSON-ARGS]\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CommandLine, ToneOptionStillDecodes) {
  ScratchDir dir("anvil-decode-cw");
  anvil::testing::MorseSignal s;
  s.sample_rate = 8000;
  s.tone = 600;
  s.tail_s = 0.05f;
  anvil::testing::write_wav(dir / "600.wav", anvil::testing::morse_audio(kText, s), 8000);
  auto r = decode({"decode-cw", (dir / "600.wav").string(), "--tone", "600"});
  EXPECT_EQ(r.text, "CQ TEST\n");
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.status, 0);
}

// A capture through the receiver's demodulator: the carrier above or below the centre.
TEST(CommandLine, IqCaptureDecodes) {
  ScratchDir dir("anvil-decode-cw");
  write_bytes(dir / "above.cu8", iq_capture(250'000, 700));
  write_bytes(dir / "below.cu8", iq_capture(240'000, -900));
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"decode-cw", "--iq", (dir / "above.cu8").string(), "--rate", "250000"},
           {"decode-cw", "--offset", "-900", "--rate", "240000", "--iq", (dir / "below.cu8").string()}}) {
    auto r = decode(args);
    EXPECT_EQ(r.text, "CQ TEST\n") << args[2];
    EXPECT_EQ(r.errors, "");
    EXPECT_EQ(r.status, 0);
  }
}

} // namespace
