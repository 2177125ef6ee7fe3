#include "lib/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace anvil {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at i, or of the maximal ill-formed
// subpart there (as a negative number) when it is not well-formed.
std::ptrdiff_t sequence_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80)
    return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF; // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF)
    need = 1;
  else if (lead == 0xE0)
    need = 2, lo = 0xA0;
  else if (lead >= 0xE1 && lead <= 0xEC)
    need = 2;
  else if (lead == 0xED)
    need = 2, hi = 0x9F; // no UTF-16 surrogates
  else if (lead >= 0xEE && lead <= 0xEF)
    need = 2;
  else if (lead == 0xF0)
    need = 3, lo = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3)
    need = 3;
  else if (lead == 0xF4)
    need = 3, hi = 0x8F; // nothing above U+10FFFF
  else
    return -1;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size())
      return -static_cast<std::ptrdiff_t>(k);
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok)
      return -static_cast<std::ptrdiff_t>(k);
  }
  return static_cast<std::ptrdiff_t>(need + 1);
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Most outside text is ASCII: eight bytes at a time while no high bit is set.
    if (std::uint64_t word; i + 8 <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const auto n = sequence_at(bytes, i);
    if (n < 0)
      return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = sequence_at(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(replacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

} // namespace anvil
