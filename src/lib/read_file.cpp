/*
 * Opens files so that only regular files come back, either by plain path or resolved beneath a
 * folder through openat2, and reads them into memory under a size limit. Each open adds the flags
 * in `always`, then `check_regular` runs fstat on the descriptor: a directory is refused as
 * EISDIR, any other non-regular type with code 0. `read_opened` refuses a file by its measured
 * size before reading, and `read_to_end` checks the limit again while reading, since the file may
 * grow after it was measured.
 */
#include "lib/read_file.h"

#include <algorithm>
#include <cerrno>

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/syscall.h"

namespace anvil {

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check that follows then
// refuses it.
constexpr int always = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

OpenError system_error(int code) { return OpenError{code, errno_text(code)}; }

OpenResult<RegularFile> check_regular(UniqueFd fd) {
  RegularFile file{std::move(fd)};
  if (::fstat(file.fd.get(), &file.info) != 0)
    return std::unexpected(system_error(errno));
  if (S_ISDIR(file.info.st_mode))
    return std::unexpected(system_error(EISDIR));
  // Code 0 carries no errno, so a caller testing the code for ENOENT or similar never matches this
  // refusal.
  if (!S_ISREG(file.info.st_mode))
    return std::unexpected(OpenError{0, "not a regular file"});
  return file;
}

// Whole megabytes, rounded down: a limit of 1572864 bytes reads "larger than 1 MB".
std::string too_large(std::uint64_t max_bytes) { return fmt::format("larger than {} MB", max_bytes >> 20); }

Expected<std::string> read_opened(OpenResult<RegularFile> file, std::uint64_t max_bytes) {
  if (!file)
    return fail(std::move(file.error().message));
  if (file->size() > max_bytes)
    return fail(too_large(max_bytes));
  return read_to_end(file->fd.get(), file->size(), max_bytes);
}

} // namespace

OpenResult<RegularFile> open_regular_file(const std::filesystem::path &path, int flags, mode_t mode) {
  UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), flags | always, mode); }));
  if (fd.get() < 0)
    return std::unexpected(system_error(errno));
  return check_regular(std::move(fd));
}

OpenResult<RegularFile> open_regular_file_beneath(const std::filesystem::path &folder,
                                                  const std::filesystem::path &relative, Symlinks symlinks, int flags) {
  UniqueFd dir(retry_on_eintr([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (dir.get() < 0)
    return std::unexpected(system_error(errno));
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | always);
  // RESOLVE_BENEATH makes a path that climbs out of the folder, through ".." or an absolute path,
  // fail with EXDEV, which is reported as "outside the folder".
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (symlinks == Symlinks::Refuse)
    how.resolve |= RESOLVE_NO_SYMLINKS;
  // glibc 2.36 has no openat2 wrapper.
  UniqueFd fd(static_cast<int>(
      retry_on_eintr([&] { return ::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how); })));
  if (fd.get() < 0) {
    if (errno == EXDEV)
      return std::unexpected(OpenError{EXDEV, "outside the folder"});
    return std::unexpected(system_error(errno));
  }
  return check_regular(std::move(fd));
}

Expected<std::size_t> read_some(int fd, std::span<char> into) {
  const ssize_t n = retry_on_eintr([&] { return ::read(fd, into.data(), into.size()); });
  if (n < 0)
    return fail(errno_text(errno));
  return static_cast<std::size_t>(n);
}

Expected<std::size_t> read_some_at(int fd, std::span<char> into, std::uint64_t offset) {
  const ssize_t n = retry_on_eintr([&] { return ::pread(fd, into.data(), into.size(), static_cast<off_t>(offset)); });
  if (n < 0)
    return fail(errno_text(errno));
  return static_cast<std::size_t>(n);
}

Expected<std::string> read_to_end(int fd, std::uint64_t size_hint, std::uint64_t max_bytes) {
  std::string text;
  // One byte past the hint, so that a file read to its measured size needs no second
  // buffer just to see the end.
  text.resize(static_cast<std::size_t>(std::min(size_hint, max_bytes) + 1));
  std::size_t have = 0;
  for (;;) {
    if (have == text.size()) { // the file grew since it was measured
      // The buffer never exceeds max_bytes + 1, so a full buffer past the limit proves the file
      // too large. With a hint of 4 and a limit of 10, the buffer goes 5, then 10, then 11; once
      // 11 bytes are read, this fails.
      if (have > max_bytes)
        return fail(too_large(max_bytes));
      // Capping the growth at one byte past the limit is what lets a single extra byte show the
      // overflow.
      text.resize(std::min<std::uint64_t>(text.size() * 2, max_bytes + 1));
    }
    TRY(n, read_some(fd, std::span<char>(text.data() + have, text.size() - have)));
    if (n == 0)
      break;
    have += n;
  }
  if (have > max_bytes)
    return fail(too_large(max_bytes));
  text.resize(have);
  return text;
}

Expected<std::string> read_regular_file(const std::filesystem::path &path, std::uintmax_t max_bytes) {
  return read_opened(open_regular_file(path), max_bytes);
}

Expected<std::string> read_regular_file_beneath(const std::filesystem::path &folder,
                                                const std::filesystem::path &relative, Symlinks symlinks,
                                                std::uintmax_t max_bytes) {
  return read_opened(open_regular_file_beneath(folder, relative, symlinks), max_bytes);
}

} // namespace anvil
