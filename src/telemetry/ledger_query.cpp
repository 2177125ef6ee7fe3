// The ledger's query: the category and model filters, the count and one page, newest
// first. The file operations it relies on are in ledger_file.cpp.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include <fmt/format.h>
#include <simdjson.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "telemetry/ledger.h"
#include "telemetry/ledger_scan.h"
#include "telemetry/line_reader.h"

namespace anvil::telemetry {

namespace {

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
    auto n = read_some_at(fd, std::span<char>(buffer.get() + have, capacity - have), base + have);
    if (!n)
      return fail(fmt::format("Could not read log: {}", n.error()));
    eof = *n == 0;
    have += *n;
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
        if (auto line = scan::content_of({buffer.get() + pos, stop - pos}))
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
    auto n = read_some_at(fd, std::span<char>(buffer.data() + got, span.size - got), span.offset + got);
    if (!n || *n == 0)
      return std::nullopt;
    got += *n;
  }
  return std::string_view(buffer.data(), span.size);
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

} // namespace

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
  TRY(file, scan::open_for_reading(path));
  TelemetryPage page;
  if (!file)
    return page;
  const int fd = file->fd.get();
  std::optional<std::string> filter;
  if (query.model_filter && !query.model_filter->empty())
    filter = to_lower(*query.model_filter);
  // Only the places of matching lines are kept while the whole file is scanned; the
  // few lines of the page are read again at the end.
  const std::size_t size = static_cast<std::size_t>(file->size());
  const std::size_t parts = scan::parts_for(size);
  auto found = scan::on_threads(parts, [&](std::size_t i) -> Expected<std::vector<LineSpan>> {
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

std::string to_lower(std::string_view text) {
  std::string out;
  lower_into(out, text);
  return out;
}

} // namespace anvil::telemetry
