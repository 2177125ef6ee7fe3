// Opening and reading files that come from outside (documents, settings, the ledger,
// files the operator names), the one place the back end does it. The open never
// waits (a FIFO without a writer), only a regular file is accepted (a device such as
// /dev/zero never ends), reads are retried when a signal interrupts them, and a whole
// file is read only up to a size cap.
//
// Thread safety: plain functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace anvil {

// Why a file could not be opened.
struct OpenError {
  int code = 0;        // the errno value: EISDIR for a folder, 0 for another file that is not regular
  std::string message; // the system's text ("No such file or directory", "Is a directory") or "not a regular file"
};

template <class T> using OpenResult = std::expected<T, OpenError>;

// A regular file, open, with what fstat said at the open.
struct RegularFile {
  UniqueFd fd;
  struct stat info {};
  std::uint64_t size() const { return static_cast<std::uint64_t>(info.st_size); }
};

// Opens path with flags (O_RDONLY, or e.g. O_RDWR | O_APPEND | O_CREAT with mode);
// O_NONBLOCK, O_NOCTTY and O_CLOEXEC are always added. Refuses anything but a
// regular file once it is open.
OpenResult<RegularFile> open_regular_file(const std::filesystem::path &path, int flags = O_RDONLY, mode_t mode = 0666);

// Symbolic links met on the way to a file opened beneath a folder.
enum class Symlinks {
  StayBeneath, // followed while they stay inside the folder; one that leads out is refused
  Refuse,      // none is followed ("Too many levels of symbolic links")
};

// Opens relative beneath folder without ever leaving it: an absolute name, "..", or a
// symbolic link out of the folder is refused with code EXDEV and the message
// "outside the folder". Otherwise as open_regular_file.
OpenResult<RegularFile> open_regular_file_beneath(const std::filesystem::path &folder,
                                                  const std::filesystem::path &relative, Symlinks symlinks,
                                                  int flags = O_RDONLY);

// One read (or pread at offset) into `into`, made again when a signal interrupts it.
// The bytes read, 0 at the end of the file. Error: the system's text.
Expected<std::size_t> read_some(int fd, std::span<char> into);
Expected<std::size_t> read_some_at(int fd, std::span<char> into, std::uint64_t offset);

// Reads fd from its position to the end. size_hint (the size at open) sizes the
// buffer; a file that grows past max_bytes while it is read is refused. Errors: the
// system's text, or "larger than N MB" (N = max_bytes in MiB, rounded down).
Expected<std::string> read_to_end(int fd, std::uint64_t size_hint, std::uint64_t max_bytes);

// A whole regular file of at most max_bytes. Errors: open_regular_file's message
// ("No such file or directory", "Is a directory", "not a regular file"), the read's
// system text, or "larger than N MB".
Expected<std::string> read_regular_file(const std::filesystem::path &path, std::uintmax_t max_bytes);

// The same for a file beneath a folder (see open_regular_file_beneath).
Expected<std::string> read_regular_file_beneath(const std::filesystem::path &folder,
                                                const std::filesystem::path &relative, Symlinks symlinks,
                                                std::uintmax_t max_bytes);

} // namespace anvil
