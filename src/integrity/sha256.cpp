#include "integrity/sha256.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "lib/executor.h"
#include "lib/files.h"
#include "lib/read_file.h"
#include "lib/unique_fd.h"

namespace anvil::integrity {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string to_hex(const unsigned char *bytes, unsigned length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(length * 2, '\0');
  for (unsigned i = 0; i < length; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

constexpr const char *changed_while_read = "Read error: the file changed while it was read";

std::string openssl_failure(const char *step) { return fmt::format("Read error: {} failed", step); }

} // namespace

Expected<std::string> sha256_file(const std::string &path) {
  // A NUL inside the text would silently name a different (shorter) path.
  if (path.find('\0') != std::string::npos)
    return fail(fmt::format("Could not open {}: {}", path, errno_text(EINVAL)));
  // The open never waits (a FIFO cannot hold a pool thread) and only a regular file
  // is read (a device such as /dev/zero never ends).
  auto file = open_regular_file(path);
  if (!file) {
    if (file.error().code == EISDIR) // as reading it would answer
      return fail(fmt::format("Read error: {}", file.error().message));
    return fail(fmt::format("Could not open {}: {}", path, file.error().message));
  }
  const UniqueFd &fd = file->fd;
  const struct stat &before = file->info;
  // The file is read once, front to back.
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(openssl_failure("SHA-256 init"));

  auto buffer = std::make_unique_for_overwrite<char[]>(read_chunk_size);
  off_t total = 0;
  for (;;) {
    auto read = read_some(fd.get(), std::span(buffer.get(), read_chunk_size));
    if (!read)
      return fail(fmt::format("Read error: {}", read.error()));
    const std::size_t n = *read;
    if (n == 0)
      break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), n) != 1)
      return fail(openssl_failure("SHA-256 update"));
    total += static_cast<off_t>(n);
  }
  // A digest is only worth giving for bytes that were all in the file at once.
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0)
    return fail(fmt::format("Read error: {}", errno_text(errno)));
  if (total != before.st_size || after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    return fail(changed_while_read);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return fail(openssl_failure("SHA-256 final"));
  return to_hex(digest, length);
}

Expected<std::string> hash_file(const std::string &path) {
  try {
    return blocking_pool().submit([path] { return sha256_file(path); }).get();
  } catch (const std::exception &e) { // no memory for the task, or the pool dropped it
    return fail(fmt::format("Hashing task failed: {}", e.what()));
  }
}

} // namespace anvil::integrity
