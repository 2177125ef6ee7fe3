#include "nomad/library.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/files.h"
#include "lib/read_file.h"
#include "nomad/utf8.h"

namespace anvil::nomad {

namespace fs = std::filesystem;

namespace {

// An environment variable usable as a home directory. An empty value is treated as
// unset: it would put the library under whatever the working directory happens to be.
std::optional<std::string> home_from(const char *name) {
  const char *value = std::getenv(name);
  if (!value || !*value || !is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

// mkdir -p, answering mkdir's own errno: a plain file where a folder belongs is
// "File exists", as the system says, rather than a synthesised error.
int make_folders(const fs::path &folder) {
  if (::mkdir(folder.c_str(), 0777) == 0)
    return 0;
  int err = errno;
  if (err == ENOENT && !folder.parent_path().empty() && folder.parent_path() != folder) {
    if (const int parent = make_folders(folder.parent_path()); parent != 0)
      return parent;
    if (::mkdir(folder.c_str(), 0777) == 0)
      return 0;
    err = errno;
  }
  struct stat st {};
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return 0;
  return err;
}

} // namespace

Expected<fs::path> library_root() {
  auto home = home_from("HOME");
  if (!home)
    home = home_from("USERPROFILE");
  if (!home)
    return fail(std::string(no_home_message));
  return fs::path(*home) / "BastionAnvil" / "nomad";
}

Expected<fs::path> ensure_dirs() {
  TRY(root, library_root());
  for (const char *name : {"maps", "docs", "archives"}) {
    const fs::path folder = root / name;
    if (const int err = make_folders(folder); err != 0)
      return fail(fmt::format("Could not create {}: {}", folder.string(), errno_text(err)));
  }
  return root;
}

std::string_view extension_of(std::string_view filename) {
  const auto dot = filename.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : filename.substr(dot + 1);
}

Expected<std::vector<std::string>> list_folder(const fs::path &folder, std::string_view extension) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::vector<std::string>{};
  fs::directory_iterator it(folder, ec);
  if (ec)
    return fail(fmt::format("Could not read {}: {}", folder.string(), ec.message()));
  std::vector<std::string> names;
  // An entry that fails to read ends the scan with what was gathered so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (extension_of(name) == extension && is_valid_utf8(name))
      names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end()); // std::string compares bytes: "B" < "a"
  return names;
}

Expected<std::vector<std::string>> list_docs() {
  TRY(root, library_root());
  return list_folder(root / "docs", "json");
}

Expected<std::vector<std::string>> list_archives() {
  TRY(root, library_root());
  return list_folder(root / "archives", "zim");
}

Expected<std::optional<std::string>> maps_status() {
  TRY(root, library_root());
  const fs::path folder = root / "maps";
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return std::optional<std::string>{};
  fs::directory_iterator it(folder, ec);
  if (ec)
    return fail(fmt::format("Could not read {}: {}", folder.string(), ec.message()));
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (extension_of(it->path().filename().string()) == "pmtiles")
      return std::optional<std::string>{utf8_lossy(it->path().string())};
  }
  return std::optional<std::string>{};
}

bool is_valid_doc_name(std::string_view filename) {
  return !filename.empty() && filename.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         filename.find("..") == std::string_view::npos;
}

Expected<std::string> read_doc(const std::string &filename) {
  if (!is_valid_doc_name(filename))
    return fail(fmt::format("Not a valid filename: {}", filename));
  TRY(root, library_root());
  // A link inside docs may point elsewhere in it, never out of it (the asset scheme
  // holds the maps folder to the same rule).
  auto text = read_regular_file_beneath(root / "docs", filename, Symlinks::StayBeneath, max_doc_bytes);
  if (!text)
    return fail(fmt::format("Could not read {}: {}", filename, text.error()));
  if (!is_valid_utf8(*text))
    return fail(fmt::format("Could not read {}: not valid UTF-8 text", filename));
  return text;
}

} // namespace anvil::nomad
