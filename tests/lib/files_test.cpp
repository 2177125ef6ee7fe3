#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "lib/files.h"
#include "lib/unique_fd.h"
#include "support/scratch.h"

namespace anvil {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything in the folder but the names given: a replacement leaves no temporary file.
std::vector<std::string> others(const fs::path &folder, std::initializer_list<std::string> expected) {
  std::vector<std::string> out;
  for (const auto &entry : fs::directory_iterator(folder))
    if (std::find(expected.begin(), expected.end(), entry.path().filename().string()) == expected.end())
      out.push_back(entry.path().filename().string());
  return out;
}

TEST(ErrnoText, IsTheSystemsText) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(errno_text(EISDIR), "Is a directory");
}

TEST(ReplaceFile, WritesNewAndReplacesOldKeepingPermissions) {
  test::ScratchDir scratch("files-test");
  const auto path = scratch / "state.json";

  ASSERT_TRUE(replace_file(path, "first"));
  EXPECT_EQ(read_text(path), "first");

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(replace_file(path, std::string(1 << 20, 'x')));
  EXPECT_EQ(read_text(path).size(), 1u << 20);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(replace_file(path, ""));
  EXPECT_EQ(read_text(path), "");
  EXPECT_EQ(others(scratch.path(), {"state.json"}), std::vector<std::string>{});
}

TEST(ReplaceFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
  test::ScratchDir scratch("files-test");
  struct Case {
    const char *name;
    fs::path path;
    const char *error;
  };
  fs::create_directory(scratch / "folder");
  std::ofstream(scratch / "folder" / "inside") << "kept";
  const std::vector<Case> cases = {
      {"missing_parent", scratch / "absent" / "state.json", "No such file or directory"},
      {"target_is_a_folder", scratch / "folder", "Is a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto result = replace_file(c.path, "new");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(read_text(scratch / "folder" / "inside"), "kept");
  EXPECT_EQ(others(scratch.path(), {"folder"}), std::vector<std::string>{});
}

TEST(ReplaceFile, ConcurrentWritersNeverInterleave) {
  test::ScratchDir scratch("files-test");
  const auto path = scratch / "state.json";
  std::vector<std::thread> writers;
  for (char c : std::string("abcdefgh"))
    writers.emplace_back([&path, c] {
      for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(replace_file(path, std::string(4096, c)));
    });
  for (auto &t : writers)
    t.join();
  const auto text = read_text(path);
  ASSERT_EQ(text.size(), 4096u);
  EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
  EXPECT_EQ(others(scratch.path(), {"state.json"}), std::vector<std::string>{});
}

TEST(UniqueFd, OneOwnerAndCloseReportsItsError) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  UniqueFd moved(std::move(fd));
  EXPECT_EQ(fd.get(), -1);
  EXPECT_GE(moved.get(), 0);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_EQ(moved.get(), -1);
  EXPECT_EQ(moved.close(), 0); // closing an empty owner is nothing

  UniqueFd bogus(1 << 20); // no such descriptor
  EXPECT_EQ(bogus.close(), EBADF);
}

} // namespace
} // namespace anvil
