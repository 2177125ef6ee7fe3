#include "telemetry/ledger_scan.h"

#include <cerrno>

#include <fmt/format.h>

namespace anvil::telemetry::scan {

Expected<std::optional<RegularFile>> open_for_reading(const std::filesystem::path &path) {
  auto file = open_regular_file(path);
  if (!file) {
    if (file.error().code == ENOENT)
      return std::optional<RegularFile>{};
    return fail(fmt::format("Could not read log: {}", file.error().message));
  }
  return std::optional<RegularFile>{std::move(*file)};
}

std::optional<std::string_view> content_of(std::string_view line) {
  if (!line.empty() && line.back() == '\r')
    line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos)
    return std::nullopt;
  return line;
}

std::size_t parts_for(std::size_t bytes) {
  constexpr std::size_t min_part = 512 * 1024;
  std::size_t parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  return std::min(parts, std::max<std::size_t>(1, bytes / min_part));
}

} // namespace anvil::telemetry::scan
