#include "lib/read_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/unique_fd.h"

namespace anvil {

Expected<std::string> read_regular_file(const std::filesystem::path &path, std::uintmax_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(errno_text(errno));
  if (S_ISDIR(st.st_mode))
    return fail(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode))
    return fail("not a regular file");
  const auto too_large = [&] { return fail(fmt::format("larger than {} MB", max_bytes >> 20)); };
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return too_large();
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(errno_text(errno));
    }
    if (n == 0)
      break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) // grew while it was read
      return too_large();
  }
  return text;
}

} // namespace anvil
