// Time per MB of parsing outside text, by shape and size: the reply readers (what a
// dispatch and a probe run), the one whole-document parse (arguments, ledger lines,
// settings files), and jq parsing the same file in the same run as the baseline.
// Linear parsing shows as a flat column per shape; a quadratic one grows with size.
//
//   build/bench/parse/parse_bench [MAX_MB]      (default 64: sizes 1, 4, 16, 64 MB)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "dispatch/reply.h"
#include "lib/json.h"
#include "support/reply_shapes.h"

namespace {

using namespace anvil;

using Clock = std::chrono::steady_clock;
constexpr std::size_t mb = 1u << 20;

double seconds_of(const std::function<void()> &work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// jq reading the file and printing nothing; -1 when jq is missing or fails.
double jq_seconds(const std::filesystem::path &file) {
  std::fflush(stdout); // the child must not print what is still buffered here
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execlp("jq", "jq", "empty", file.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string per_mb(double seconds, std::size_t bytes) {
  if (seconds < 0)
    return "-";
  return fmt::format("{:.1f}", seconds * 1000.0 / (static_cast<double>(bytes) / mb));
}

} // namespace

int main(int argc, char **argv) {
  const std::size_t max_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::vector<std::size_t> sizes;
  for (std::size_t size = 1; size <= max_mb; size *= 4)
    sizes.push_back(size * mb);
  const auto file = std::filesystem::temp_directory_path() / fmt::format("parse-bench-{}.json", ::getpid());

  std::printf("milliseconds per MB (lower is better; a linear parse keeps each column flat as size grows)\n");
  std::printf("%-22s %8s %14s %14s %14s %10s\n", "shape", "MB", "reply reader", "model list", "parse_json", "jq");
  for (const auto &shape : anvil::test_support::reply_shapes) {
    for (std::size_t size : sizes) {
      const std::string text = shape.make(size);
      std::ofstream(file, std::ios::binary) << text;
      bool ok = true;
      const double reader = seconds_of([&] { ok &= dispatch::read_ollama_chat_reply(text).has_value(); });
      const double list = seconds_of([&] { ok &= dispatch::read_model_list(text).has_value(); });
      // The whole-document parse refuses what would cost more than 16 times the text
      // (tiny values) or more members than an object may hold: then it says so.
      std::string whole;
      const double parse = seconds_of([&] {
        auto parsed = parse_json(text);
        whole = parsed ? "" : " (" + parsed.error() + ")";
      });
      const double jq = jq_seconds(file);
      std::printf("%-22s %8.1f %14s %14s %14s %10s%s%s\n", shape.name, static_cast<double>(text.size()) / mb,
                  per_mb(reader, text.size()).c_str(), per_mb(list, text.size()).c_str(),
                  per_mb(parse, text.size()).c_str(), per_mb(jq, text.size()).c_str(), ok ? "" : " READER FAILED",
                  whole.c_str());
      std::fflush(stdout);
    }
  }
  std::filesystem::remove(file);
  return 0;
}
