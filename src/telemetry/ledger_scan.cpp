/*
 * Opens the ledger for reading and decides how many threads a scan of a given number of bytes is
 * split across.
 */
#include "telemetry/ledger_scan.h"

#include "telemetry/ledger.h"

namespace anvil::telemetry::scan {

Expected<std::optional<RegularFile>> open_for_reading(const std::filesystem::path &path) {
  return ledger_file().open_for_reading(path);
}

std::size_t parts_for(std::size_t bytes) {
  constexpr std::size_t min_part = 512 * 1024;
  std::size_t parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  // At most four parts and at least 512 KiB each: 1.5 MiB on eight cores gives min(4, 3) = 3, and
  // anything under 512 KiB gives 1.
  return std::min(parts, std::max<std::size_t>(1, bytes / min_part));
}

} // namespace anvil::telemetry::scan
