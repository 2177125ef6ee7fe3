/*
 * Supplies build-time identity strings and locates the program's files. Resource and speech-runner
 * paths are worked out from the executable's location, with the existence test passed in so the
 * choice can be exercised without a real install. The data directory comes from XDG_DATA_HOME or
 * HOME, and ensure_app_data_dir first resolves it, then creates it private with make_private_dir,
 * reporting whichever step fails as text.
 */
#include "config.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

#include <fmt/format.h>

#include "files.h"

#ifndef ANVIL_APP_ID
// These defaults apply only when the build defines neither macro.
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
  // Example: /usr/bin/bastion-anvil gives own /usr/bin, so /usr/share/bastion-anvil is tried;
  // /src/build/bastion-anvil gives /src/build.
  if (own.filename() == "bin") {
    auto shared = own.parent_path() / "share" / "bastion-anvil";
    if (exists(shared))
      return shared;
  }
  return own;
}

std::filesystem::path speech_runner_for(const std::filesystem::path &executable,
                                        bool (*exists)(const std::filesystem::path &)) {
  const auto own = executable.parent_path();
  // The folder beside the executable is tried first, so a build tree whose folder is named bin
  // still finds its own speech child.
  if (auto beside = own / speech_executable_name; exists(beside))
    return beside;
  if (own.filename() == "bin") {
    if (auto installed = own.parent_path() / "libexec" / "bastion-anvil" / speech_executable_name; exists(installed))
      return installed;
  }
  // This last choice is returned without any existence check.
  return own / executable_name;
}

std::filesystem::path resource_dir() {
  std::error_code ec;
  // When the link cannot be read, the current directory is used; if that fails too, an empty path
  // is returned.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::filesystem::current_path(ec);
  return resource_dir_for(exe, [](const std::filesystem::path &p) {
    std::error_code e;
    // An error while checking counts as absent, and only directories count.
    return std::filesystem::is_directory(p, e);
  });
}

Expected<std::filesystem::path> app_data_dir() {
  // XDG Base Directory: a relative XDG_DATA_HOME is invalid and ignored.
  if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / app_id();
  // HOME is used whenever it is non-empty; unlike XDG_DATA_HOME, it is not required to be
  // absolute.
  if (const char *home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / app_id();
  return fail("could not determine the application data directory: neither XDG_DATA_HOME nor HOME is set");
}

Status make_private_dir(const std::filesystem::path &dir) {
  std::error_code ec;
  if (dir.has_parent_path())
    std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec)
    return fail(ec.message());
  // Created private rather than narrowed afterwards, so that it is never readable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(errno_text(errno));
  // mkdir accepts EEXIST, so stat must confirm that the existing entry is a directory; a regular
  // file of that name yields ENOTDIR.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode))
    return fail(errno_text(ENOTDIR));
  // A folder left open by an older version is narrowed. One whose mode cannot be
  // changed (another owner, a file system without modes) is used as it is.
  if ((st.st_mode & 07777) != 0700)
    (void)::chmod(dir.c_str(), 0700);
  return {};
}

Expected<std::filesystem::path> ensure_app_data_dir() {
  // TRY returns app_data_dir's error unchanged, without the "could not create" prefix.
  TRY(dir, app_data_dir());
  if (auto made = make_private_dir(dir); !made)
    return fail(fmt::format("could not create {}: {}", dir.string(), made.error()));
  return dir;
}

} // namespace anvil::config
