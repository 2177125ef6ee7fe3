// Where a file the page offers for download is saved, free of GTK: the user's download
// folder (else the home folder), under the page's file name made safe, never replacing
// a file that is already there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace anvil::shell {

// True for a blob made by the page itself: "blob:", the page's origin, then a path.
bool is_page_blob(std::string_view uri, std::string_view page_origin);

// The XDG download folder when it is given and is a directory, else the home folder.
std::filesystem::path download_folder(const std::optional<std::string> &xdg_download, const std::string &home);

// The suggested name reduced to one plain file name: the last path segment, without
// control characters or leading dots and spaces, at most 200 bytes (whole UTF-8
// characters). A name with nothing left becomes fallback.
std::string safe_file_name(std::string_view suggested, std::string_view fallback = "download");

// The n-th candidate for a name: n = 0 is the name itself, then "name (n).ext".
std::string numbered_name(std::string_view name, int n);

// Creates a new, empty file in folder under the name or its first free numbered form
// (exclusive create: an existing file or link is never opened), and answers its path.
// Errors: "Could not save {name} in {folder}: {system text}".
Expected<std::filesystem::path> reserve_file(const std::filesystem::path &folder, std::string_view name);

} // namespace anvil::shell
