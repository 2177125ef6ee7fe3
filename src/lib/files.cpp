/*
 * Provides thin POSIX helpers: errno text, home expansion, complete writes, and a file replacement
 * built on them. The two replace_file overloads differ only in how the temporary file is named and
 * opened. The first uses a unique name with O_EXCL, the second a caller-chosen name with O_TRUNC.
 * Both then share replace_through, which writes, syncs and closes the temporary, renames it over
 * the target, and syncs the directory, in that order.
 */
#include "lib/files.h"

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/syscall.h"
#include "lib/unique_fd.h"

namespace anvil {

std::string expand_home(std::string_view path, const char *home) {
  // Example: home "/home/a/" and path "~/docs" trim to base "/home/a" and give "/home/a/docs";
  // home "/" with path "~" leaves an empty result, which is returned as "/".
  if (!home || home[0] != '/' || path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/'))
    return std::string(path);
  std::string_view base = home;
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  std::string expanded = std::string(base) + std::string(path.substr(1));
  return expanded.empty() ? "/" : expanded;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

Status write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0)
      return fail(errno_text(errno));
    // A short write leaves the unwritten remainder in bytes for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

Status replace_through(const std::filesystem::path &path, std::string_view bytes, const std::filesystem::path &temp,
                       int create_flags) {
  // Every failure after the open unlinks the temporary, so nothing is left beside path.
  auto abandon = [&](int err) -> Status {
    ::unlink(temp.c_str());
    return fail(errno_text(err));
  };
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | create_flags | O_CLOEXEC, 0666));
  if (fd.get() < 0)
    return fail(errno_text(errno));
  struct stat st {};
  // If path does not exist yet, the new file keeps the mode open gave it: 0666 less the umask.
  if (::stat(path.c_str(), &st) == 0 && ::fchmod(fd.get(), st.st_mode & 07777) != 0)
    return abandon(errno);
  if (auto written = write_fully(fd.get(), bytes); !written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::fsync(fd.get()) != 0)
    return abandon(errno);
  if (int err = fd.close(); err != 0)
    return abandon(err);
  // The rename comes only after fsync and close succeed, so path never names a file whose data is
  // not yet on disk.
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return abandon(errno);
  // Make the rename itself durable; the data is safe whatever this answers.
  auto parent = path.parent_path();
  // An empty parent means path is relative to the current directory.
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0)
    ::fsync(dir.get());
  return {};
}

} // namespace

Status replace_file(const std::filesystem::path &path, std::string_view bytes) {
  // A name no other writer uses at the same time (this process's threads included).
  static std::atomic<unsigned> serial = 0;
  std::filesystem::path temp = path;
  // The process id plus an atomic counter keep names distinct across processes and across this
  // process's threads.
  temp += fmt::format(".tmp-{}-{}", ::getpid(), serial++);
  return replace_through(path, bytes, temp, O_EXCL);
}

Status replace_file(const std::filesystem::path &path, std::string_view bytes, const std::filesystem::path &temp) {
  return replace_through(path, bytes, temp, O_TRUNC);
}

} // namespace anvil
