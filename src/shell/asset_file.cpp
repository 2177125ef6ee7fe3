#include "asset_file.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/files.h"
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
    if (c == '%') {
      if (i + 2 >= segment.size())
        return fail("malformed percent escape");
      int hi = hex_value(segment[i + 1]), lo = hex_value(segment[i + 2]);
      if (hi < 0 || lo < 0)
        return fail("malformed percent escape");
      c = char(hi * 16 + lo);
      i += 2;
    }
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
  std::string relative;
  for (size_t i = root_segments.size(); i < segments.size(); ++i) {
    if (!relative.empty())
      relative.push_back('/');
    relative += segments[i];
  }
  return relative;
}

Expected<OpenedAsset> open_beneath(const std::filesystem::path &root, const std::string &relative) {
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return fail(fmt::format("cannot open {}: {}", root.string(), errno_text(errno)));
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // glibc 2.36 has no openat2 wrapper.
  int fd = int(::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how));
  if (fd < 0)
    return fail(fmt::format("cannot open {}: {}", relative, errno_text(errno)));
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    return fail(fmt::format("cannot stat {}: {}", relative, errno_text(errno)));
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("{} is not a regular file", relative));
  return OpenedAsset{std::move(file), uint64_t(st.st_size)};
}

namespace {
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
  if (*start >= size)
    return {RangeKind::Unsatisfiable, {}};
  uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
  return {RangeKind::Partial, {*start, stop}};
}

} // namespace anvil::shell
