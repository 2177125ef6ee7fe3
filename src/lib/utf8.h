// UTF-8 checks and lossy conversion for outside bytes (file names, replies, files).
#pragma once

#include <string>
#include <string_view>

namespace anvil {

// True when the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence replaced by U+FFFD (one
// replacement per maximal subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

} // namespace anvil
