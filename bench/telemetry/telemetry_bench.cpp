// Ledger speed on a full-sized ledger (50,000 records, just under the 10 MB cap).
//
//   build/bench/telemetry/telemetry_bench
//
// ReadPage*: one page of 50, as the log viewer asks for it at every page change and
// filter keystroke. VersusJq: the same pages selected by jq from the same file, timed
// in the same run; `speedup` is jq's time over ours. AppendFlatness: one-record appends
// on a 1,000- and a 50,000-record ledger under the byte cap; `ratio` is the second
// over the first.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "lib/config.h"
#include "lib/registry.h"
#include "telemetry/commands.h"
#include "telemetry/event.h"

extern char **environ;

namespace {

using anvil::Json;
namespace fs = std::filesystem;

const char *models[] = {"tgwui", "local2", "local3", "ollama", "lmstudio", "vllm"};

// Console: records as the console writes them (UUID session, full metadata), about
// 330 bytes each, so 50,000 of them are past the 10 MB cap. Compact: about 195 bytes,
// so 50,000 of them fit under it (the "about 10 MB" of a full ledger).
enum class Kind { Console, Compact };

std::string record_line(std::size_t i, Kind kind) {
  const char *model = models[i % 6];
  const bool console = kind == Kind::Console;
  Json e = Json::object();
  e["id"] = console ? fmt::format("evt_{}_{:08x}", 1734300000000 + i * 15000, (i * 2654435761u) & 0xffffffffu)
                    : fmt::format("e{}", i);
  e["created_at"] = "2025-01-31T12:00:00.000Z";
  e["session_id"] = console ? "3f2a9c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b" : "s1";
  e["model"] = model;
  e["rft_level"] = 2;
  e["wandb_mode"] = "LOCAL";
  e["cost_usd"] = 0;
  if (i % 10 == 7) {
    e["event_type"] = "injection_blocked";
    e["tokens_consumed"] = 0;
    e["metadata"] = console ? Json{{"threat_types", {"injection_phrase"}},
                                   {"threat_count", 1},
                                   {"channel", model},
                                   {"action_taken", "request_sanitized"}}
                            : Json{{"threat_count", 1}};
  } else if (i % 10 == 9) {
    e["event_type"] = "port_blocked";
    e["tokens_consumed"] = 0;
    e["metadata"] = console ? Json{{"reason", "Blocked by Port Director: port 22 is on the standard list"},
                                   {"channel", model},
                                   {"action_taken", "request_blocked"}}
                            : Json{{"channel", model}};
  } else {
    e["event_type"] = "token_tick";
    e["tokens_consumed"] = static_cast<double>(i % 900);
    if (console)
      e["metadata"] = {{"token_rate_per_1k", 0.0}, {"running_total_tokens", i * 37}, {"per_agent_cap_usd", 5.0},
                       {"channel_active", true},   {"channel_paused", false},        {"is_local", true}};
  }
  return *anvil::telemetry::encode_line(*anvil::telemetry::decode_event(e)) + "\n";
}

// One data directory per ledger size, made once and removed at exit.
struct Ledgers {
  fs::path root;
  std::map<std::pair<Kind, std::size_t>, std::uintmax_t> sizes;

  Ledgers() {
    char tmpl[] = "/tmp/anvil-telemetry-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~Ledgers() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static std::string home_name(std::size_t records, Kind kind) {
    return fmt::format("{}{}", kind == Kind::Console ? "console" : "compact", records);
  }

  // Points the application at a ledger of `records` records (re-made every call, so
  // appends of an earlier benchmark do not carry over).
  fs::path use(std::size_t records, Kind kind) {
    auto home = root / home_name(records, kind);
    auto dir = home / std::string(anvil::config::app_id());
    fs::create_directories(dir);
    auto file = dir / "telemetry.jsonl";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      for (std::size_t i = 0; i < records; ++i)
        out << record_line(i, kind);
    }
    sizes[{kind, records}] = fs::file_size(file);
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    return file;
  }
};

Ledgers &ledgers() {
  static Ledgers l;
  return l;
}

anvil::Registry &registry() {
  static anvil::Registry r = [] {
    anvil::Registry reg;
    anvil::telemetry::register_commands(reg);
    return reg;
  }();
  return r;
}

Json call(std::string_view name, const Json &args) {
  anvil::Context ctx;
  auto result = registry().call(name, args, ctx);
  if (!result)
    throw std::runtime_error(result.error());
  return *result;
}

Json page_args(const char *filter) {
  Json args = {{"offset", 0}, {"limit", 50}};
  if (filter)
    args["modelFilter"] = filter;
  return args;
}

void ReadPage(benchmark::State &state, Kind kind, const char *filter) {
  ledgers().use(50'000, kind);
  for (auto _ : state)
    benchmark::DoNotOptimize(call("read_telemetry", page_args(filter)));
  state.counters["ledger_MB"] = static_cast<double>(ledgers().sizes[{kind, 50'000}]) / 1e6;
}
BENCHMARK_CAPTURE(ReadPage, compact_all, Kind::Compact, nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadPage, compact_model_filter, Kind::Compact, "Llama")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadPage, console_all, Kind::Console, nullptr)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadPage, console_model_filter, Kind::Console, "Llama")->Unit(benchmark::kMillisecond);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs jq to completion with its output thrown away; false when it cannot run.
bool run_jq(const std::string &program, const fs::path &file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = file.string();
  char *argv[] = {const_cast<char *>("jq"),
                  const_cast<char *>("-c"),
                  const_cast<char *>("-s"),
                  const_cast<char *>(program.c_str()),
                  path.data(),
                  nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "jq", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void VersusJq(benchmark::State &state, const char *filter) {
  auto file = ledgers().use(50'000, Kind::Compact);
  // The same page: records whose lower-cased model holds the filter, newest first.
  std::string select = filter ? fmt::format("map(select(.model | ascii_downcase | contains(\"{}\"))) | ", "llama") : "";
  std::string program = select + "reverse | .[0:50]";
  constexpr int ours_per_jq = 10;
  double jq_total = 0, ours_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!run_jq(program, file)) {
      state.SkipWithError("jq is not installed or failed");
      return;
    }
    jq_total += seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < ours_per_jq; ++i)
      benchmark::DoNotOptimize(call("read_telemetry", page_args(filter)));
    ours_total += seconds_since(start) / ours_per_jq;
  }
  state.counters["jq_ms"] = jq_total * 1e3 / state.iterations();
  state.counters["ours_ms"] = ours_total * 1e3 / state.iterations();
  state.counters["speedup"] = jq_total / ours_total;
}
BENCHMARK_CAPTURE(VersusJq, all, nullptr)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(VersusJq, model_filter, "Llama")->Unit(benchmark::kMillisecond)->Iterations(3);

Json one_event(std::size_t i, Kind kind) { return {{"events", Json::array({Json::parse(record_line(i, kind))})}}; }

// Console ledgers pass the byte cap at about 30,000 records: from there each append
// reads the file back to count its lines (35,000). A full one (50,000) is over both
// caps: its first append cuts it to the newest 45,000 records, and the appends after
// that only count lines until 5,000 more have arrived. `rewrites` counts the appends
// that replaced the file. Shown for what they cost, not as flat cases.
void Append(benchmark::State &state, Kind kind) {
  auto records = static_cast<std::size_t>(state.range(0));
  auto file = ledgers().use(records, kind);
  std::size_t i = records;
  double rewrites = 0;
  for (auto _ : state) {
    const auto inode = [&] {
      struct stat st {};
      return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto before = inode();
    call("append_telemetry", one_event(i++, kind));
    rewrites += inode() != before;
  }
  state.counters["ledger_MB"] = static_cast<double>(ledgers().sizes[{kind, records}]) / 1e6;
  state.counters["rewrites"] = rewrites;
}
// 500 appends stay within the byte headroom of the compact 50,000-record ledger
// (about 140 KB), so no cap rewrite lands inside the measurement.
BENCHMARK_CAPTURE(Append, compact, Kind::Compact)
    ->Arg(1'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(500);
BENCHMARK_CAPTURE(Append, console, Kind::Console)
    ->Arg(35'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

// Both sizes in one run, interleaved, so machine noise hits them alike.
void AppendFlatness(benchmark::State &state) {
  constexpr int batch = 100; // 4 × 100 appends stay under the byte cap, as above
  double small_total = 0, large_total = 0;
  auto small_home = ledgers().root / Ledgers::home_name(1'000, Kind::Compact);
  auto large_home = ledgers().root / Ledgers::home_name(50'000, Kind::Compact);
  ledgers().use(1'000, Kind::Compact);
  ledgers().use(50'000, Kind::Compact);
  std::size_t i = 1'000'000;
  for (auto _ : state) {
    for (auto [home, total] : {std::pair{&small_home, &small_total}, std::pair{&large_home, &large_total}}) {
      ::setenv("XDG_DATA_HOME", home->c_str(), 1);
      auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < batch; ++k)
        call("append_telemetry", one_event(i++, Kind::Compact));
      *total += seconds_since(start) / batch;
    }
  }
  state.counters["small_us"] = small_total * 1e6 / state.iterations();
  state.counters["large_us"] = large_total * 1e6 / state.iterations();
  state.counters["ratio"] = large_total / small_total;
}
BENCHMARK(AppendFlatness)->Unit(benchmark::kMillisecond)->Iterations(4);

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0; // the ledgers' directory goes with the static's destructor
}
