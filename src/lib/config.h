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
// The speech child: transcription only, linking nothing but the speech library, so a
// transcription does not pay for loading the whole runner.
inline constexpr std::string_view speech_executable_name = "bastion-anvil-speech";
inline constexpr std::string_view page_entry = "index.html";
inline constexpr std::string_view dev_page_source = "http://localhost:5173/";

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

// The executable the window starts for a transcription, given the running executable:
// the speech child beside it (build tree), else in <prefix>/libexec/bastion-anvil
// (installed, with the running executable in <prefix>/bin), else the runner beside it,
// which answers the same `transcribe` subcommand. `exists` answers whether a file exists.
std::filesystem::path speech_runner_for(const std::filesystem::path &executable,
                                        bool (*exists)(const std::filesystem::path &));

// resource_dir_for the running executable.
std::filesystem::path resource_dir();

// $XDG_DATA_HOME (else $HOME/.local/share) joined with the application identifier.
// Not created here; callers that write create it.
Expected<std::filesystem::path> app_data_dir();

// Like app_data_dir, and creates the directory with make_private_dir.
// Error: "could not create DIR: " + the system's text.
Expected<std::filesystem::path> ensure_app_data_dir();

// Creates dir with any missing parents and makes dir itself private to the user
// (0700), an existing one too: the data directory holds the operator's telemetry.
// Parents get the usual mode; files inside keep theirs. Error: the system's text.
Status make_private_dir(const std::filesystem::path &dir);

} // namespace anvil::config
