// The telemetry ledger: `telemetry.jsonl` in the application data directory, one
// encoded TelemetryEvent per line, oldest first. Nothing of it is kept in memory
// between calls; every operation reads and writes the file afresh.
//
// Thread and process safety: the operations in the second group hold `lock()` for
// their whole run, so an append never interleaves with a rewrite or a read, whether
// it comes from another thread or from another process of the application (a second
// window, the headless runner). The building blocks in the first group take no lock;
// callers must hold `lock()`.
//
// Crash safety: a rewrite (delete, size cap) writes a temporary file in the same
// directory, flushes it to disk and renames it over the ledger, so a failure or a
// killed process leaves either the old ledger or the new one, never a cut one. An
// append writes whole lines only; a failed write is cut back to the last full line.
//
// Files: ledger_file.cpp (lock, read, append, rewrite, cap), ledger_query.cpp (filter,
// count, page), ledger_scan.h (what both read with).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/jsonl_file.h"
#include "lib/result.h"
#include "lib/utf8.h"
#include "telemetry/event.h"

namespace anvil::telemetry {

inline constexpr std::string_view ledger_file_name = "telemetry.jsonl";
// The size cap an append enforces: once the ledger holds more than cap_bytes and more
// than cap_records records, it is cut to the newest cap_keep_records. Cutting below
// the limit makes a rewrite happen once per thousands of appends, not on each one.
inline constexpr std::uintmax_t cap_bytes = 10'000'000;
inline constexpr std::size_t cap_records = 50'000;
inline constexpr std::size_t cap_keep_records = 45'000;

// --- Building blocks (caller holds lock()) ---

// The ledger as a JSON Lines file (the discipline it is written with is in
// lib/jsonl_file.h): its name, the word its error texts use and its cap.
const jsonl::JsonlFile &ledger_file();

// A process-wide mutex for this process's threads, and an advisory lock (flock) on
// the data directory for other processes; both are released with the object.
using LedgerLock = jsonl::FileLock;

// Waits for both locks; fails only when the data directory cannot be opened. Once
// held, it removes the temporary files that rewrites killed mid-way left behind
// (those of processes that no longer run).
Expected<LedgerLock> lock();

// Full path of the ledger; creates the data directory (not the file) and keeps it
// private to the user (0700).
Expected<std::filesystem::path> log_path();

// Every decodable record in file order; a missing file is an empty ledger and lines
// that do not decode are skipped.
Expected<std::vector<TelemetryEvent>> read_all();

// The temporary file a rewrite of `ledger` goes through (same directory, named with
// the writing process's id).
std::filesystem::path rewrite_temp_path(const std::filesystem::path &ledger);

// --- Ledger operations (each takes the lock) ---

// Appends the records as new lines (nothing is touched for an empty list), then
// applies the size cap.
Status append(std::span<const TelemetryEvent> events);

enum class Category { All, Tokens, Threats, Signatures };
// "tokens", "threats", "signatures" (exact); anything else or nothing is All.
Category category_from(const std::optional<std::string> &name);

struct PageQuery {
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::optional<std::string> model_filter; // matched lower-cased, as a substring
  Category category = Category::All;
};

struct TelemetryPage {
  std::vector<TelemetryEvent> rows; // newest first
  std::uint64_t total = 0;          // records passing the filters, before paging
};

// One filtered page, newest first. Only the rows of the page are decoded in full.
Expected<TelemetryPage> read_page(const PageQuery &query);

// Removes every record with this id and rewrites the ledger, found or not.
Status delete_event(std::string_view id);

// Deletes the ledger file if there is one.
Status clear();

// The ledger's path as text; bytes that are not UTF-8 become U+FFFD.
Expected<std::string> file_path_text();

// Lower-cases text as the model filter does (full Unicode mapping).
std::string to_lower(std::string_view text);

// Replaces each maximal invalid UTF-8 subsequence with U+FFFD.
using anvil::utf8_lossy;

} // namespace anvil::telemetry
