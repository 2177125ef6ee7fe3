// hash_file throughput on a 1 GiB file against coreutils' sha256sum on the same file
// in the same run (both read it from the page cache, warmed first). The closing line
// gives the ratio of throughputs: hash_file / sha256sum.
//
// The file goes to $ANVIL_BENCH_DIR (default: the system temporary folder) and is
// removed afterwards.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "integrity/sha256.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t file_size = 1024ull * 1024 * 1024;
fs::path bench_file;

void make_file(const fs::path &path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull; // xorshift: incompressible, repeatable bytes
  for (std::size_t written = 0; written < file_size; written += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

std::string run_sha256sum(const fs::path &path) {
  FILE *pipe = ::popen(fmt::format("sha256sum -- '{}'", path.string()).c_str(), "r");
  if (!pipe)
    return {};
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return got ? std::string(line, 64) : std::string();
}

void BM_sha256sum(benchmark::State &state) {
  for (auto _ : state) {
    auto digest = run_sha256sum(bench_file);
    if (digest.size() != 64)
      state.SkipWithError("sha256sum failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

void BM_hash_file(benchmark::State &state) {
  for (auto _ : state) {
    auto digest = anvil::integrity::hash_file(bench_file.string());
    if (!digest)
      state.SkipWithError(digest.error().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_size));
}

BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_hash_file)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The console output, plus the ratio once both have run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs)
      if (!run.error_occurred)
        seconds_[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = seconds_.find("BM_sha256sum");
    auto ours = seconds_.find("BM_hash_file");
    if (base == seconds_.end() || ours == seconds_.end())
      return;
    GetOutputStream() << fmt::format("hash_file throughput = {:.2f} x sha256sum (goal >= 0.95)\n",
                                     base->second / ours->second);
  }

private:
  std::map<std::string, double> seconds_;
};

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  const char *dir = std::getenv("ANVIL_BENCH_DIR");
  std::string pattern = ((dir && *dir) ? fs::path(dir) : fs::temp_directory_path()) / "hash-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "cannot create a folder under %s\n", pattern.c_str());
    return 1;
  }
  const fs::path work = pattern;
  bench_file = work / "model 1GiB.bin";
  make_file(bench_file);
  run_sha256sum(bench_file); // warm the page cache for both contenders
  // Colours only on a terminal, so that saved output stays plain text.
  RatioReporter reporter(::isatty(STDOUT_FILENO) ? RatioReporter::OO_Defaults : RatioReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
