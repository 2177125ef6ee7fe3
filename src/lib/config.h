// Settings fixed at build time, and the paths derived from the environment.
#pragma once

#include <filesystem>
#include <string_view>

#include "result.h"

namespace anvil::config {

inline constexpr std::string_view product_name = "Bastion Anvil";
inline constexpr std::string_view description = "Bastion Anvil — offline-first local AI console";
// The command-line name, and the window's executable it starts (beside it).
inline constexpr std::string_view executable_name = "bastion-anvil";
inline constexpr std::string_view window_executable_name = "bastion-anvil-window";
// The tray menu's texts.
inline constexpr std::string_view tray_show_text = "Show Toolbar";
inline constexpr std::string_view tray_hide_text = "Hide Toolbar";
inline constexpr std::string_view tray_quit_text = "Quit Bastion Anvil";
inline constexpr std::string_view page_entry = "index.html";
inline constexpr std::string_view dev_page_source = "http://localhost:5173/";
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; img-src 'self' data:; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "worker-src 'self' blob:; connect-src 'self' asset: https://asset.localhost http://localhost:* "
    "http://127.0.0.1:*;";

// The reverse-domain application identifier (a build setting). It also names the
// desktop entry, the metainfo file and the icon in the desktop's icon theme.
std::string_view app_id();

// The version, from the build's project version.
std::string_view version();

// The folder of shipped files (resources/, icons/). In the build tree it is the
// executable's own folder; installed, the executable lives in <prefix>/bin and the files
// in <prefix>/share/bastion-anvil. `exists` answers whether a folder exists.
std::filesystem::path resource_dir_for(const std::filesystem::path &executable,
                                       bool (*exists)(const std::filesystem::path &));

// resource_dir_for the running executable.
std::filesystem::path resource_dir();

// $XDG_DATA_HOME (else $HOME/.local/share) joined with the application identifier.
// Not created here; callers that write create it.
Expected<std::filesystem::path> app_data_dir();

// Like app_data_dir, and creates the directory with any missing parents.
Expected<std::filesystem::path> ensure_app_data_dir();

} // namespace anvil::config
