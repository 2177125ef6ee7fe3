/*
 * Chooses where a page download is written. download_folder picks the folder, safe_file_name
 * reduces the suggested name to one plain name, and reserve_file creates that name exclusively,
 * moving to numbered_name's forms while a name is taken.
 */
#include "shell/download_target.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>

#include <fmt/format.h>

#include "lib/unique_fd.h"

namespace anvil::shell {

namespace {

constexpr size_t max_name_bytes = 200;
constexpr int max_numbered = 1000;

bool is_directory(const std::filesystem::path &p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_directory(p, ec);
}

} // namespace

bool is_page_blob(std::string_view uri, std::string_view page_origin) {
  if (!uri.starts_with("blob:"))
    return false;
  uri.remove_prefix(5);
  if (page_origin.ends_with('/'))
    page_origin.remove_suffix(1);
  return !page_origin.empty() && uri.starts_with(page_origin) && uri.substr(page_origin.size()).starts_with('/');
}

std::filesystem::path download_folder(const std::optional<std::string> &xdg_download, const std::string &home) {
  if (xdg_download && is_directory(*xdg_download))
    return *xdg_download;
  return home;
}

std::string safe_file_name(std::string_view suggested, std::string_view fallback) {
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested.remove_prefix(slash + 1);
  std::string name;
  for (char c : suggested)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
      name += c;
  // Example: "../../.profile" keeps ".profile" after the last slash, then loses the leading dot.
  size_t lead = name.find_first_not_of(". ");
  name.erase(0, lead == std::string::npos ? name.size() : lead);
  if (name.size() > max_name_bytes) {
    size_t cut = max_name_bytes;
    // name[cut] is the first byte dropped. Stepping back while it is a UTF-8 continuation byte
    // keeps the cut on a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut; // never split a UTF-8 character
    name.resize(cut);
  }
  return name.empty() ? std::string(fallback) : name;
}

std::string numbered_name(std::string_view name, int n) {
  if (n == 0)
    return std::string(name);
  size_t dot = name.rfind('.');
  // Examples: "log.csv" with 2 gives "log (2).csv", and "a.tar.gz" with 1 gives "a.tar (1).gz".
  if (dot == std::string_view::npos || dot == 0)
    return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

Expected<std::filesystem::path> reserve_file(const std::filesystem::path &folder, std::string_view name) {
  int err = EEXIST;
  // Only EEXIST moves on to the next number, for at most 1000 tries. Any other error stops at once
  // and is the one reported. The descriptor is not kept, and the caller gets only the path.
  for (int n = 0; n < max_numbered && err == EEXIST; ++n) {
    auto path = folder / numbered_name(name, n);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() >= 0)
      return path;
    err = errno;
  }
  return fail(fmt::format("Could not save {} in {}: {}", name, folder.string(), std::generic_category().message(err)));
}

} // namespace anvil::shell
