// The runs store: `runs.jsonl` in the application data directory, beside the
// telemetry ledger and apart from it. One line per record, oldest first: a
// `{"type":"run",...}` line when a run is kept and a `{"type":"vote",...}` line per
// vote; of several votes on one run the last counts. Lines that hold no record, and
// votes on runs no longer in the file (cut by the cap), are skipped by readers.
//
// The file is kept with the discipline of lib/jsonl_file.h (whole lines, the lock,
// rewrites through a temporary file). Its cap is in bytes, since a run may hold six
// replies of any length: past 32 MB it is cut to the newest records that fit in 24 MB.
//
// Thread and process safety: every operation holds the file's lock for its whole
// run. Nothing is kept in memory between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/jsonl_file.h"
#include "lib/result.h"
#include "runs/record.h"

namespace anvil::runs {

inline constexpr std::string_view store_file_name = "runs.jsonl";
inline constexpr std::uintmax_t cap_bytes = 32'000'000;
inline constexpr std::uintmax_t cap_keep_bytes = 24'000'000;

const jsonl::JsonlFile &store_file();

struct KeptRun {
  Run run;
  std::optional<Vote> vote; // the latest

  bool operator==(const KeptRun &) const = default;
};

// Every run in the file, oldest first, each with its latest vote.
Expected<std::vector<KeptRun>> read_all();

// Appends a run. Error: "Run {id} is already kept".
Status keep(const Run &run);

// Appends a vote. Errors: "A vote needs two or more replies", "The winner must be one
// of the shown models", "No run {runId}".
Status vote(const Vote &vote);

// Deletes the file.
Status forget();

struct RunList {
  std::vector<KeptRun> runs;     // newest first
  std::vector<std::string> tags; // every non-empty tag of the store, in byte order
};

// The runs with this tag (all for none or ""), newest first.
Expected<RunList> list(const std::optional<std::string> &tag);

} // namespace anvil::runs
