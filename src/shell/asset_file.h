// The asset: scheme's file rules, free of GTK: which paths a page may read (only
// beneath the library's maps folder) and how an HTTP Range header maps onto a file.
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

// Opens a regular file beneath root without following any symbolic link.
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

} // namespace anvil::shell
