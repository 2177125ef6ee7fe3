// `decode-cw --iq`'s reader: 8-bit I/Q captures made here from generated Morse on a
// carrier, decoded through the receiver's demodulator; its errors; and the same bytes
// through the live receiver giving the same text.
#include <gtest/gtest.h>

#include <fstream>
#include <numbers>
#include <random>

#include "../audio/fake_host.h"
#include "../cw/event_log.h"
#include "sdr/commands.h"
#include "sdr/iq_file.h"
#include "support/morse_signal.h"
#include "support/scratch.h"
#include "synthetic_source.h"

namespace anvil::sdr {
namespace {

using namespace std::chrono_literals;

// The temporary stream is closed at the end of this statement, so the bytes are flushed to disk
// before any decode reads the file. An existing file of that name is replaced.
void write_bytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What rtl_sdr would write for a keyed carrier offset_hz from the centre, with
// Gaussian noise of noise byte steps on each of I and Q.
std::vector<uint8_t> capture(std::string_view text, uint32_t rate, double offset_hz, double noise, float wpm = 22) {
  ::anvil::testing::MorseSignal s;
  // The envelope is made at the I/Q rate, so it holds one keying value per I/Q pair written below.
  s.sample_rate = static_cast<float>(rate);
  s.wpm = wpm;
  s.tail_s = 0.2f;
  const auto env = ::anvil::testing::morse_envelope(text, s);
  std::vector<uint8_t> iq(env.size() * 2);
  // A fixed seed gives the same noise on every run, so a decode that passes once keeps passing.
  std::mt19937 rng(11);
  std::normal_distribution<double> gauss(0, noise);
  // Rounds to the nearest step and clamps to 0..255, so a peak saturates instead of wrapping. For
  // example, 127.5 + 90 + 40 = 257.5 becomes 255, not 1.
  auto byte = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
  for (std::size_t p = 0; p < env.size(); ++p) {
    const double ph = 2 * std::numbers::pi * offset_hz * static_cast<double>(p) / rate;
    // 90 byte steps with the key down keeps the clean carrier within 37.5..217.5, which leaves
    // room for the noise before clamping.
    const double a = 90.0 * env[p];
    // 127.5 is the middle of the unsigned byte range, so it stands for zero.
    iq[2 * p] = byte(127.5 + a * std::cos(ph) + gauss(rng));
    iq[2 * p + 1] = byte(127.5 + a * std::sin(ph) + gauss(rng));
  }
  return iq;
}

struct CaptureCase {
  const char *name;
  uint32_t rate;
  // Negative values put the carrier below the centre frequency.
  float offset; // where the carrier is, and what the reader is told
};

class IqCapture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(IqCapture, DecodesExactly) {
  const auto &c = GetParam();
  test::ScratchDir dir("anvil-iq");
  write_bytes(dir / "take.cu8", capture("CQ DE K1ABC TEST", c.rate, c.offset, 6));
  auto text = decode_iq_recording(dir / "take.cu8", c.rate, c.offset);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "CQ DE K1ABC TEST");
}

// Each case is named after its name field in the test output.
INSTANTIATE_TEST_SUITE_P(Table, IqCapture,
                         ::testing::Values(CaptureCase{"receiver_rate", 250'000, 700},
                                           CaptureCase{"carrier_below_the_centre", 250'000, -850},
                                           CaptureCase{"another_rate_and_offset", 240'000, 1200},
                                           CaptureCase{"megahertz_rate", 1'024'000, 600}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(IqCapture, ErrorsNameTheFileAndTheFault) {
  test::ScratchDir dir("anvil-iq");
  // The capture of "E" has an even byte count. Appending one byte makes the count odd, and the
  // expected message reports that size.
  auto bytes = capture("E", 250'000, 700, 1);
  bytes.push_back(128);
  write_bytes(dir / "odd.cu8", bytes);
  write_bytes(dir / "empty.cu8", {});
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  for (const auto &c :
       {Case{dir / "missing.cu8", "No such file or directory"},
        Case{dir / "odd.cu8", fmt::format("an odd number of bytes ({}): I/Q pairs are two bytes", bytes.size())},
        Case{dir.path(), "Is a directory"}}) {
    auto text = decode_iq_recording(c.path, 250'000, 700);
    ASSERT_FALSE(text) << c.path;
    // Every read failure has the same shape: the path, then the fault text.
    EXPECT_EQ(text.error(), fmt::format("Could not read I/Q recording {}: {}", c.path.string(), c.error));
  }
  // An empty file is a valid capture with zero pairs. It succeeds and decodes to empty text.
  auto empty = decode_iq_recording(dir / "empty.cu8", 250'000, 700);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "") << "an empty capture holds no Morse";
}

TEST(IqCapture, RateAndOffsetFromTheCommandLine) {
  // Every rejected rate gets this one message, whatever the reason.
  const std::string bad_rate = "I/Q sample rate must be a whole number of hertz from 80000 to 3200000";
  for (auto [text, want] :
       std::vector<std::pair<std::string, uint32_t>>{{"250000", 250'000}, {"80000", 80'000}, {"3200000", 3'200'000}}) {
    auto rate = parse_iq_rate(text);
    ASSERT_TRUE(rate) << text;
    EXPECT_EQ(*rate, want);
  }
  // Rejected inputs: empty, one past each bound, a fraction, a sign, a unit suffix, 2^32 (one past
  // the u32 range) and a leading space.
  for (const char *text : {"", "79999", "3200001", "250000.5", "-250000", "250k", "4294967296", " 250000"})
    EXPECT_EQ(parse_iq_rate(text) ? "accepted" : parse_iq_rate(text).error(), bad_rate) << text;

  const std::string bad_offset = "CW offset must be between 100 and 3000 Hz either side of the centre";
  for (auto [text, want] : std::vector<std::pair<std::string, float>>{
           {"700", 700}, {"-700", -700}, {"100", 100}, {"-3000", -3000}, {"612.5", 612.5f}}) {
    auto offset = parse_iq_offset(text);
    ASSERT_TRUE(offset) << text;
    EXPECT_EQ(*offset, want);
  }
  // 0 and ±99 fall below the 100 Hz magnitude. nan, inf and a unit suffix are refused as well.
  for (const char *text : {"", "99", "-99", "0", "3000.5", "nan", "inf", "700Hz"})
    EXPECT_EQ(parse_iq_offset(text) ? "accepted" : parse_iq_offset(text).error(), bad_offset) << text;
}

// One demodulator and one decoder for both roads: the bytes a dongle hands the live
// receiver, saved as a capture, decode to the same text.
TEST(IqCapture, LiveReceiverAndCaptureAgree) {
  ::anvil::testing::MorseSignal s;
  // The envelope is made at the receiver's iq_rate, so its values line up one to one with the
  // pairs the synthetic source makes.
  s.sample_rate = iq_rate;
  s.wpm = 24;
  s.tail_s = 1.6f;
  auto control = std::make_shared<testing::Control>();
  control->envelope = ::anvil::testing::morse_envelope("VVV CQ DE W1AW", s);
  // 20 byte steps against the source's ±0.5 dither, so the rounding noise is a real part of the
  // signal.
  control->amplitude = 20; // weak, so the dither counts
  test::ScratchDir dir("anvil-iq");
  {
    // The source lives only inside this block. It is destroyed before the live receiver opens its
    // own source on the same Control.
    auto source = testing::synthetic_opener(control)(0);
    ASSERT_TRUE(source);
    // This is the centre the receiver picks for 7.03 MHz with a 700 Hz tone, so the default
    // carrier sits 700 Hz above it.
    ASSERT_TRUE((*source)->set_center_freq(center_frequency(7'030'000, 700)));
    std::vector<uint8_t> all, bytes(read_bytes);
    // Reads until the whole keyed envelope is captured plus two more reads. Past the envelope, the
    // source gives an unkeyed carrier (envelope 0) with only dither.
    while (all.size() < control->envelope.size() * 2 + 2 * read_bytes) {
      auto n = (*source)->read(bytes);
      ASSERT_TRUE(n);
      // Only the n bytes the read reports are kept.
      all.insert(all.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    write_bytes(dir / "take.cu8", all);
  }
  auto from_file = decode_iq_recording(dir / "take.cu8", iq_rate, 700);
  ASSERT_TRUE(from_file) << from_file.error();

  audio::testing::FakeHost host;
  host.default_out = audio::Device{"speaker", "Speaker"};
  // Stereo float output at the receiver's audio rate. The startup table shows that other speaker
  // formats are refused.
  host.configs.emplace("speaker", audio::StreamConfig{2, audio_rate, audio::SampleFormat::F32});
  Registry registry;
  register_commands(registry, SdrDeps{std::make_shared<SdrState>(), &host, testing::synthetic_opener(control)});
  cw::testing::EventLog log;
  Context ctx{nullptr, &log};
  // The live source is a new SyntheticSource on the same Control: the same envelope, sample count
  // from zero and dither seed. It therefore hands out the same bytes as the file, only paced at
  // eight times real time.
  control->pace = 8;
  // With no toneHz given, the receiver tunes to the same 7,029,300 Hz centre as the capture, as
  // the retune test's log shows.
  ASSERT_TRUE(registry.call("sdr_start", Json{{"freqHz", 7'030'000}}, ctx));
  const auto live = ::anvil::testing::tidy(log.wait_for_text("W1AW", 5s));
  ASSERT_TRUE(registry.call("sdr_stop", Json::object(), ctx));
  EXPECT_EQ(*from_file, "VVV CQ DE W1AW");
  // The live receiver and the file reader must agree on the text.
  EXPECT_EQ(live, *from_file);
}

} // namespace
} // namespace anvil::sdr
