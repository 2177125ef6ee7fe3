/*
 * Table-driven checks of downmix_and_resample: each row gives interleaved input, a channel count
 * and a source rate, the expected output length at 16 kHz, and an optional check that compares
 * output samples with the input. The rows pin down exact frame picks at 48 kHz, linear
 * interpolation at 44.1 kHz and at 8 kHz, and pass-through at 16 kHz. They also cover empty input,
 * zero channels, a short last frame, a lone sample and a zero rate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "talkback/resample.h"

namespace anvil::talkback {
namespace {

// A half-amplitude sine advancing step radians a sample; with the small default step, neighbouring
// samples differ, so interpolation is visible.
std::vector<float> ramp(std::size_t n, float step = 0.001f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = std::sin(static_cast<float>(i) * step) * 0.5f;
  return v;
}

struct Row {
  std::string name;
  std::vector<float> input;
  uint16_t channels;
  uint32_t rate;
  std::size_t expected_length;
  // Checks the output against the input; empty when the length says it all.
  std::function<void(const std::vector<float> &in, const std::vector<float> &out)> check;
};

void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class DownmixAndResample : public testing::TestWithParam<Row> {};

TEST_P(DownmixAndResample, Converts) {
  // The length is asserted first because the checks index into out.
  const Row &row = GetParam();
  const auto out = downmix_and_resample(row.input, row.channels, row.rate);
  ASSERT_EQ(out.size(), row.expected_length);
  if (row.check)
    row.check(row.input, out);
}

std::vector<float> stereo_48k() {
  // The left channel is a sine and the right a quarter-amplitude cosine, so the two channels
  // differ and their mean is distinct from either.
  std::vector<float> v(48000 * 2);
  for (std::size_t i = 0; i < 48000; ++i) {
    v[2 * i] = std::sin(static_cast<float>(i) * 0.01f);
    v[2 * i + 1] = 0.25f * std::cos(static_cast<float>(i) * 0.03f);
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, DownmixAndResample,
                         testing::Values(
                             // The fraction is always 0: output i is exactly frame 3i's mean of both channels.
                             Row{"stereo_48k_takes_every_third_frame", stereo_48k(), 2, 48000, 16000,
                                 [](const auto &in, const auto &out) {
                                   // 48000 / 16000 = 3 frames per output, so output i starts at
                                   // interleaved index 6i.
                                   for (std::size_t i = 0; i < out.size(); ++i)
                                     ASSERT_EQ(out[i], (in[6 * i] + in[6 * i + 1]) / 2.0f) << "sample " << i;
                                 }},
                             Row{"mono_44k1_ratio_2_75625", ramp(44100), 1, 44100, 16000,
                                 [](const auto &in, const auto &out) {
                                   // Position of sample 7 is 19.29375: between input 19 and 20.
                                   const double p = 2.75625 * 7;
                                   const float frac = static_cast<float>(p - 19);
                                   EXPECT_EQ(out[7], in[19] + (in[20] - in[19]) * frac);
                                   EXPECT_EQ(out[0], in[0]);
                                 }},
                             Row{"mono_8k_is_upsampled_two_for_one", ramp(8000, 0.01f), 1, 8000, 16000,
                                 [](const auto &in, const auto &out) {
                                   // At 8000 to 16000 the step is 0.5 input samples: even outputs
                                   // land exactly on inputs, and odd ones land halfway between
                                   // neighbours.
                                   for (std::size_t i = 0; i + 1 < in.size(); ++i) {
                                     ASSERT_EQ(out[2 * i], in[i]);
                                     ASSERT_EQ(out[2 * i + 1], in[i] + (in[i + 1] - in[i]) * 0.5f);
                                   }
                                   // The last input sample has no right neighbour: it is held.
                                   EXPECT_EQ(out.back(), in.back());
                                 }},
                             Row{"mono_16k_passes_unchanged", ramp(16000), 1, 16000, 16000,
                                 [](const auto &in, const auto &out) { EXPECT_EQ(out, in); }},
                             Row{"empty_input", {}, 2, 48000, 0, {}},
                             Row{"zero_channels_count_as_one",
                                 {0.1f, 0.2f, 0.3f},
                                 0,
                                 16000,
                                 3,
                                 [](const auto &in, const auto &out) { EXPECT_EQ(out, in); }},
                             Row{"short_last_frame_averaged_over_its_length",
                                 {0.2f, 0.4f, 0.6f, 0.9f},
                                 3,
                                 16000,
                                 2,
                                 [](const auto &, const auto &out) {
                                   // Three channels over four samples: the first frame is (0.2 +
                                   // 0.4 + 0.6) / 3 = 0.4, and the last frame holds only 0.9, so
                                   // its mean is 0.9; at 16 kHz each frame passes through as one
                                   // sample.
                                   EXPECT_FLOAT_EQ(out[0], 0.4f);
                                   EXPECT_FLOAT_EQ(out[1], 0.9f);
                                 }},
                             Row{"one_sample_at_48k_gives_none", {0.5f}, 1, 48000, 0, {}},
                             Row{"zero_rate_gives_no_samples", {0.5f, 0.5f}, 1, 0, 0, {}}));

} // namespace
} // namespace anvil::talkback
