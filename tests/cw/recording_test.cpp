// The recording reader's own road, over bytes in memory (the fuzz target's entry) as
// over a file: its limits on rate, channels and length, and input that is no audio.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "cw/recording.h"
#include "support/morse_signal.h"
#include "support/wav_file.h"

namespace anvil::cw {
namespace {

// The same reader over bytes in memory (the fuzz target's road), with its limits made
// small enough to reach with a short message.
struct LimitCase {
  const char *name;
  RecordingLimits limits;
  std::string expected; // the text, or "error " + the message
};

class RecordingLimitsTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(RecordingLimitsTable, BytesInMemory) {
  const auto &c = GetParam();
  auto dir = std::filesystem::temp_directory_path() / ("anvil-cw-bytes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::anvil::testing::MorseSignal s;
  s.sample_rate = 22050;
  s.tail_s = 0.05f;
  auto mono = ::anvil::testing::morse_audio("CQ TEST", s); // 3.65 s
  std::vector<float> stereo;
  for (float x : mono) {
    stereo.push_back(x);
    stereo.push_back(x);
  }
  ASSERT_TRUE(::anvil::testing::write_wav(dir / "take.flac", stereo, 22050, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  std::ifstream in(dir / "take.flac", std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove_all(dir);
  auto text = decode_recording_bytes(bytes, 700, Squelch::On, c.limits);
  EXPECT_EQ(text ? *text : "error " + text.error(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordingLimitsTable,
    ::testing::Values(
        LimitCase{"defaults", {}, "CQ TEST"},
        LimitCase{"rate_at_the_limit", {22050, 32, std::chrono::hours(24)}, "CQ TEST"},
        LimitCase{"rate_above_the_limit",
                  {22049, 32, std::chrono::hours(24)},
                  "error Could not read recording <memory>: a sample rate of 22050 Hz is above the limit of 22049 Hz"},
        LimitCase{"channels_at_the_limit", {384000, 2, std::chrono::hours(24)}, "CQ TEST"},
        LimitCase{"channels_above_the_limit",
                  {384000, 1, std::chrono::hours(24)},
                  "error Could not read recording <memory>: 2 channels are above the limit of 1"},
        LimitCase{"length_within_the_limit", {384000, 32, std::chrono::seconds(4)}, "CQ TEST"},
        LimitCase{"length_above_the_limit",
                  {384000, 32, std::chrono::seconds(3)},
                  "error Could not read recording <memory>: longer than the limit of 3 seconds"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Recording, BytesThatAreNoAudio) {
  for (std::string bytes : {std::string(), std::string("RIFF"), std::string(4096, '\xff')}) {
    std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
    auto text = decode_recording_bytes(v, 700);
    ASSERT_FALSE(text) << bytes.size();
    EXPECT_TRUE(text.error().starts_with("Could not read recording <memory>: ")) << text.error();
  }
}

} // namespace
} // namespace anvil::cw
