// The ledger file: its place and lock, reading it whole, appending, rewriting
// through a temporary file, and the size cap. The query is in ledger_query.cpp.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <signal.h>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>

#include "lib/config.h"
#include "lib/files.h"
#include "lib/syscall.h"
#include "telemetry/ledger.h"
#include "telemetry/ledger_scan.h"
#include "telemetry/line_reader.h"

namespace anvil::telemetry {

namespace {

// --- Reading the file ---

// The ledger's bytes followed by the zeroed padding the fast parser may read past
// the end of any line.
class LedgerText {
public:
  std::string_view view() const { return {data_.get(), size_}; }

  static Expected<LedgerText> read(int fd, std::size_t size_hint) {
    LedgerText text;
    std::size_t capacity = size_hint + 1;
    text.data_.reset(new char[capacity + simdjson::SIMDJSON_PADDING]); // left uninitialised: read() fills it
    for (;;) {
      if (text.size_ == capacity) { // the file grew since it was measured
        capacity *= 2;
        std::unique_ptr<char[]> bigger(new char[capacity + simdjson::SIMDJSON_PADDING]);
        std::memcpy(bigger.get(), text.data_.get(), text.size_);
        text.data_ = std::move(bigger);
      }
      auto n = read_some(fd, std::span<char>(text.data_.get() + text.size_, capacity - text.size_));
      if (!n)
        return fail(fmt::format("Could not read log: {}", n.error()));
      if (*n == 0)
        break;
      text.size_ += *n;
    }
    std::memset(text.data_.get() + text.size_, 0, capacity - text.size_ + simdjson::SIMDJSON_PADDING);
    return text;
  }

private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// The whole ledger as text; nullopt for a missing ledger (an empty one). Lines are
// not checked here: a damaged line, invalid UTF-8 included, is skipped by readers.
Expected<std::optional<LedgerText>> load(const std::filesystem::path &path) {
  TRY(file, scan::open_for_reading(path));
  if (!file)
    return std::optional<LedgerText>{};
  TRY(text, LedgerText::read(file->fd.get(), static_cast<std::size_t>(file->size())));
  return std::optional<LedgerText>{std::move(text)};
}

// Runs work(chunk) over consecutive whole-line chunks of `text` and joins the
// per-chunk results in file order.
template <class Work> auto in_chunks(std::string_view text, Work work) -> decltype(work(text)) {
  std::size_t parts = scan::parts_for(text.size());
  if (parts == 1)
    return work(text);
  std::vector<std::string_view> chunks;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= parts && start < text.size(); ++i) {
    std::size_t end = i == parts ? text.size() : std::max(start, text.size() * i / parts);
    if (end < text.size()) {
      auto nl = text.find('\n', end);
      end = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    chunks.push_back(text.substr(start, end - start));
    start = end;
  }
  auto results = scan::on_threads(chunks.size(), [&](std::size_t i) { return work(chunks[i]); });
  auto all = std::move(results[0]);
  for (std::size_t i = 1; i < results.size(); ++i)
    all.insert(all.end(), std::make_move_iterator(results[i].begin()), std::make_move_iterator(results[i].end()));
  return all;
}

// The lines that hold a record, in file order.
std::vector<std::string_view> record_lines(std::string_view text) {
  return in_chunks(text, [](std::string_view chunk) {
    LineDecoder decoder;
    std::vector<std::string_view> lines;
    scan::for_each_line(chunk, [&](std::string_view line) {
      if (decoder.probe(line))
        lines.push_back(line);
    });
    return lines;
  });
}

// Every record of `text`, in file order.
std::vector<TelemetryEvent> decode_all(std::string_view text) {
  return in_chunks(text, [](std::string_view chunk) {
    LineDecoder decoder;
    std::vector<TelemetryEvent> events;
    scan::for_each_line(chunk, [&](std::string_view line) {
      if (auto e = decoder.decode(line))
        events.push_back(std::move(*e));
    });
    return events;
  });
}

// --- Writing the file ---

Status write_all_at(const std::filesystem::path &path, std::span<const TelemetryEvent> events) {
  std::string buffer;
  buffer.reserve(events.size() * 256);
  for (const auto &e : events) {
    TRY(line, encode_line(e));
    buffer += line;
    buffer.push_back('\n');
  }
  if (auto replaced = replace_file(path, buffer, rewrite_temp_path(path)); !replaced)
    return fail(fmt::format("Could not write log: {}", replaced.error()));
  return {};
}

Status apply_cap(const std::filesystem::path &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  if (static_cast<std::uintmax_t>(st.st_size) <= cap_bytes)
    return {};
  TRY(text, load(path));
  if (!text)
    return {};
  // Records of console size pass 10 MB well before 50,000 records; counting lines
  // (never fewer than records) spares those appends a parse of the whole ledger.
  auto view = text->view();
  auto line_bound = static_cast<std::size_t>(std::count(view.begin(), view.end(), '\n')) + 1;
  if (line_bound <= cap_records)
    return {};
  auto lines = record_lines(view);
  if (lines.size() <= cap_records)
    return {};
  // The newest records start inside the file; a whole-line view of the rest is
  // decoded like any ledger text. Cutting well below the limit leaves room for
  // thousands of appends before the next rewrite.
  const char *first_kept = lines[lines.size() - cap_keep_records].data();
  std::string_view rest(first_kept, text->view().data() + text->view().size() - first_kept);
  return write_all_at(path, decode_all(rest));
}

// --- Left-overs of killed rewrites ---

// The process that wrote a rewrite's temporary file, from its name; nullopt for any
// other file.
std::optional<pid_t> rewrite_temp_owner(std::string_view name) {
  const std::string prefix = fmt::format(".{}.", ledger_file_name);
  constexpr std::string_view suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0)
    return std::nullopt;
  return pid;
}

// Removes the temporary files that killed rewrites left in `dir`. The caller holds
// the lock, so no rewrite of this process is under way; another process's file is
// removed only when that process no longer exists. The folder holds a handful of
// files, so this costs little on every lock, and a window that runs for days also
// clears what a killed headless run left.
void remove_stale_rewrites(const std::filesystem::path &dir) {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    auto owner = rewrite_temp_owner(entry.path().filename().native());
    if (!owner)
      continue;
    if (*owner != ::getpid() && !(::kill(*owner, 0) != 0 && errno == ESRCH))
      continue; // its writer may still be at work
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

std::mutex ledger_mutex;

} // namespace

LedgerLock::LedgerLock(LedgerLock &&other) noexcept : held_(std::move(other.held_)), dir_(std::move(other.dir_)) {}

LedgerLock::~LedgerLock() = default; // closing the directory releases the advisory lock

Expected<LedgerLock> lock() {
  TRY(path, log_path());
  LedgerLock taken;
  taken.held_ = std::unique_lock(ledger_mutex);
  // The directory, not the ledger: a rewrite renames a new file over the ledger, and a
  // lock on the old file would not keep anyone out of the new one.
  taken.dir_ =
      UniqueFd(retry_on_eintr([&] { return ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (taken.dir_.get() < 0)
    return fail(fmt::format("Could not lock log: {}", errno_text(errno)));
  if (retry_on_eintr([&] { return ::flock(taken.dir_.get(), LOCK_EX); }) != 0)
    return fail(fmt::format("Could not lock log: {}", errno_text(errno)));
  remove_stale_rewrites(path.parent_path());
  return taken;
}

Expected<std::filesystem::path> log_path() {
  auto dir = config::app_data_dir();
  if (!dir)
    return fail(fmt::format("No app data directory: {}", dir.error()));
  if (auto made = config::make_private_dir(*dir); !made)
    return fail(fmt::format("Could not create {}: {}", dir->string(), made.error()));
  return *dir / ledger_file_name;
}

std::filesystem::path rewrite_temp_path(const std::filesystem::path &ledger) {
  // Per process, so two instances of the application never share one; the process id
  // also tells a later start whether its writer is still alive.
  return ledger.parent_path() / fmt::format(".{}.{}.tmp", ledger.filename().string(), ::getpid());
}

Expected<std::vector<TelemetryEvent>> read_all() {
  TRY(path, log_path());
  TRY(text, load(path));
  if (!text)
    return std::vector<TelemetryEvent>{};
  return decode_all(text->view());
}

Status append(std::span<const TelemetryEvent> events) {
  if (events.empty())
    return {};
  TRY(held, lock());
  TRY(path, log_path());
  {
    auto file = open_regular_file(path, O_RDWR | O_APPEND | O_CREAT, 0666);
    if (!file)
      return fail(fmt::format("Could not open log: {}", file.error().message));
    const int fd = file->fd.get();
    off_t end = file->info.st_size;
    // A last line left without its line feed (a write cut short by a full disk, an
    // edit by hand) is closed first, so it cannot swallow the first new record.
    char last = '\n';
    if (end > 0 && read_some_at(fd, std::span<char>(&last, 1), std::uint64_t(end - 1)).value_or(0) == 1 &&
        last != '\n') {
      if (auto w = write_fully(fd, "\n"); !w)
        return fail(fmt::format("Could not append: {}", w.error()));
      ++end;
    }
    std::string line;
    for (const auto &e : events) {
      TRY(encoded, encode_line(e));
      line = std::move(encoded);
      line.push_back('\n');
      if (auto w = write_fully(fd, line); !w) {
        // Take back a partly written line; the records before it stay.
        (void)::ftruncate(fd, end);
        return fail(fmt::format("Could not append: {}", w.error()));
      }
      end += static_cast<off_t>(line.size());
    }
  }
  return apply_cap(path);
}

Status delete_event(std::string_view id) {
  TRY(held, lock());
  TRY(path, log_path());
  TRY(events, read_all());
  std::erase_if(events, [&](const TelemetryEvent &e) { return e.id == id; });
  return write_all_at(path, events);
}

Status clear() {
  TRY(held, lock());
  TRY(path, log_path());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  if (::unlink(path.c_str()) != 0)
    return fail(fmt::format("Could not clear log: {}", errno_text(errno)));
  return {};
}

Expected<std::string> file_path_text() {
  TRY(path, log_path());
  return utf8_lossy(path.native());
}

} // namespace anvil::telemetry
