#include "config.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#ifndef ANVIL_APP_ID
#define ANVIL_APP_ID "dev.bastionanvil.console"
#endif
#ifndef ANVIL_VERSION
#define ANVIL_VERSION "0.0.0"
#endif

namespace anvil::config {

std::string_view app_id() { return ANVIL_APP_ID; }

std::string_view version() { return ANVIL_VERSION; }

std::filesystem::path resource_dir_for(const std::filesystem::path &executable,
                                       bool (*exists)(const std::filesystem::path &)) {
  const auto own = executable.parent_path();
  if (own.filename() == "bin") {
    auto shared = own.parent_path() / "share" / "bastion-anvil";
    if (exists(shared))
      return shared;
  }
  return own;
}

std::filesystem::path resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::filesystem::current_path(ec);
  return resource_dir_for(exe, [](const std::filesystem::path &p) {
    std::error_code e;
    return std::filesystem::is_directory(p, e);
  });
}

Expected<std::filesystem::path> app_data_dir() {
  // XDG Base Directory: a relative XDG_DATA_HOME is invalid and ignored.
  if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / app_id();
  if (const char *home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / app_id();
  return fail("could not determine the application data directory: neither XDG_DATA_HOME nor HOME is set");
}

Expected<std::filesystem::path> ensure_app_data_dir() {
  TRY(dir, app_data_dir());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return fail(fmt::format("could not create {}: {}", dir.string(), ec.message()));
  return dir;
}

} // namespace anvil::config
