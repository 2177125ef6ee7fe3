// Small wrappers of file system calls, one of each for the whole back end.
//
// Thread safety: plain functions; callable from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "result.h"

namespace anvil {

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

// A path typed the way a shell user would: a leading "~" alone or "~/" stands for
// home (the HOME variable, when it is an absolute path); anything else, "~user/…"
// included, is returned as given.
std::string expand_home(std::string_view path, const char *home);

// Writes all of bytes to fd, retrying short writes and EINTR. Error: the system's text.
Status write_fully(int fd, std::string_view bytes);

// Replaces path's contents with bytes so that a reader sees the old file or the new
// one, never a part: the bytes go to a new file beside path (keeping the permissions
// of the file replaced), are flushed to the disk, and the new file is renamed over
// path; the rename is then flushed too. On failure path is unchanged and no temporary
// file is left. Error: the system's text.
Status replace_file(const std::filesystem::path &path, std::string_view bytes);

// The same through a temporary file the caller names: one that only this writer uses
// (callers serialise their writes), overwritten if an earlier run left it behind.
Status replace_file(const std::filesystem::path &path, std::string_view bytes, const std::filesystem::path &temp);

} // namespace anvil
