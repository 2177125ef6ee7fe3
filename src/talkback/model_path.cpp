/*
 * Finds the speech model by checking the shipped resource first and the user's data directory
 * second. It returns the first regular file found, or an error text naming every place it tried.
 */
#include "talkback/model_path.h"

#include <fmt/format.h>

namespace anvil::talkback {

Expected<std::filesystem::path> resolve_model_path(const std::filesystem::path &resource_dir,
                                                   const std::optional<std::filesystem::path> &data_dir) {
  // The one error_code serves both checks, so a file system error counts as "not there" and does
  // not throw.
  std::error_code ec;
  const auto shipped = resource_dir / model_resource;
  if (std::filesystem::is_regular_file(shipped, ec))
    return shipped;
  if (data_dir) {
    const auto user = *data_dir / model_file_name;
    if (std::filesystem::is_regular_file(user, ec))
      return user;
    return fail(fmt::format("Could not locate speech model: {} is neither at {} nor at {}", model_file_name,
                            shipped.string(), user.string()));
  }
  return fail(fmt::format("Could not locate speech model: {} is neither at {} nor in the application data "
                          "directory (neither XDG_DATA_HOME nor HOME is set)",
                          model_file_name, shipped.string()));
}

} // namespace anvil::talkback
