// The ledger file: its place and lock, reading it whole, appending, rewriting and the
// size cap, through the JSON Lines discipline of lib/jsonl_file.h. The query is in
// ledger_query.cpp.
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "telemetry/ledger.h"
#include "telemetry/ledger_scan.h"
#include "telemetry/line_reader.h"

namespace anvil::telemetry {

namespace {

// The fast parser may read this far past the end of any line.
constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;

// The whole ledger as text; nullopt for a missing ledger (an empty one).
Expected<std::optional<jsonl::Text>> load(const std::filesystem::path &path) {
  return ledger_file().load(path, padding);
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

Status write_all_at(const std::filesystem::path &path, std::span<const TelemetryEvent> events) {
  std::string buffer;
  buffer.reserve(events.size() * 256);
  for (const auto &e : events) {
    TRY(line, encode_line(e));
    buffer += line;
    buffer.push_back('\n');
  }
  return ledger_file().replace(path, buffer);
}

} // namespace

const jsonl::JsonlFile &ledger_file() {
  static const jsonl::JsonlFile file(
      ledger_file_name, "log",
      jsonl::Cap{.bytes = cap_bytes, .records = cap_records, .keep_records = cap_keep_records});
  return file;
}

Expected<LedgerLock> lock() { return ledger_file().lock(); }

Expected<std::filesystem::path> log_path() { return ledger_file().path(); }

std::filesystem::path rewrite_temp_path(const std::filesystem::path &ledger) { return ledger_file().temp_path(ledger); }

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
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const auto &e : events) {
    TRY(line, encode_line(e));
    lines.push_back(std::move(line));
  }
  TRY_VOID(ledger_file().append(path, lines));
  // The kept tail is decoded like any ledger text and written anew, which also drops
  // the lines that did not decode.
  return ledger_file().apply_cap(
      path, padding, record_lines,
      [](const std::filesystem::path &at, std::string_view rest) { return write_all_at(at, decode_all(rest)); });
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
  return ledger_file().remove(path);
}

Expected<std::string> file_path_text() {
  TRY(path, log_path());
  return utf8_lossy(path.native());
}

} // namespace anvil::telemetry
