// The asset: scheme's file rules, free of GTK: which paths a page may read (only
// beneath the library's maps folder), how an HTTP Range header maps onto a file, and
// the whole answer to a request, built where waiting is harmless (never the window
// thread: a FIFO or a slow disk would hold every window event behind it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace anvil::shell {

// The library's maps folder (nomad::library_root()/maps), so that the scheme serves
// exactly the folder the library lists; the library's error when there is no home.
Expected<std::filesystem::path> asset_root();

using anvil::UniqueFd;

// Maps the path of an asset URL (asset://localhost/<percent-encoded absolute path>)
// to a path relative to root. Refuses encoded slashes, NUL, empty, "." and ".."
// segments, and any path outside root.
Expected<std::string> asset_relative_path(std::string_view url_path, const std::filesystem::path &root);

struct OpenedAsset {
  UniqueFd fd;
  uint64_t size = 0;
};

// Opens a regular file beneath root without following any symbolic link. The open
// never waits: a FIFO (or any file that is not a regular one) is refused at once.
Expected<OpenedAsset> open_beneath(const std::filesystem::path &root, const std::string &relative);

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0; // inclusive
  uint64_t length() const { return end - start + 1; }
  bool operator==(const ByteRange &) const = default;
};

enum class RangeKind { Whole, Partial, Unsatisfiable };

struct RangeAnswer {
  RangeKind kind = RangeKind::Whole;
  ByteRange range; // set for Partial
};

// RFC 9110 single byte range ("bytes=a-b", "bytes=a-", "bytes=-n"). A header that is
// absent, malformed or asks for several ranges is answered with the whole file.
RangeAnswer resolve_range(std::optional<std::string_view> header, uint64_t size);

// The origin of the application's own page, the only one allowed to read assets.
inline constexpr std::string_view app_origin = "bastion://app";

// The Content-Type of a page or map file, by its extension.
const char *mime_type_of(const std::string &path);

// One asset request's answer, ready for the shell to send.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body; // the bytes sent, unless `stream` is open
  UniqueFd stream;  // a whole file, read to its end by the web view
  uint64_t length = 0;
};

// Answers asset://localhost/<absolute path> (the raw URI, percent escapes kept) with
// its Range header if any: files beneath asset_root() only, in single byte ranges for
// the map viewer. Blocks only on disk reads; callable from any thread.
AssetResponse serve_asset(std::string_view uri, std::optional<std::string_view> range_header);

} // namespace anvil::shell
