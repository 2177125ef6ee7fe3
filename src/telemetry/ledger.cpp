#include "telemetry/ledger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lib/config.h"

namespace anvil::telemetry {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Deeper lines fail the fast parser and go to the authoritative decoder, which
// refuses them with the same limit.
constexpr size_t parser_max_depth = 128;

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

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own error (0 or an errno).
  int close() {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0)
      err = errno;
    fd_ = -1;
    return err;
  }

private:
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The whole ledger as text; nullopt when the file cannot even be looked at (a
// missing ledger is an empty one).
Expected<std::optional<LedgerText>> load(const std::filesystem::path &path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::optional<LedgerText>{};
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(fmt::format("Could not read log: {}", errno_text(errno)));
  TRY(text, LedgerText::read(fd.get(), static_cast<std::size_t>(st.st_size)));
  if (!is_valid_utf8(text.view()))
    return fail("Could not read log: stream did not contain valid UTF-8");
  return std::optional<LedgerText>{std::move(text)};
}

// Calls fn for every line that is not blank; a CR before the LF is dropped and a
// last line without LF counts.
template <class Fn> void for_each_line(std::string_view text, Fn &&fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void *nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - text.data()) : text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string_view::npos)
      fn(line);
    pos = end + 1;
  }
}

// --- Decoding lines ---

// Decodes ledger lines. The fast path parses with simdjson and accepts a line only
// when every member it knows is well typed; anything else (bad JSON, numbers simdjson
// cannot hold, repeated members, wrong types) goes to the registry's own decoder,
// which decides. So both paths accept exactly the same lines and agree on values.
class LineDecoder {
public:
  LineDecoder() {
    // On failure the parser allocates on first use, with the default depth limit.
    [[maybe_unused]] auto err = parser_.allocate(64 * 1024, parser_max_depth);
  }

  // The two members the filters need; views stay valid until the next call.
  struct Probe {
    std::string_view model;
    std::string_view event_type;
  };

  std::optional<Probe> probe(std::string_view line) {
    simdjson::dom::element root;
    if (parse(line).get(root) == simdjson::SUCCESS) {
      Probe p;
      if (visit(root, nullptr, &p))
        return p;
    }
    auto slow = decode_slow(line);
    if (!slow)
      return std::nullopt;
    slow_ = std::move(*slow);
    return Probe{slow_.model, slow_.event_type};
  }

  std::optional<TelemetryEvent> decode(std::string_view line) {
    simdjson::dom::element root;
    if (parse(line).get(root) == simdjson::SUCCESS) {
      TelemetryEvent e;
      if (visit(root, &e, nullptr))
        return e;
    }
    return decode_slow(line);
  }

private:
  simdjson::simdjson_result<simdjson::dom::element> parse(std::string_view line) {
    // The ledger buffer carries the padding past every line, so no copy is needed.
    return parser_.parse(line.data(), line.size(), false);
  }

  static std::optional<TelemetryEvent> decode_slow(std::string_view line) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded())
      return std::nullopt;
    auto e = decode_event(j);
    if (!e)
      return std::nullopt;
    return std::move(*e);
  }

  static bool text(simdjson::dom::element v, std::string *out, std::string_view *view) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS)
      return false;
    if (out)
      out->assign(s);
    if (view)
      *view = s;
    return true;
  }

  static bool number(simdjson::dom::element v, double *out) {
    switch (v.type()) {
    case simdjson::dom::element_type::INT64:
      if (out)
        *out = static_cast<double>(int64_t(v));
      return true;
    case simdjson::dom::element_type::UINT64:
      if (out)
        *out = static_cast<double>(uint64_t(v));
      return true;
    case simdjson::dom::element_type::DOUBLE:
      if (out)
        *out = double(v);
      return true;
    default:
      return false;
    }
  }

  static bool level(simdjson::dom::element v, uint32_t *out) {
    uint64_t n = 0;
    if (v.type() == simdjson::dom::element_type::INT64) {
      int64_t i = int64_t(v);
      if (i < 0)
        return false;
      n = static_cast<uint64_t>(i);
    } else if (v.type() == simdjson::dom::element_type::UINT64) {
      n = uint64_t(v);
    } else {
      return false;
    }
    if (n > UINT32_MAX)
      return false;
    if (out)
      *out = static_cast<uint32_t>(n);
    return true;
  }

  // metadata as stored: members sorted by name bytes, the last of repeated names kept.
  static bool to_json(simdjson::dom::element v, Json &out) {
    using T = simdjson::dom::element_type;
    switch (v.type()) {
    case T::ARRAY: {
      out = Json::array();
      for (auto item : simdjson::dom::array(v)) {
        Json child;
        if (!to_json(item, child))
          return false;
        out.push_back(std::move(child));
      }
      return true;
    }
    case T::OBJECT: {
      std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
      for (auto field : simdjson::dom::object(v))
        members.emplace_back(field.key, field.value);
      std::stable_sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
      out = Json::object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].first == members[i].first)
          continue;
        Json child;
        if (!to_json(members[i].second, child))
          return false;
        out.emplace(std::string(members[i].first), std::move(child));
      }
      return true;
    }
    case T::INT64: {
      int64_t i = int64_t(v);
      // Non-negative integers read as unsigned, as the registry's parser reads them.
      out = i < 0 ? Json(i) : Json(static_cast<uint64_t>(i));
      return true;
    }
    case T::UINT64:
      out = uint64_t(v);
      return true;
    case T::DOUBLE:
      out = double(v);
      return true;
    case T::STRING:
      out = std::string(std::string_view(v));
      return true;
    case T::BOOL:
      out = bool(v);
      return true;
    case T::NULL_VALUE:
      out = nullptr;
      return true;
    }
    return false;
  }

  // Checks a record and fills `full` (every field) or `probe` (filter fields only).
  static bool visit(simdjson::dom::element root, TelemetryEvent *full, Probe *probe) {
    simdjson::dom::object obj;
    if (root.get_object().get(obj) != simdjson::SUCCESS)
      return false;
    unsigned seen = 0;
    for (auto field : obj) {
      std::string_view k = field.key;
      auto v = field.value;
      bool ok = true;
      unsigned bit = 0;
      if (k == "id") {
        bit = 1;
        ok = text(v, full ? &full->id : nullptr, nullptr);
      } else if (k == "created_at") {
        bit = 2;
        ok = text(v, full ? &full->created_at : nullptr, nullptr);
      } else if (k == "session_id") {
        bit = 4;
        ok = text(v, full ? &full->session_id : nullptr, nullptr);
      } else if (k == "model") {
        bit = 8;
        ok = text(v, full ? &full->model : nullptr, probe ? &probe->model : nullptr);
      } else if (k == "event_type") {
        bit = 16;
        ok = text(v, full ? &full->event_type : nullptr, probe ? &probe->event_type : nullptr);
      } else if (k == "tokens_consumed") {
        bit = 32;
        ok = number(v, full ? &full->tokens_consumed : nullptr);
      } else if (k == "cost_usd") {
        bit = 64;
        ok = number(v, full ? &full->cost_usd : nullptr);
      } else if (k == "rft_level") {
        bit = 128;
        ok = level(v, full ? &full->rft_level : nullptr);
      } else if (k == "wandb_mode") {
        bit = 256;
        ok = text(v, full ? &full->wandb_mode : nullptr, nullptr);
      } else if (k == "metadata") {
        if (seen & 512)
          return false; // a repeated metadata: let the slow path decide
        seen |= 512;
        if (full && !v.is_null()) {
          Json m;
          if (!to_json(v, m))
            return false;
          full->metadata = std::move(m);
        }
        continue;
      } else {
        continue;
      }
      if (!ok || (seen & bit))
        return false;
      seen |= bit;
    }
    return (seen & 511) == 511;
  }

  simdjson::dom::parser parser_;
  TelemetryEvent slow_;
};

// Runs work(chunk) over consecutive whole-line chunks of `text` on up to four threads
// (one per core) and joins the per-chunk results in file order. A full ledger is
// re-read at every page change and keystroke of the log viewer's filter, so the
// parse is spread over the cores; small ledgers stay on the calling thread.
template <class Work> auto in_chunks(std::string_view text, Work work) -> decltype(work(text)) {
  constexpr std::size_t min_chunk = 512 * 1024;
  std::size_t parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  parts = std::min(parts, std::max<std::size_t>(1, text.size() / min_chunk));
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
  using Result = decltype(work(text));
  std::vector<Result> results(chunks.size());
  std::vector<std::exception_ptr> errors(chunks.size());
  auto run = [&](std::size_t i) {
    try {
      results[i] = work(chunks[i]);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::size_t> here = {0}; // chunks the calling thread runs
  for (std::size_t i = 1; i < chunks.size(); ++i) {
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
  Result all = std::move(results[0]);
  for (std::size_t i = 1; i < results.size(); ++i)
    all.insert(all.end(), std::make_move_iterator(results[i].begin()), std::make_move_iterator(results[i].end()));
  return all;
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

Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `bytes` to a temporary file beside `path`, flushes it, and renames it over
// `path`. Errors are system texts.
Status replace_file(const std::filesystem::path &path, std::string_view bytes) {
  auto temp = rewrite_temp_path(path);
  auto abandon = [&](int err) -> Status {
    ::unlink(temp.c_str());
    return fail(errno_text(err));
  };
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0)
    return fail(errno_text(errno));
  // Keep the permissions of the ledger being replaced.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && ::fchmod(fd.get(), st.st_mode & 07777) != 0)
    return abandon(errno);
  if (auto written = write_fully(fd.get(), bytes); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0)
    return abandon(errno);
  if (int err = fd.close(); err != 0)
    return abandon(err);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return abandon(errno);
  // Make the rename itself durable; the data is safe whatever this answers.
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0)
    ::fsync(dir.get());
  return {};
}

Status write_all_at(const std::filesystem::path &path, std::span<const TelemetryEvent> events) {
  std::string buffer;
  buffer.reserve(events.size() * 256);
  for (const auto &e : events) {
    TRY(line, encode_line(e));
    buffer += line;
    buffer.push_back('\n');
  }
  if (auto replaced = replace_file(path, buffer); !replaced)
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
  // decoded like any ledger text.
  std::string_view rest(lines[lines.size() - cap_records].data(),
                        text->view().data() + text->view().size() - lines[lines.size() - cap_records].data());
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

std::unique_lock<std::mutex> lock() { return std::unique_lock(ledger_mutex); }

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

Status write_all(std::span<const TelemetryEvent> events) {
  TRY(path, log_path());
  return write_all_at(path, events);
}

Status append(std::span<const TelemetryEvent> events) {
  if (events.empty())
    return {};
  auto held = lock();
  TRY(path, log_path());
  {
    Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0)
      return fail(fmt::format("Could not open log: {}", errno_text(errno)));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return fail(fmt::format("Could not append: {}", errno_text(errno)));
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
  auto held = lock();
  TRY(path, log_path());
  TRY(text, load(path));
  TelemetryPage page;
  if (!text)
    return page;
  std::optional<std::string> filter;
  if (query.model_filter && !query.model_filter->empty())
    filter = to_lower(*query.model_filter);
  auto matches = in_chunks(text->view(), [&](std::string_view chunk) { // file order, oldest first
    LineDecoder decoder;
    std::vector<std::string_view> kept;
    std::string lowered;
    for_each_line(chunk, [&](std::string_view line) {
      auto probe = decoder.probe(line);
      if (!probe || !category_keeps(query.category, probe->event_type))
        return;
      if (filter) {
        lower_into(lowered, probe->model);
        if (lowered.find(*filter) == std::string::npos)
          return;
      }
      kept.push_back(line);
    });
    return kept;
  });
  page.total = matches.size();
  if (query.offset >= page.total)
    return page;
  std::uint64_t count = std::min<std::uint64_t>(query.limit, page.total - query.offset);
  page.rows.reserve(count);
  LineDecoder decoder;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Newest first: the k-th row is the k-th match counted from the end.
    auto line = matches[page.total - 1 - query.offset - i];
    if (auto e = decoder.decode(line))
      page.rows.push_back(std::move(*e));
  }
  return page;
}

Status delete_event(std::string_view id) {
  auto held = lock();
  TRY(path, log_path());
  TRY(events, read_all());
  std::erase_if(events, [&](const TelemetryEvent &e) { return e.id == id; });
  return write_all_at(path, events);
}

Status clear() {
  auto held = lock();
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

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Unicode §3.9 (Table 3-7): the allowed range of the second byte depends on the
    // first; a maximal invalid subsequence becomes one U+FFFD.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      need = 1;
    else if (c == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC)
      need = 2;
    else if (c == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF)
      need = 2;
    else if (c == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
      need = 3;
    else if (c == 0xF4) {
      need = 3;
      hi = 0x8F;
    }
    std::size_t j = i + 1;
    bool whole = need > 0;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      unsigned char lower = k == 0 ? lo : 0x80, upper = k == 0 ? hi : 0xBF;
      if (j >= n || s[j] < lower || s[j] > upper) {
        whole = false;
        break;
      }
    }
    if (whole)
      out.append(bytes.data() + i, j - i);
    else
      out += "\xEF\xBF\xBD";
    i = j;
  }
  return out;
}

} // namespace anvil::telemetry
