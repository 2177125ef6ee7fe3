// SHA-256 (FIPS 180-4) of whole files, streamed through one fixed buffer so memory
// stays bounded whatever the file size.
//
// Thread safety: each call owns its buffer and digest state; calls may run at once.
#pragma once

#include <cstddef>
#include <string>

#include "lib/result.h"

namespace anvil::integrity {

inline constexpr std::size_t read_chunk_size = 1024 * 1024;

// The digest of the file's bytes as 64 lower-case hex characters.
// Only regular files are read. Errors: "Could not open {path}: {system text}",
// "Could not open {path}: not a regular file", "Read error: {system text}", and
// "Read error: the file changed while it was read" when its size or modification
// time differ after the read (the bytes read never existed together).
Expected<std::string> sha256_file(const std::string &path);

// Runs sha256_file on the blocking-work pool and waits for it; a worker that
// cannot complete answers "Hashing task failed: {why}".
Expected<std::string> hash_file(const std::string &path);

} // namespace anvil::integrity
