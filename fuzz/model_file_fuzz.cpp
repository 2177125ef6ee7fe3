// The speech-model file check on arbitrary bytes. The file comes from the internet, so
// the check must answer (never crash, never read past the file, never allocate by a
// size the file declares) whatever the bytes are. The check reads a path, so the input
// is put in an anonymous in-memory file and read through /proc/self/fd.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "talkback/model_file.h"

namespace {
void must(bool condition) {
  if (!condition)
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int fd = memfd_create("model", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  must(fd >= 0);
  must(ftruncate(fd, 0) == 0);
  for (size_t done = 0; done < size;) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    must(n > 0);
    done += static_cast<size_t>(n);
  }
  auto checked = anvil::talkback::check_model_file(path);
  // Every refusal says why; the shortest valid model is far longer than its header.
  if (!checked)
    must(!checked.error().empty());
  else
    must(size > 48);
  return 0;
}
