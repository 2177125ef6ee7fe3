// Dispatch timings against the stand-in runtime on loopback, each compared with a
// baseline measured in the same run:
//   - six concurrent dispatches to runtimes that each answer after 1 s, against one
//     such dispatch alone (ratio; the goal is at most 1.05);
//   - one quick dispatch, against the same POST made by the curl command-line tool and
//     by a bare in-process client (difference per request; the goal is at most +2 ms
//     over the curl tool).
// Run: build-*/bench/dispatch/dispatch_bench
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include "commands/all_commands.h"
#include "http/client.h"
#include "lib/registry.h"
#include "support/standin.h"

// Declared here so that each curl child started by posix_spawnp gets this process's environment as
// it stands.
extern char **environ;

namespace {

using anvil::Json;
using anvil::test::StandinRuntime;
using Clock = std::chrono::steady_clock;

// Built once, on the first call, by a static initializer that registers every command; each later
// dispatch in every benchmark and thread looks up its command in this same registry.
const anvil::Registry &registry() {
  static const anvil::Registry r = [] {
    anvil::Registry out;
    anvil::register_all_commands(out);
    return out;
  }();
  return r;
}

std::vector<std::unique_ptr<StandinRuntime>> &slow_runtimes() {
  static auto runtimes = [] {
    std::vector<std::unique_ptr<StandinRuntime>> out;
    for (int i = 0; i < 6; ++i) {
      out.push_back(StandinRuntime::start());
      out.back()->control(Json{{"default", {{"delay", 1.0}, {"text", "slow"}}}});
    }
    return out;
  }();
  return runtimes;
}

// Has no control set, so it answers at once. The curl, bare-client and dispatch benchmarks all
// share it, which keeps their differences down to the client side.
StandinRuntime &quick_runtime() {
  static auto runtime = StandinRuntime::start();
  return *runtime;
}

Json dispatch_args(uint16_t port) {
  return Json{{"channel", "vllm"}, {"port", port}, {"model", "m"}, {"prompt", "Say hi"}, {"maxTokens", 50}};
}

// Each call gets a fresh Context. A failed call marks the benchmark as skipped with the command's
// error text, but the time of that iteration is still added to the total.
void dispatch_or_fail(benchmark::State &state, uint16_t port) {
  anvil::Context ctx;
  auto result = registry().call("dispatch_local_request", dispatch_args(port), ctx);
  if (!result)
    state.SkipWithError(result.error().c_str());
}

// Keyed by short run names that the benchmarks fill through record; main reads these entries after
// all runs to print the comparisons.
std::map<std::string, double> seconds_per_iteration;

// Mean seconds per iteration; with zero iterations nothing is stored, and main then leaves out any
// line needing that name.
void record(const char *name, benchmark::State &state, double total_seconds) {
  if (state.iterations() > 0)
    seconds_per_iteration[name] = total_seconds / static_cast<double>(state.iterations());
}

void BM_OneSlowDispatch(benchmark::State &state) {
  auto &runtime = *slow_runtimes().front();
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    dispatch_or_fail(state, runtime.port());
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  record("one_slow", state, total);
}

void BM_SixConcurrentSlowDispatches(benchmark::State &state) {
  auto &runtimes = slow_runtimes();
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto &runtime : runtimes)
      threads.emplace_back([&state, port = runtime->port()] { dispatch_or_fail(state, port); });
    for (auto &t : threads)
      t.join();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  record("six_slow", state, total);
}

void BM_QuickDispatch(benchmark::State &state) {
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    dispatch_or_fail(state, quick_runtime().port());
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  record("dispatch", state, total);
}

void BM_QuickBareClient(benchmark::State &state) {
  const std::string url = fmt::format("http://localhost:{}/v1/chat/completions", quick_runtime().port());
  const std::string body = R"({"model":"m","max_tokens":50,"messages":[{"role":"user","content":"Say hi"}]})";
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // Created inside the timed span, so each request pays for its own client and connection, as a
    // fresh curl process does.
    auto client = anvil::http::Client::create({.time_limit = std::chrono::seconds(120)});
    auto response = client->send({anvil::http::Method::Post, url, {{"Content-Type", "application/json"}}, body});
    if (!response)
      state.SkipWithError(response.error().message.c_str());
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  record("bare_client", state, total);
}

// Times a whole curl process per request, start-up and exit included; this is the cost the
// dispatch must stay within 2 ms of.
void BM_QuickCurlTool(benchmark::State &state) {
  const std::string url = fmt::format("http://localhost:{}/v1/chat/completions", quick_runtime().port());
  std::vector<std::string> args{"curl",
                                "-s",
                                "-o",
                                "/dev/null",
                                "--max-time",
                                "120",
                                "-X",
                                "POST",
                                "-H",
                                "Content-Type: application/json",
                                "--data-binary",
                                R"({"model":"m","max_tokens":50,"messages":[{"role":"user","content":"Say hi"}]})",
                                url};
  // The pointers point into args, which must stay alive while argv is in use; the trailing null
  // ends the list as posix_spawnp requires.
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  double total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    pid_t pid = 0;
    // If curl cannot be started, the loop stops at once rather than repeating the failure on every
    // iteration.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl could not be started");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      state.SkipWithError("curl failed");
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(s);
    total += s;
  }
  record("curl_tool", state, total);
}

// Manual time makes the reported time the sum of the SetIterationTime values. The slow cases get 3
// iterations because each takes about a second; the quick ones get 100.
BENCHMARK(BM_OneSlowDispatch)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SixConcurrentSlowDispatches)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickCurlTool)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickBareClient)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickDispatch)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto &m = seconds_per_iteration;
  // For example, 1003 ms for the six against 1000 ms for one alone prints 1.003.
  if (m.count("one_slow") && m.count("six_slow"))
    fmt::print("\nsix concurrent slow dispatches / one alone: {:.3f} ({:.1f} ms / {:.1f} ms; goal <= 1.05)\n",
               m["six_slow"] / m["one_slow"], m["six_slow"] * 1e3, m["one_slow"] * 1e3);
  // For example, 3.10 ms for the dispatch against 4.00 ms for curl prints -0.90 ms.
  if (m.count("dispatch") && m.count("curl_tool"))
    fmt::print("dispatch - curl tool per request: {:+.2f} ms ({:.2f} ms vs {:.2f} ms; goal <= +2 ms)\n",
               (m["dispatch"] - m["curl_tool"]) * 1e3, m["dispatch"] * 1e3, m["curl_tool"] * 1e3);
  if (m.count("dispatch") && m.count("bare_client"))
    fmt::print("dispatch - bare in-process client per request: {:+.2f} ms ({:.2f} ms vs {:.2f} ms)\n",
               (m["dispatch"] - m["bare_client"]) * 1e3, m["dispatch"] * 1e3, m["bare_client"] * 1e3);
  slow_runtimes().clear(); // end the stand-ins before exit
  return 0;
}
