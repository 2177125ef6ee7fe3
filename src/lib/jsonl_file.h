// A JSON Lines file of the application data directory, kept with one discipline:
// whole lines only, one writer at a time across threads and processes, rewrites
// through a temporary file, a bounded size, and damaged lines skipped by readers.
// The telemetry ledger and the runs store are both such files; what a line holds is
// their business, not this file's.
//
// Thread and process safety: `lock()` serialises this process's threads (a mutex per
// file) and other processes of the application (an advisory lock on the data
// directory). The other operations take no lock; callers hold `lock()` around every
// read-modify-write.
//
// Crash safety: a rewrite writes a temporary file in the same directory, flushes it to
// disk and renames it over the file, so a failure or a killed process leaves the old
// file or the new one, never a cut one. An append writes whole lines only; a failed
// write is cut back to the last full line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/read_file.h"
#include "lib/result.h"
#include "lib/unique_fd.h"

namespace anvil::jsonl {

// The size cap an append enforces: once the file holds more than `bytes` and more
// than `records` record lines, it is cut to the newest records, as many as fit in
// both `keep_records` and `keep_bytes`. Cutting well below the limit makes a rewrite
// happen once per thousands of appends, not on each one.
struct Cap {
  std::uintmax_t bytes = 0;
  std::size_t records = 0;
  std::size_t keep_records = std::numeric_limits<std::size_t>::max();
  std::uintmax_t keep_bytes = std::numeric_limits<std::uintmax_t>::max();
};

// Both locks of one file, released with the object.
class FileLock {
public:
  FileLock(FileLock &&other) noexcept;
  FileLock &operator=(FileLock &&) = delete;
  ~FileLock();

private:
  FileLock() = default;
  friend class JsonlFile;
  std::unique_lock<std::mutex> held_;
  UniqueFd dir_;
};

// A whole file's bytes followed by zeroed padding (a fast parser may read past the
// end of any line).
class Text {
public:
  std::string_view view() const { return {data_.get(), size_}; }

private:
  friend class JsonlFile;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// The lines that hold a record, in file order (the cap counts and keeps only those).
using RecordLines = std::function<std::vector<std::string_view>(std::string_view text)>;
// Writes the file anew from `rest`, a whole-line tail of its text (the cap's rewrite).
using Rewrite = std::function<Status(const std::filesystem::path &path, std::string_view rest)>;

class JsonlFile {
public:
  // `name`: the file's name in the data directory; `noun`: what error texts call it
  // ("Could not read log: ...").
  JsonlFile(std::string_view name, std::string_view noun, Cap cap) : name_(name), noun_(noun), cap_(cap) {}
  JsonlFile(const JsonlFile &) = delete;
  JsonlFile &operator=(const JsonlFile &) = delete;

  std::string_view name() const { return name_; }
  const Cap &cap() const { return cap_; }

  // Full path; creates the data directory (not the file) and keeps it private to the
  // user (0700). Errors: "No app data directory: {}", "Could not create {dir}: {}".
  Expected<std::filesystem::path> path() const;

  // Waits for both locks; fails only when the data directory cannot be opened
  // ("Could not lock {noun}: {}"). Once held, it removes the temporary files that
  // rewrites killed mid-way left behind (those of processes that no longer run).
  Expected<FileLock> lock() const;

  // The temporary file a rewrite of `file` goes through (same directory, named with
  // the writing process's id).
  std::filesystem::path temp_path(const std::filesystem::path &file) const;

  // The file opened for reading; nullopt for a missing file (an empty one). Only a
  // regular file is read, and the open never waits: a FIFO would block the reader
  // (and everyone waiting for the lock), a device such as /dev/zero never ends.
  // Error: "Could not read {noun}: {}".
  Expected<std::optional<RegularFile>> open_for_reading(const std::filesystem::path &path) const;

  // The whole file with `padding` zero bytes after it; nullopt for a missing file.
  // Lines are not checked here: readers skip damaged ones. Error as open_for_reading.
  Expected<std::optional<Text>> load(const std::filesystem::path &path, std::size_t padding = 0) const;

  // Appends each line (without its line feed) as a line of its own. A last line left
  // without its line feed (a write cut short by a full disk, an edit by hand) is
  // closed first, so it cannot swallow the first new line; a partly written line is
  // taken back, the lines before it stay. Errors: "Could not open {noun}: {}",
  // "Could not append: {}".
  Status append(const std::filesystem::path &path, std::span<const std::string> lines) const;

  // Replaces the whole content. Error: "Could not write {noun}: {}".
  Status replace(const std::filesystem::path &path, std::string_view content) const;

  // Deletes the file if there is one. Error: "Could not clear {noun}: {}".
  Status remove(const std::filesystem::path &path) const;

  // The size cap (see Cap), run after an append. `rewrite` receives the whole-line
  // tail of the file that holds the newest records kept; it decides what of it to
  // write (dropping damaged lines, say). A file at or below the byte limit is not read.
  Status apply_cap(const std::filesystem::path &path, std::size_t padding, const RecordLines &record_lines,
                   const Rewrite &rewrite) const;

private:
  void remove_stale_rewrites(const std::filesystem::path &dir) const;

  std::string name_;
  std::string noun_;
  Cap cap_;
  mutable std::mutex mutex_;
};

// A line as readers see it: the CR of a CRLF dropped; nullopt for a blank line.
std::optional<std::string_view> content_of(std::string_view line);

// Calls fn for every line that is not blank; a CR before the LF is dropped and a
// last line without LF counts.
template <class Fn> void for_each_line(std::string_view text, Fn &&fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void *nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - text.data()) : text.size();
    if (auto line = content_of(text.substr(pos, end - pos)))
      fn(*line);
    pos = end + 1;
  }
}

} // namespace anvil::jsonl
