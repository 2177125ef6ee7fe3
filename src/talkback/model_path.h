// Where the speech model is found: "resources/ggml-tiny.en.bin" in the resource
// directory (files shipped with the application), or the same file name in the
// application data directory, where a user can put it without touching the installation.
//
// Thread safety: pure apart from looking at the file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/result.h"

namespace anvil::talkback {

inline constexpr std::string_view model_file_name = "ggml-tiny.en.bin";
inline constexpr std::string_view model_resource = "resources/ggml-tiny.en.bin";

// The first of <resource_dir>/resources/ggml-tiny.en.bin and <data_dir>/ggml-tiny.en.bin
// that is a regular file (data_dir may be unknown).
// Error: "Could not locate speech model: {}", naming both places.
Expected<std::filesystem::path> resolve_model_path(const std::filesystem::path &resource_dir,
                                                   const std::optional<std::filesystem::path> &data_dir);

} // namespace anvil::talkback
