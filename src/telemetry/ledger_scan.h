// Reading the ledger's lines, shared by the file operations (ledger_file.cpp) and the
// query (ledger_query.cpp): opening the file for reading, telling record lines from
// blank ones, and spreading a parse over a few threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/jsonl_file.h"
#include "lib/read_file.h"
#include "lib/result.h"
#include "lib/thread.h"

namespace anvil::telemetry::scan {

// The ledger opened for reading; nullopt for a missing ledger (see
// jsonl::JsonlFile::open_for_reading). Error: "Could not read log: " + the reason.
Expected<std::optional<RegularFile>> open_for_reading(const std::filesystem::path &path);

// What every JSON Lines reader does, as the ledger's readers name it.
using jsonl::content_of;
using jsonl::for_each_line;

// How many parts to spread `bytes` of ledger over: one per core, at most four, and
// none smaller than 512 KB. A full ledger is re-read at every page change and
// keystroke of the log viewer's filter, so the parse is spread over the cores; small
// ledgers stay on the calling thread.
std::size_t parts_for(std::size_t bytes);

// Runs work(i) for every i below n, on threads of their own where they can be had
// (the calling thread takes part 0 and any that found no thread), and answers the
// results in order of i. The helper threads are joined before this returns or
// unwinds.
template <class Work> auto on_threads(std::size_t n, Work work) {
  using Result = decltype(work(std::size_t{0}));
  std::vector<Result> results(n);
  struct Joined {
    std::vector<std::thread> threads;
    ~Joined() {
      for (auto &t : threads)
        t.join();
    }
  } helpers;
  std::vector<std::size_t> here = {0};
  for (std::size_t i = 1; i < n; ++i) {
    if (auto started = start_thread("ledger-read", [&results, &work, i] { results[i] = work(i); }))
      helpers.threads.push_back(std::move(*started));
    else
      here.push_back(i); // no thread to be had: do it here
  }
  for (auto i : here)
    results[i] = work(i);
  return results;
}

} // namespace anvil::telemetry::scan
