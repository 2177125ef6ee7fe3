/*
 * Tests the low-level file helpers against real files in a scratch folder. They cover whole-file
 * replacement that keeps permissions, leaves no stray file and never interleaves concurrent
 * writers, and capped whole-file reads that refuse anything but regular files. They also cover
 * reads confined beneath a folder whatever its symlinks point to, opening that tells a missing
 * file from other failures and keeps the size, tilde expansion, and errno text. UniqueFd is
 * checked for single ownership and for reporting the error from close.
 */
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
#include <unistd.h>

#include "lib/files.h"
#include "lib/read_file.h"
#include "lib/unique_fd.h"
#include "support/scratch.h"

namespace anvil {
namespace {

namespace fs = std::filesystem;

// Streams the file's buffer into a string; a missing file gives an empty string rather than an
// error.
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
  // An empty result means the folder holds only the expected names.
  return out;
}

TEST(ErrnoText, IsTheSystemsText) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(errno_text(EISDIR), "Is a directory");
}

// HOME is passed in as an argument, so the table needs no changes to the environment. A tilde is
// replaced only when it is the whole path or is followed by a slash, and only when home is
// non-empty and absolute: "~/a" with home "/" gives "/a", not "//a".
TEST(ExpandHome, OnlyALeadingTildeAloneOrWithASlash) {
  struct Row {
    const char *path;
    const char *home;
    const char *want;
  };
  const Row rows[] = {
      {"~/models/x.gguf", "/home/op", "/home/op/models/x.gguf"},
      {"~", "/home/op", "/home/op"},
      {"~/", "/home/op/", "/home/op/"},
      {"~/a", "/", "/a"},
      {"~", "/", "/"},
      // Another user's home, a tilde inside a name or later in the path: as given.
      {"~root/x", "/home/op", "~root/x"},
      {"~x.gguf", "/home/op", "~x.gguf"},
      {"/data/~/x", "/home/op", "/data/~/x"},
      {"models/~", "/home/op", "models/~"},
      {"", "/home/op", ""},
      // No usable home: nothing is guessed.
      {"~/x", nullptr, "~/x"},
      {"~/x", "", "~/x"},
      {"~/x", "relative/home", "~/x"},
  };
  for (const auto &row : rows)
    EXPECT_EQ(expand_home(row.path, row.home), row.want)
        << row.path << " with HOME " << (row.home ? row.home : "unset");
}

TEST(ReplaceFile, WritesNewAndReplacesOldKeepingPermissions) {
  test::ScratchDir scratch("files-test");
  const auto path = scratch / "state.json";

  ASSERT_TRUE(replace_file(path, "first"));
  EXPECT_EQ(read_text(path), "first");

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // The 1 MiB write checks that a large payload arrives whole; the mode set by chmod has to
  // survive the replacement.
  ASSERT_TRUE(replace_file(path, std::string(1 << 20, 'x')));
  EXPECT_EQ(read_text(path).size(), 1u << 20);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // & 07777 keeps the permission bits and drops the file-type bits of st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Zero bytes still replace the earlier content.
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
  // Both failures return the system's text for the failing step.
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
  // The file inside the folder is unchanged, and nothing else is left beside the folder.
  EXPECT_EQ(read_text(scratch / "folder" / "inside"), "kept");
  EXPECT_EQ(others(scratch.path(), {"folder"}), std::vector<std::string>{});
}

TEST(ReplaceFile, ConcurrentWritersNeverInterleave) {
  test::ScratchDir scratch("files-test");
  const auto path = scratch / "state.json";
  std::vector<std::thread> writers;
  // Eight writers each replace the file 20 times with 4096 copies of their own letter.
  for (char c : std::string("abcdefgh"))
    writers.emplace_back([&path, c] {
      for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(replace_file(path, std::string(4096, c)));
    });
  for (auto &t : writers)
    t.join();
  const auto text = read_text(path);
  ASSERT_EQ(text.size(), 4096u);
  // find_first_not_of(text[0]) returns npos only when every byte equals the first, so the final
  // file holds exactly one writer's content.
  EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
  EXPECT_EQ(others(scratch.path(), {"state.json"}), std::vector<std::string>{});
}

// Outside files, read whole: every kind of file a name can lead to answers at once,
// with the bytes or the exact error.
TEST(ReadRegularFile, AnswersBytesOrExactErrorForEveryKindOfFile) {
  test::ScratchDir scratch("files-test");
  std::ofstream(scratch / "doc.json") << "{\"a\":1}";
  std::ofstream(scratch / "empty.json");
  // The cap used below is 1 << 20 = 1048576 bytes: this file reads whole, and the next one, a byte
  // longer, is refused.
  std::ofstream(scratch / "at_cap.bin") << std::string(1 << 20, 'x');
  std::ofstream(scratch / "past_cap.bin") << std::string((1 << 20) + 1, 'x');
  fs::create_directory(scratch / "folder");
  ASSERT_EQ(::mkfifo((scratch / "fifo").c_str(), 0600), 0); // no writer: a blocking open would wait for good
  fs::create_symlink("/dev/zero", scratch / "zero");        // never ends
  fs::create_symlink("doc.json", scratch / "link.json");
  struct Case {
    const char *name;
    const char *file;
    std::string answer; // the bytes, or "error: " + the message
  };
  // If the fifo were opened with a blocking open, the test would hang here instead of failing; a
  // symlink to a regular file is followed.
  const Case cases[] = {
      {"document", "doc.json", "{\"a\":1}"},
      {"empty", "empty.json", ""},
      {"exactly_the_cap", "at_cap.bin", std::string(1 << 20, 'x')},
      {"one_byte_past_the_cap", "past_cap.bin", "error: larger than 1 MB"},
      {"missing", "absent.json", "error: No such file or directory"},
      {"folder", "folder", "error: Is a directory"},
      {"fifo_without_writer", "fifo", "error: not a regular file"},
      {"character_device", "zero", "error: not a regular file"},
      {"symlink_to_a_file", "link.json", "{\"a\":1}"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto text = read_regular_file(scratch / c.file, 1 << 20);
    // Success and error are folded into one string, so each row needs a single comparison.
    EXPECT_EQ(text ? *text : "error: " + text.error(), c.answer);
  }
}

// Beneath a folder: a name or a link that leads out of it is refused before anything
// outside is opened; links that stay inside are followed unless links are refused.
TEST(ReadRegularFileBeneath, NeverLeavesTheFolder) {
  test::ScratchDir scratch("files-test");
  const auto folder = scratch / "docs";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "doc.json") << "inside";
  std::ofstream(folder / "sub" / "deep.json") << "deeper";
  std::ofstream(scratch / "secret.json") << "outside";
  fs::create_symlink("doc.json", folder / "same.json");
  fs::create_symlink("sub/deep.json", folder / "down.json");
  fs::create_symlink("../secret.json", folder / "up.json");
  fs::create_symlink(scratch / "secret.json", folder / "absolute.json");
  fs::create_symlink("/etc/passwd", folder / "passwd.json");
  // Starts downward into sub, then climbs two levels, ending outside docs even though its first
  // step stays inside.
  fs::create_symlink("sub/../../secret.json", folder / "roundabout.json");
  struct Case {
    const char *name;
    const char *file;
    Symlinks symlinks;
    std::string answer;
  };
  // Under StayBeneath, any name or link that resolves outside docs fails with "outside the
  // folder", an absolute name included. Under Refuse, any symlink fails with the text for too many
  // levels of links, while plain files are still read.
  const Case cases[] = {
      {"plain", "doc.json", Symlinks::StayBeneath, "inside"},
      {"in_a_subfolder", "sub/deep.json", Symlinks::StayBeneath, "deeper"},
      {"link_beside", "same.json", Symlinks::StayBeneath, "inside"},
      {"link_down", "down.json", Symlinks::StayBeneath, "deeper"},
      {"link_up", "up.json", Symlinks::StayBeneath, "error: outside the folder"},
      {"link_to_an_absolute_path", "absolute.json", Symlinks::StayBeneath, "error: outside the folder"},
      {"link_to_a_system_file", "passwd.json", Symlinks::StayBeneath, "error: outside the folder"},
      {"link_down_then_out", "roundabout.json", Symlinks::StayBeneath, "error: outside the folder"},
      {"dot_dot_name", "../secret.json", Symlinks::StayBeneath, "error: outside the folder"},
      {"absolute_name", "/etc/passwd", Symlinks::StayBeneath, "error: outside the folder"},
      {"missing", "absent.json", Symlinks::StayBeneath, "error: No such file or directory"},
      {"the_folder_itself", ".", Symlinks::StayBeneath, "error: Is a directory"},
      {"links_refused_beside", "same.json", Symlinks::Refuse, "error: Too many levels of symbolic links"},
      {"links_refused_plain", "doc.json", Symlinks::Refuse, "inside"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto text = read_regular_file_beneath(folder, c.file, c.symlinks, 1 << 20);
    EXPECT_EQ(text ? *text : "error: " + text.error(), c.answer);
  }
}

TEST(OpenRegularFile, TellsAMissingFileFromOtherFailuresAndKeepsTheSizeAtOpen) {
  test::ScratchDir scratch("files-test");
  std::ofstream(scratch / "log") << "12345";
  auto missing = open_regular_file(scratch / "absent");
  ASSERT_FALSE(missing);
  // The errno codes let a caller tell a missing file (ENOENT) from a folder (EISDIR).
  EXPECT_EQ(missing.error().code, ENOENT);
  auto folder = open_regular_file(scratch.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
  // A newly created file reports size 0, and the five-byte log reports 5.
  auto created = open_regular_file(scratch / "new", O_RDWR | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_EQ(created->size(), 0u);
  auto file = open_regular_file(scratch / "log");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->size(), 5u);
  char buffer[8];
  // Reads from offset 3 of "12345", so only the two remaining bytes "45" arrive even though the
  // buffer holds 8; *at is the count read.
  auto at = read_some_at(file->fd.get(), buffer, 3);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(buffer, *at), "45");
}

TEST(UniqueFd, OneOwnerAndCloseReportsItsError) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  UniqueFd moved(std::move(fd));
  // Moving leaves the source at -1, so only one owner will ever close the descriptor.
  EXPECT_EQ(fd.get(), -1);
  EXPECT_GE(moved.get(), 0);
  EXPECT_EQ(moved.close(), 0);
  EXPECT_EQ(moved.get(), -1);
  EXPECT_EQ(moved.close(), 0); // closing an empty owner is nothing

  UniqueFd bogus(1 << 20); // no such descriptor
  // close passes back the errno of the failing close as its return value, here EBADF.
  EXPECT_EQ(bogus.close(), EBADF);
}

} // namespace
} // namespace anvil
