// The offline library: a folder tree under the home directory into which the
// operator drops a map archive, reference documents and wiki archives. This module
// creates the folders, lists them and reads documents; it never writes a file.
//
// Every call looks at the environment and the disk afresh; nothing is cached, so
// the functions may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace anvil::nomad {

inline constexpr std::string_view no_home_message = "Could not resolve home directory";

// $HOME/BastionAnvil/nomad, with USERPROFILE standing in when HOME is unset, empty
// or not UTF-8.
Expected<std::filesystem::path> library_root();

// Creates maps, docs and archives under the root (and the root with them); answers
// the root. Folders made before a failure stay.
Expected<std::filesystem::path> ensure_dirs();

// Names in docs ending in ".json" / in archives ending in ".zim", byte-sorted.
// A missing folder is an empty list.
Expected<std::vector<std::string>> list_docs();
Expected<std::vector<std::string>> list_archives();

// Full path of the first ".pmtiles" entry of maps in listing order, if any.
Expected<std::optional<std::string>> maps_status();

// Documents are read whole; past this size one is refused rather than held.
inline constexpr std::uintmax_t max_doc_bytes = 16u << 20;

// The whole text of docs/<filename>, unparsed. Only a regular file of at most
// max_doc_bytes: "Could not read {filename}: larger than 16 MB" otherwise. A symbolic
// link is followed only while it stays inside docs: "Could not read {filename}:
// outside the folder".
Expected<std::string> read_doc(const std::string &filename);

// The name check of read_doc: one plain path component, so that the joined path
// stays inside docs.
bool is_valid_doc_name(std::string_view filename);

// The part of a file name after its last dot ("" without a dot).
std::string_view extension_of(std::string_view filename);

// The file names in folder whose extension is exactly `extension` and that are
// valid UTF-8, byte-sorted; a path that is not an existing folder gives none.
Expected<std::vector<std::string>> list_folder(const std::filesystem::path &folder, std::string_view extension);

} // namespace anvil::nomad
