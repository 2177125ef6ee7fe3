// Reading a whole small file that came from outside (a document, a settings file)
// without letting it hold the caller: the open never waits (a FIFO), only a regular
// file is read (a device such as /dev/zero never ends), and past max_bytes the file
// is refused instead of held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/result.h"

namespace anvil {

// The file's bytes. Errors: the system's text ("No such file or directory", "Is a
// directory"), "not a regular file", or "larger than N MB" (N = max_bytes in MiB,
// rounded down).
Expected<std::string> read_regular_file(const std::filesystem::path &path, std::uintmax_t max_bytes);

} // namespace anvil
