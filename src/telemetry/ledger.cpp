#include "telemetry/ledger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lib/config.h"
#include "lib/files.h"
#include "lib/unique_fd.h"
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
      ssize_t n = ::read(fd, text.data_.get() + text.size_, capacity - text.size_);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return fail(fmt::format("Could not read log: {}", errno_text(errno)));
      }
      if (n == 0)
        break;
      text.size_ += static_cast<std::size_t>(n);
    }
    std::memset(text.data_.get() + text.size_, 0, capacity - text.size_ + simdjson::SIMDJSON_PADDING);
    return text;
  }

private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Why a file that is not a regular one cannot be the ledger. It is refused at once:
// a FIFO would block the reader (and everyone waiting for the ledger lock), a
// device such as /dev/zero never ends.
std::string not_regular_text(mode_t mode) {
  return S_ISDIR(mode) ? errno_text(EISDIR) : std::string("not a regular file");
}

// The ledger opened for reading, with its size when opened.
struct OpenLedger {
  UniqueFd fd;
  std::size_t size = 0;
};

// nullopt for a missing ledger (an empty one).
Expected<std::optional<OpenLedger>> open_for_reading(const std::filesystem::path &path) {
  // Non-blocking, so that opening a FIFO cannot wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT)
      return std::optional<OpenLedger>{};
    return fail(fmt::format("Could not read log: {}", errno_text(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(fmt::format("Could not read log: {}", errno_text(errno)));
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("Could not read log: {}", not_regular_text(st.st_mode)));
  return std::optional<OpenLedger>{OpenLedger{std::move(fd), static_cast<std::size_t>(st.st_size)}};
}

// The whole ledger as text; nullopt for a missing ledger (an empty one). Lines are
// not checked here: a damaged line, invalid UTF-8 included, is skipped by readers.
Expected<std::optional<LedgerText>> load(const std::filesystem::path &path) {
  TRY(file, open_for_reading(path));
  if (!file)
    return std::optional<LedgerText>{};
  TRY(text, LedgerText::read(file->fd.get(), file->size));
  return std::optional<LedgerText>{std::move(text)};
}

// A line as readers see it: the CR of a CRLF dropped; nullopt for a blank line.
std::optional<std::string_view> content_of(std::string_view line) {
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos)
    return std::nullopt;
  return line;
}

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

// How many parts to spread `bytes` of ledger over: one per core, at most four, and
// none smaller than 512 KB. A full ledger is re-read at every page change and
// keystroke of the log viewer's filter, so the parse is spread over the cores; small
// ledgers stay on the calling thread.
std::size_t parts_for(std::size_t bytes) {
  constexpr std::size_t min_part = 512 * 1024;
  std::size_t parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  return std::min(parts, std::max<std::size_t>(1, bytes / min_part));
}

// Runs work(i) for every i below n, on threads of their own where they can be had
// (the calling thread takes part 0 and any that found no thread), and answers the
// results in order of i.
template <class Work> auto on_threads(std::size_t n, Work work) {
  using Result = decltype(work(std::size_t{0}));
  std::vector<Result> results(n);
  std::vector<std::exception_ptr> errors(n);
  auto run = [&](std::size_t i) {
    try {
      results[i] = work(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::size_t> here = {0};
  for (std::size_t i = 1; i < n; ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error &) {
      here.push_back(i); // no thread to be had: do it here
    }
  }
  for (auto i : here)
    run(i);
  for (auto &t : threads)
    t.join();
  for (auto &e : errors)
    if (e)
      std::rethrow_exception(e);
  return results;
}

// Runs work(chunk) over consecutive whole-line chunks of `text` and joins the
// per-chunk results in file order.
template <class Work> auto in_chunks(std::string_view text, Work work) -> decltype(work(text)) {
  std::size_t parts = parts_for(text.size());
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
  auto results = on_threads(chunks.size(), [&](std::size_t i) { return work(chunks[i]); });
  auto all = std::move(results[0]);
  for (std::size_t i = 1; i < results.size(); ++i)
    all.insert(all.end(), std::make_move_iterator(results[i].begin()), std::make_move_iterator(results[i].end()));
  return all;
}

// A line's place in the ledger file, its line end left out.
struct LineSpan {
  std::uint64_t offset = 0;
  std::size_t size = 0;
};

// Calls fn(line, offset) for every line that starts in [begin, end) of the file,
// reading it block by block through one reused buffer (with the fast parser's padding
// after it), so that a reader that keeps only line places never holds the whole file.
// The line under way at `begin` belongs to the range before; a line that runs past
// `end` is read to its end, and `to_eof` goes on to the end of the file, which may
// have grown since it was measured. A file cut short meanwhile just ends early.
template <class Fn> Status scan_range(int fd, std::uint64_t begin, std::uint64_t end, bool to_eof, Fn &&fn) {
  std::size_t capacity = 256 * 1024;
  auto allocate = [](std::size_t bytes) {
    std::unique_ptr<char[]> buffer(new char[bytes + simdjson::SIMDJSON_PADDING]);
    std::memset(buffer.get() + bytes, 0, simdjson::SIMDJSON_PADDING);
    return buffer;
  };
  auto buffer = allocate(capacity);
  std::uint64_t base = begin > 0 ? begin - 1 : 0; // file offset of buffer[0]
  bool skipping = begin > 0;
  std::size_t have = 0;
  for (bool eof = false; !eof;) {
    if (have == capacity) { // a line longer than the buffer
      auto bigger = allocate(capacity * 2);
      std::memcpy(bigger.get(), buffer.get(), have);
      buffer = std::move(bigger);
      capacity *= 2;
    }
    ssize_t n = ::pread(fd, buffer.get() + have, capacity - have, static_cast<off_t>(base + have));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(fmt::format("Could not read log: {}", errno_text(errno)));
    }
    eof = n == 0;
    have += static_cast<std::size_t>(n);
    std::size_t pos = 0;
    while (pos < have) {
      const void *nl = std::memchr(buffer.get() + pos, '\n', have - pos);
      if (!nl && !eof)
        break; // the rest of this line is still to be read
      std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - buffer.get()) : have;
      if (skipping) {
        skipping = false;
      } else {
        if (base + pos >= end && !to_eof)
          return {};
        if (auto line = content_of({buffer.get() + pos, stop - pos}))
          fn(*line, base + pos);
      }
      pos = stop + 1;
    }
    pos = std::min(pos, have);
    std::memmove(buffer.get(), buffer.get() + pos, have - pos);
    base += pos;
    have -= pos;
    if (!skipping && base >= end && !to_eof)
      return {};
  }
  return {};
}

// The line at `span`, read into `buffer` with the fast parser's padding after it;
// nullopt when the file no longer holds it whole.
std::optional<std::string_view> read_line_at(int fd, LineSpan span, std::vector<char> &buffer) {
  buffer.assign(span.size + simdjson::SIMDJSON_PADDING, 0);
  std::size_t got = 0;
  while (got < span.size) {
    ssize_t n = ::pread(fd, buffer.data() + got, span.size - got, static_cast<off_t>(span.offset + got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer.data(), span.size);
}

// The lines that hold a record, in file order.
std::vector<std::string_view> record_lines(std::string_view text) {
  return in_chunks(text, [](std::string_view chunk) {
    LineDecoder decoder;
    std::vector<std::string_view> lines;
    for_each_line(chunk, [&](std::string_view line) {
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
    for_each_line(chunk, [&](std::string_view line) {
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

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void lower_into(std::string &out, std::string_view text) {
  if (is_ascii(text)) {
    out.resize(text.size());
    std::transform(text.begin(), text.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return;
  }
  out.clear();
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
}

bool category_keeps(Category category, std::string_view event_type) {
  switch (category) {
  case Category::All:
    return true;
  case Category::Tokens:
    return event_type == "token_tick";
  case Category::Threats:
    return event_type == "port_blocked" || event_type == "injection_blocked";
  case Category::Signatures:
    return event_type == "agent_signature";
  }
  return true;
}

std::mutex ledger_mutex;

} // namespace

LedgerLock::LedgerLock(LedgerLock &&other) noexcept : held_(std::move(other.held_)), dir_fd_(other.dir_fd_) {
  other.dir_fd_ = -1;
}

LedgerLock::~LedgerLock() {
  if (dir_fd_ >= 0)
    ::close(dir_fd_); // releases the advisory lock
}

Expected<LedgerLock> lock() {
  TRY(path, log_path());
  LedgerLock taken;
  taken.held_ = std::unique_lock(ledger_mutex);
  // The directory, not the ledger: a rewrite renames a new file over the ledger, and a
  // lock on the old file would not keep anyone out of the new one.
  taken.dir_fd_ = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (taken.dir_fd_ < 0)
    return fail(fmt::format("Could not lock log: {}", errno_text(errno)));
  while (::flock(taken.dir_fd_, LOCK_EX) != 0) {
    if (errno != EINTR)
      return fail(fmt::format("Could not lock log: {}", errno_text(errno)));
  }
  return taken;
}

Expected<std::filesystem::path> log_path() {
  auto dir = config::app_data_dir();
  if (!dir)
    return fail(fmt::format("No app data directory: {}", dir.error()));
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec)
    return fail(fmt::format("Could not create {}: {}", dir->string(), ec.message()));
  return *dir / ledger_file_name;
}

std::filesystem::path rewrite_temp_path(const std::filesystem::path &ledger) {
  // Per process, so two instances of the application never share one.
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
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd.get() < 0)
      return fail(fmt::format("Could not open log: {}", errno_text(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return fail(fmt::format("Could not append: {}", errno_text(errno)));
    if (!S_ISREG(st.st_mode))
      return fail(fmt::format("Could not open log: {}", not_regular_text(st.st_mode)));
    off_t end = st.st_size;
    // A last line left without its line feed (a write cut short by a full disk, an
    // edit by hand) is closed first, so it cannot swallow the first new record.
    char last = '\n';
    if (end > 0 && ::pread(fd.get(), &last, 1, end - 1) == 1 && last != '\n') {
      if (auto w = write_fully(fd.get(), "\n"); !w)
        return fail(fmt::format("Could not append: {}", w.error()));
      ++end;
    }
    std::string line;
    for (const auto &e : events) {
      TRY(encoded, encode_line(e));
      line = std::move(encoded);
      line.push_back('\n');
      if (auto w = write_fully(fd.get(), line); !w) {
        // Take back a partly written line; the records before it stay.
        (void)::ftruncate(fd.get(), end);
        return fail(fmt::format("Could not append: {}", w.error()));
      }
      end += static_cast<off_t>(line.size());
    }
  }
  return apply_cap(path);
}

Category category_from(const std::optional<std::string> &name) {
  if (!name)
    return Category::All;
  if (*name == "tokens")
    return Category::Tokens;
  if (*name == "threats")
    return Category::Threats;
  if (*name == "signatures")
    return Category::Signatures;
  return Category::All;
}

Expected<TelemetryPage> read_page(const PageQuery &query) {
  TRY(held, lock());
  TRY(path, log_path());
  TRY(file, open_for_reading(path));
  TelemetryPage page;
  if (!file)
    return page;
  const int fd = file->fd.get();
  std::optional<std::string> filter;
  if (query.model_filter && !query.model_filter->empty())
    filter = to_lower(*query.model_filter);
  // Only the places of matching lines are kept while the whole file is scanned; the
  // few lines of the page are read again at the end.
  const std::size_t size = file->size;
  const std::size_t parts = parts_for(size);
  auto found = on_threads(parts, [&](std::size_t i) -> Expected<std::vector<LineSpan>> {
    LineDecoder decoder;
    std::vector<LineSpan> kept;
    std::string lowered;
    auto scanned = scan_range(fd, size * i / parts, size * (i + 1) / parts, i + 1 == parts,
                              [&](std::string_view line, std::uint64_t offset) {
                                auto probe = decoder.probe(line);
                                if (!probe || !category_keeps(query.category, probe->event_type))
                                  return;
                                if (filter) {
                                  lower_into(lowered, probe->model);
                                  if (lowered.find(*filter) == std::string::npos)
                                    return;
                                }
                                kept.push_back({offset, line.size()});
                              });
    if (!scanned)
      return fail(scanned.error());
    return kept;
  });
  std::vector<LineSpan> matches;
  for (auto &part : found) {
    if (!part)
      return fail(part.error());
    matches.insert(matches.end(), part->begin(), part->end());
  }
  page.total = matches.size();
  if (query.offset >= page.total)
    return page;
  std::uint64_t count = std::min<std::uint64_t>(query.limit, page.total - query.offset);
  page.rows.reserve(count);
  LineDecoder decoder;
  std::vector<char> buffer;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Newest first: the k-th row is the k-th match counted from the end.
    auto line = read_line_at(fd, matches[page.total - 1 - query.offset - i], buffer);
    if (!line)
      continue;
    if (auto e = decoder.decode(*line))
      page.rows.push_back(std::move(*e));
  }
  return page;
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

std::string to_lower(std::string_view text) {
  std::string out;
  lower_into(out, text);
  return out;
}

} // namespace anvil::telemetry
