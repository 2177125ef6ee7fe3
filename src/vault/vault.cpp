/*
 * Keeps provider keys in the platform credential store through KeychainItem. Each call addresses
 * the item under service_name and the provider, then reads, writes or removes it. store_key trims
 * Unicode white space before writing. read_key accepts only UTF-8 text, and key_hint shows it
 * masked. The small UTF-8 decoder here serves trimming and masking, counting each malformed byte
 * as one character.
 */
#include "vault/vault.h"

#include <vector>

#include <fmt/format.h>

#include "lib/utf8.h"
#include "vault/keychain.h"

namespace anvil::vault {

namespace {

struct CodePoint {
  char32_t value;
  std::size_t size; // bytes
  bool valid = true;
};

// Decodes the UTF-8 sequence at the start of text (non-empty), per RFC 3629. A malformed
// byte counts as one character of its own.
CodePoint decode(std::string_view text) {
  // U+FFFD with size 1 lets callers always advance by at least one byte.
  constexpr CodePoint malformed{0xFFFD, 1, false};
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  // Classifies the lead byte. 0xxxxxxx gives 1 byte, 110xxxxx gives 2, 1110xxxx gives 3 and
  // 11110xxx gives 4; continuation bytes and 0xF8 and up give 0, which is malformed.
  std::size_t size = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (size == 0 || size > text.size())
    return malformed;
  if (size == 1)
    return {lead, 1};
  // 0x7F>>size keeps the lead's payload bits. For example, C3 A9 gives 0x03, then (0x03<<6)|0x29 =
  // 0xE9, which is é.
  char32_t value = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80)
      return malformed;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF, and
  // surrogates.
  if (value < smallest[size] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return malformed;
  return {value, size};
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte offsets where each character starts, plus the end.
std::vector<std::size_t> char_boundaries(std::string_view text) {
  std::vector<std::size_t> bounds;
  std::size_t at = 0;
  while (at < text.size()) {
    bounds.push_back(at);
    // Each step advances by at least one byte, so the loop ends even on malformed input.
    at += decode(text.substr(at)).size;
  }
  bounds.push_back(text.size());
  return bounds;
}

constexpr std::string_view bullets = "\u2022\u2022\u2022\u2022";

std::string unavailable(const std::string &text) { return fmt::format("keychain unavailable: {}", text); }

} // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  // Malformed bytes decode to U+FFFD, which is not white space, so they are kept inside the
  // trimmed text.
  for (std::size_t at = 0; at < text.size();) {
    auto c = decode(text.substr(at));
    if (!is_white_space(c.value)) {
      if (begin == text.size())
        begin = at;
      end = at + c.size;
    }
    at += c.size;
  }
  // Empty or all-white-space input yields an empty view.
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

std::string mask(std::string_view value) {
  auto bounds = char_boundaries(value);
  std::size_t count = bounds.size() - 1;
  // Values of eight characters or fewer show only four bullets, revealing neither length nor
  // content.
  if (count <= 8)
    return std::string(bullets);
  std::string_view last4 = value.substr(bounds[count - 4]);
  std::size_t prefix_chars = 0;
  // Counts characters before a '-' within the first three. "sk-abcdefghijk" stops at 2 and becomes
  // "sk-••••hijk". "abcdefghij" reaches 3 and becomes "abc-••••ghij". A leading '-' gives 0 and
  // just "••••" plus the last four.
  while (prefix_chars < 3 && value[bounds[prefix_chars]] != '-')
    ++prefix_chars;
  if (prefix_chars == 0)
    return fmt::format("{}{}", bullets, last4);
  return fmt::format("{}-{}{}", value.substr(0, bounds[prefix_chars]), bullets, last4);
}

Status store_key(std::string_view provider, std::string_view key, std::chrono::milliseconds time_limit) {
  // The trimmed text is what gets stored, so a later read returns it without the surrounding white
  // space.
  auto trimmed = trim_white_space(key);
  if (trimmed.empty())
    return fail("Key is empty");
  auto item = KeychainItem::address(service_name, provider, time_limit);
  if (!item)
    return fail(unavailable(item.error()));
  auto written = item->write(trimmed);
  if (!written)
    return fail(fmt::format("Failed to store key: {}", written.error()));
  return {};
}

bool has_key(std::string_view provider, std::chrono::milliseconds time_limit) {
  // The same reading as the hint's, so that a value is present exactly when it has a hint.
  return read_key(provider, time_limit).has_value();
}

std::optional<std::string> key_hint(std::string_view provider, std::chrono::milliseconds time_limit) {
  auto value = read_key(provider, time_limit);
  if (!value)
    return std::nullopt;
  return mask(*value);
}

Status delete_key(std::string_view provider, std::chrono::milliseconds time_limit) {
  auto item = KeychainItem::address(service_name, provider, time_limit);
  if (!item)
    return fail(unavailable(item.error()));
  auto removed = item->remove();
  // remove answers false when no item existed, which still counts as success here.
  if (!removed)
    return fail(fmt::format("Failed to delete key: {}", removed.error()));
  return {};
}

Expected<std::string> read_key(std::string_view provider, std::chrono::milliseconds time_limit) {
  auto item = KeychainItem::address(service_name, provider, time_limit);
  if (!item)
    return fail(unavailable(item.error()));
  auto value = item->read();
  // Only text is a key; bytes that are not UTF-8 were not written by this program.
  if (!value || !value->has_value() || !anvil::is_valid_utf8(**value))
    return fail(fmt::format("No API key stored for {}", provider));
  return std::move(**value);
}

} // namespace anvil::vault
