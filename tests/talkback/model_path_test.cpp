/*
 * Table-driven test of resolve_model_path: each Row lays out files under a fresh temporary root,
 * runs the lookup with root/app as the application directory and root/data, or no data directory,
 * as the user's, and checks either the path found or the exact error text. The cases cover the
 * shipped file, the user's file, the shipped one taking precedence, neither present, a directory
 * in place of the file, and an unknown data directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <stdlib.h>

#include "talkback/model_path.h"

namespace anvil::talkback {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::string name;
  std::vector<std::string> files; // relative to the temporary root; a trailing '/' makes a directory
  // Picks whether the lookup gets root/data or std::nullopt as the data directory.
  bool data_dir_known;
  std::string expected; // relative path found, or the exact error with {root} for the root
};

// Lets googletest print a parameter by its name alone instead of dumping its fields.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class ResolveModelPath : public testing::TestWithParam<Row> {};

TEST_P(ResolveModelPath, FindsTheFileOrNamesBothPlaces) {
  const Row &row = GetParam();
  std::string pattern = (fs::temp_directory_path() / "talkback-path-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  for (const auto &file : row.files) {
    const fs::path p = root / file;
    if (file.ends_with('/')) {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      // The contents do not matter; the file only has to exist as a regular file.
      std::ofstream(p) << "model";
    }
  }
  std::optional<fs::path> data_dir;
  if (row.data_dir_known)
    data_dir = root / "data";

  auto found = resolve_model_path(root / "app", data_dir);
  std::string expected = row.expected;
  // Replaces every occurrence, since the error texts name the root twice; 6 is the length of
  // "{root}".
  for (auto at = expected.find("{root}"); at != std::string::npos; at = expected.find("{root}"))
    expected.replace(at, 6, root.string());
  if (found)
    EXPECT_EQ(*found, root / expected);
  else
    EXPECT_EQ(found.error(), expected);
  // Not reached when the ASSERT above fails, but in that case no folder was made.
  fs::remove_all(root);
}

// The directory case shows that a folder at the shipped path is passed over and the user's file is
// returned instead.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveModelPath,
    testing::Values(
        Row{"shipped_with_the_application", {"app/resources/ggml-tiny.en.bin"}, true, "app/resources/ggml-tiny.en.bin"},
        Row{"put_in_the_data_directory_by_the_user", {"data/ggml-tiny.en.bin"}, true, "data/ggml-tiny.en.bin"},
        Row{"shipped_file_wins_over_the_users",
            {"app/resources/ggml-tiny.en.bin", "data/ggml-tiny.en.bin"},
            true,
            "app/resources/ggml-tiny.en.bin"},
        Row{"in_neither_place",
            {"app/resources/", "data/"},
            true,
            "Could not locate speech model: ggml-tiny.en.bin is neither at {root}/app/resources/ggml-tiny.en.bin "
            "nor at {root}/data/ggml-tiny.en.bin"},
        Row{"a_directory_of_that_name_is_no_model",
            {"app/resources/ggml-tiny.en.bin/", "data/ggml-tiny.en.bin"},
            true,
            "data/ggml-tiny.en.bin"},
        Row{"data_directory_unknown",
            {},
            false,
            "Could not locate speech model: ggml-tiny.en.bin is neither at {root}/app/resources/ggml-tiny.en.bin "
            "nor in the application data directory (neither XDG_DATA_HOME nor HOME is set)"}));

} // namespace
} // namespace anvil::talkback
