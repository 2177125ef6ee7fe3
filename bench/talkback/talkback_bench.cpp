// Talkback's costs between the release of the talk button and the transcript.
//
// Resample: 60 s of 48 kHz stereo to 16 kHz mono; the counter x_realtime is audio
// seconds per second of work (the target is at least 500), and a plain copy of the same
// samples in the same run is the baseline it is set against.
//
// Release to transcript for 5 s of audio at 48 kHz stereo with the small generated
// model, split into its three steps: resampling, loading the model (done at every stop,
// nothing is cached between recordings) and inference. The real tiny model loads and
// infers more slowly; the split shows which step a change moves.
//
// The child process: transcription runs in the command-line runner (talkback/speech.h).
// Stop5s_ChildProcess is the whole of load and inference there, to set beside
// LoadModel + Inference; ChildProcessCost5s is what the child itself adds: spawning the
// runner, its start-up, sending 5 s of samples, its answer and the reaping (the child is
// given too little address space, so it refuses the model at once after reading it).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "support/speech_model.h"
#include "talkback/resample.h"
#include "talkback/speech.h"

namespace {

namespace fs = std::filesystem;
using namespace anvil::talkback;

std::vector<float> stereo_48k(double seconds) {
  std::vector<float> v(static_cast<std::size_t>(seconds * 48000) * 2);
  uint32_t x = 0x12345678u;
  for (std::size_t i = 0; i < v.size(); ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    const double t = static_cast<double>(i / 2) / 48000;
    v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 3 * t)) +
           static_cast<float>(x % 1000) / 100000.0f;
  }
  return v;
}

void BM_CopyBaseline60s(benchmark::State &state) {
  const auto audio = stereo_48k(60);
  std::vector<float> out(audio.size());
  for (auto _ : state) {
    std::memcpy(out.data(), audio.data(), audio.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["x_realtime"] = benchmark::Counter(60, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CopyBaseline60s)->Unit(benchmark::kMillisecond);

void BM_DownmixAndResample60s(benchmark::State &state) {
  const auto audio = stereo_48k(60);
  for (auto _ : state) {
    auto speech = downmix_and_resample(audio, 2, 48000);
    benchmark::DoNotOptimize(speech.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(60, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DownmixAndResample60s)->Unit(benchmark::kMillisecond);

fs::path model_file() {
  static const fs::path path = [] {
    auto p = fs::temp_directory_path() / fmt::format("anvil-bench-model-{}.bin", ::getpid());
    anvil::test_support::write_speech_model(p);
    return p;
  }();
  return path;
}

void BM_Stop5s_Resample(benchmark::State &state) {
  const auto audio = stereo_48k(5);
  for (auto _ : state)
    benchmark::DoNotOptimize(downmix_and_resample(audio, 2, 48000).data());
}
BENCHMARK(BM_Stop5s_Resample)->Unit(benchmark::kMillisecond);

void BM_Stop5s_LoadModel(benchmark::State &state) {
  const auto path = model_file();
  for (auto _ : state) {
    auto model = SpeechModel::load(path);
    if (!model)
      state.SkipWithError(model.error().c_str());
  }
}
BENCHMARK(BM_Stop5s_LoadModel)->Unit(benchmark::kMillisecond);

void BM_Stop5s_Inference(benchmark::State &state) {
  auto model = SpeechModel::load(model_file());
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  const auto speech = downmix_and_resample(stereo_48k(5), 2, 48000);
  for (auto _ : state) {
    auto text = model->transcribe(speech);
    if (!text)
      state.SkipWithError(text.error().c_str());
  }
}
BENCHMARK(BM_Stop5s_Inference)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Stop5s_ChildProcess(benchmark::State &state) {
  const auto path = model_file();
  const auto speech = downmix_and_resample(stereo_48k(5), 2, 48000);
  for (auto _ : state) {
    auto text = transcribe(path, speech);
    if (!text)
      state.SkipWithError(text.error().c_str());
  }
}
BENCHMARK(BM_Stop5s_ChildProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ChildProcessCost5s(benchmark::State &state) {
  const auto path = model_file();
  const auto speech = downmix_and_resample(stereo_48k(5), 2, 48000);
  SpeechProcess process = default_speech_process();
  process.address_space_floor = 0;
  process.address_space_per_model_byte = 1;
  for (auto _ : state) {
    auto text = transcribe(process, path, speech);
    if (text || !text.error().starts_with("Failed to load speech model"))
      state.SkipWithError(text ? "the child loaded the model" : text.error().c_str());
  }
}
BENCHMARK(BM_ChildProcessCost5s)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  // The runner built beside this benchmark, unless one is named.
  ::setenv("ANVIL_SPEECH_RUNNER", ANVIL_RUNNER_PATH, 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(model_file(), ec);
  return 0;
}
