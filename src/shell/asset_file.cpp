/*
 * Decides which asset URLs a page may read and builds the reply for each. serve_asset strips the
 * scheme and host, asset_relative_path decodes the path and checks it against the root's segments,
 * open_beneath opens the file without following links, and resolve_range chooses the whole file,
 * one part or a 416 from the Range header. Whole files go back as an open descriptor to stream,
 * while parts are read into memory, capped at 16 MiB. Every reply, refusals included, carries the
 * app origin's CORS header.
 */
#include "asset_file.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <span>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/read_file.h"
#include "nomad/library.h"

namespace anvil::shell {

Expected<std::filesystem::path> asset_root() {
  TRY(library, nomad::library_root());
  return library / "maps";
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment; a segment that decodes to a slash, a backslash
// or NUL is refused, since it would change what the path names.
Expected<std::string> decode_segment(std::string_view segment) {
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    // An escape needs two hex digits after it, so "%4" at the end or "%zz" fails, while "a%20b"
    // gives "a b".
    if (c == '%') {
      if (i + 2 >= segment.size())
        return fail("malformed percent escape");
      int hi = hex_value(segment[i + 1]), lo = hex_value(segment[i + 2]);
      if (hi < 0 || lo < 0)
        return fail("malformed percent escape");
      c = char(hi * 16 + lo);
      i += 2;
    }
    // The check runs after decoding, so "%2F", "%5C" and "%00" are caught as well as a literal
    // backslash.
    if (c == '/' || c == '\\' || c == '\0')
      return fail("encoded separator or NUL in path");
    out.push_back(c);
  }
  return out;
}

} // namespace

Expected<std::string> asset_relative_path(std::string_view url_path, const std::filesystem::path &root) {
  // Drop a query or fragment; they are not part of the file name.
  if (auto cut = url_path.find_first_of("?#"); cut != std::string_view::npos)
    url_path = url_path.substr(0, cut);
  if (url_path.empty() || url_path.front() != '/')
    return fail("asset path must be absolute");
  std::vector<std::string> segments;
  size_t pos = 1;
  // Splits on every slash after the leading one. "/" alone or a trailing slash gives an empty
  // segment, which is refused, and "%2E%2E" decodes to ".." before the check.
  while (pos <= url_path.size()) {
    size_t next = url_path.find('/', pos);
    if (next == std::string_view::npos)
      next = url_path.size();
    TRY(segment, decode_segment(url_path.substr(pos, next - pos)));
    if (segment.empty() || segment == "." || segment == "..")
      return fail("empty, '.' or '..' segment in asset path");
    segments.push_back(std::move(segment));
    pos = next + 1;
  }
  // The decoded path must start with the root's own segments.
  std::vector<std::string> root_segments;
  // The root is compared segment by segment, not as a string prefix, so root /data/maps does not
  // admit /data/mapsold/x. The path also needs at least one segment beyond the root.
  for (const auto &part : root.lexically_normal()) {
    if (part == "/")
      continue;
    if (!part.empty())
      root_segments.push_back(part.string());
  }
  if (segments.size() <= root_segments.size())
    return fail("asset path is outside the allowed folder");
  for (size_t i = 0; i < root_segments.size(); ++i)
    if (segments[i] != root_segments[i])
      return fail("asset path is outside the allowed folder");
  // Example: root /lib/maps and path /lib/maps/a/b.pmtiles give "a/b.pmtiles".
  std::string relative;
  for (size_t i = root_segments.size(); i < segments.size(); ++i) {
    if (!relative.empty())
      relative.push_back('/');
    relative += segments[i];
  }
  return relative;
}

Expected<OpenedAsset> open_beneath(const std::filesystem::path &root, const std::string &relative) {
  auto file = open_regular_file_beneath(root, relative, Symlinks::Refuse);
  if (!file) {
    // An error code of 0 or EISDIR is reported as not a regular file, and any other error carries
    // the opener's own message.
    if (file.error().code == 0 || file.error().code == EISDIR)
      return fail(fmt::format("{} is not a regular file", relative));
    return fail(fmt::format("cannot open {}: {}", relative, file.error().message));
  }
  return OpenedAsset{std::move(file->fd), file->size()};
}

namespace {
// Accepts only a whole string of decimal digits that fits in 64 bits. A sign, inner spaces,
// trailing text or overflow gives nullopt.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.empty())
    return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size())
    return std::nullopt;
  return v;
}
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}
} // namespace

// Anything unreadable falls back to Whole, so a bad header still gets the full file. Only a
// well-formed range past the end is Unsatisfiable.
RangeAnswer resolve_range(std::optional<std::string_view> header, uint64_t size) {
  if (!header)
    return {};
  std::string_view h = trim(*header);
  constexpr std::string_view unit = "bytes=";
  if (h.size() < unit.size() || h.substr(0, unit.size()) != unit)
    return {};
  h = trim(h.substr(unit.size()));
  if (h.find(',') != std::string_view::npos)
    return {}; // several ranges: send the whole file
  auto dash = h.find('-');
  if (dash == std::string_view::npos)
    return {};
  auto first = trim(h.substr(0, dash));
  auto last = trim(h.substr(dash + 1));
  // Suffix form with size 1000: "bytes=-300" gives 700-999 and "bytes=-5000" gives 0-999.
  // "bytes=-0" or an empty file is Unsatisfiable.
  if (first.empty()) {
    auto suffix = parse_u64(last);
    if (!suffix)
      return {};
    if (*suffix == 0 || size == 0)
      return {RangeKind::Unsatisfiable, {}};
    uint64_t n = std::min(*suffix, size);
    return {RangeKind::Partial, {size - n, size - 1}};
  }
  auto start = parse_u64(first);
  if (!start)
    return {};
  std::optional<uint64_t> end;
  if (!last.empty()) {
    end = parse_u64(last);
    if (!end || *end < *start)
      return {};
  }
  // With size 1000, "bytes=500-" gives 500-999, "bytes=900-2000" is cut to 900-999, and
  // "bytes=1000-" is Unsatisfiable.
  if (*start >= size)
    return {RangeKind::Unsatisfiable, {}};
  uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
  return {RangeKind::Partial, {*start, stop}};
}

const char *mime_type_of(const std::string &path) {
  // Only the last extension is compared, and case counts, so "a.PNG" and "a.png.gz" both get
  // application/octet-stream.
  auto ext = std::filesystem::path(path).extension().string();
  if (ext == ".html")
    return "text/html";
  if (ext == ".js" || ext == ".mjs")
    return "text/javascript";
  if (ext == ".css")
    return "text/css";
  if (ext == ".json")
    return "application/json";
  if (ext == ".svg")
    return "image/svg+xml";
  if (ext == ".png")
    return "image/png";
  if (ext == ".ico")
    return "image/x-icon";
  if (ext == ".woff2")
    return "font/woff2";
  if (ext == ".wasm")
    return "application/wasm";
  if (ext == ".mp3")
    return "audio/mpeg";
  if (ext == ".wav")
    return "audio/wav";
  return "application/octet-stream";
}

namespace {

AssetResponse refusal(int status, std::string message) {
  AssetResponse out;
  out.status = status;
  out.content_type = "text/plain";
  out.headers = {{"Access-Control-Allow-Origin", std::string(app_origin)}};
  out.length = message.size();
  out.body = std::move(message);
  return out;
}

} // namespace

AssetResponse serve_asset(std::string_view uri, std::optional<std::string_view> range_header) {
  auto root = asset_root();
  if (!root)
    return refusal(404, root.error());
  std::string_view rest = uri;
  rest.remove_prefix(std::min(rest.size(), std::strlen("asset://")));
  auto slash = rest.find('/');
  std::string_view url_path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  auto relative = asset_relative_path(url_path, *root);
  if (!relative)
    return refusal(403, relative.error());
  auto opened = open_beneath(*root, *relative);
  if (!opened)
    return refusal(404, opened.error());

  auto answer = resolve_range(range_header, opened->size);
  AssetResponse out;
  out.headers = {{"Access-Control-Allow-Origin", std::string(app_origin)},
                 {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
                 {"Accept-Ranges", "bytes"}};
  if (answer.kind == RangeKind::Unsatisfiable) {
    out.status = 416;
    out.content_type = "application/octet-stream";
    out.headers.emplace_back("Content-Range", fmt::format("bytes */{}", opened->size));
    return out;
  }
  out.content_type = mime_type_of(*relative);
  if (answer.kind == RangeKind::Whole) {
    // The web view reads the stream to its end: large files are streamed, not loaded.
    out.stream = std::move(opened->fd);
    out.length = opened->size;
    return out;
  }
  // A range is read into memory, at most max_range_bytes of it; a longer request is
  // answered with its first part, which the Content-Range header states.
  constexpr uint64_t max_range_bytes = 16u << 20;
  ByteRange range = answer.range;
  // Example: a request for 0-99,999,999 becomes 0-16,777,215, and the Content-Range below reports
  // that shorter span.
  if (range.length() > max_range_bytes)
    range.end = range.start + max_range_bytes - 1;
  std::string data(range.length(), '\0');
  size_t got = 0;
  // read_some_at may return fewer bytes than asked, so reading goes on at the next offset until
  // the buffer is full. An error or end of file stops it, and a short result gets a 500.
  while (got < data.size()) {
    auto n = read_some_at(opened->fd.get(), std::span<char>(data.data() + got, data.size() - got), range.start + got);
    if (!n || *n == 0)
      break;
    got += *n;
  }
  if (got != data.size())
    return refusal(500, "read failed");
  out.status = 206;
  out.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.end, opened->size));
  out.length = data.size();
  out.body = std::move(data);
  return out;
}

} // namespace anvil::shell
