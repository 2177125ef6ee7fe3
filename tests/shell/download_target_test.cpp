/*
 * Tests the helpers that pick where a download is saved. safe_file_name reduces a suggested name
 * to one plain file name, and is_page_blob accepts only blob URIs of the page's own origin.
 * numbered_name builds the "name (n).ext" variants that reserve_file goes through until it creates
 * a new empty file, without replacing files or following links. download_folder chooses the XDG
 * folder or falls back to home. The Scratch fixture gives each test a fresh mkdtemp folder and
 * gives it write permission back before removing it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/download_target.h"

namespace anvil::shell {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  const char *name;
  std::string suggested;
  std::string expected;
};

class SafeName : public testing::TestWithParam<NameCase> {};

TEST_P(SafeName, IsOnePlainFileName) { EXPECT_EQ(safe_file_name(GetParam().suggested), GetParam().expected); }

// Separators of either kind leave only the last component; control characters, NUL and DEL are
// removed; leading dots and spaces are trimmed; a name left empty becomes "download". The length
// limit falls inside the two-byte "ä", which is dropped whole with what follows rather than split.
INSTANTIATE_TEST_SUITE_P(
    Table, SafeName,
    testing::Values(NameCase{"page_export", "telemetry-1767621000123.csv", "telemetry-1767621000123.csv"},
                    NameCase{"path_dropped", "../../.bashrc", "bashrc"}, NameCase{"absolute", "/etc/passwd", "passwd"},
                    NameCase{"backslash", "..\\..\\evil.csv", "evil.csv"},
                    NameCase{"control_chars", std::string("a\nb\rc\0d\x7f.csv", 12), "abcd.csv"},
                    NameCase{"leading_dots_spaces", " . .hidden", "hidden"}, NameCase{"only_dots", "..", "download"},
                    NameCase{"empty", "", "download"}, NameCase{"trailing_slash", "dir/", "download"},
                    NameCase{"multibyte_kept", "Übersicht – März.csv", "Übersicht – März.csv"},
                    NameCase{"long_cut_on_char_boundary", std::string(199, 'a') + "ä.csv", std::string(199, 'a')}),
    [](const auto &info) { return std::string(info.param.name); });

// The origin must match the blob's inner origin as a whole host: "app.evil" and "appx" fail
// against "app". An origin given with a trailing slash still matches; non-blob URIs and an empty
// origin fail.
TEST(PageBlob, IsABlobOfThePagesOwnOrigin) {
  struct Case {
    const char *uri;
    const char *origin;
    bool expected;
  };
  for (const auto &c : {
           Case{"blob:bastion://app/6f1c2d0e-1b7a-4d2e-9a55-0c3b2f1e9d44", "bastion://app", true},
           Case{"blob:http://localhost:5173/6f1c2d0e", "http://localhost:5173/", true},
           Case{"blob:bastion://app.evil/6f1c", "bastion://app", false},
           Case{"blob:bastion://appx/6f1c", "bastion://app", false},
           Case{"blob:https://example.com/6f1c", "bastion://app", false},
           Case{"bastion://app/index.html", "bastion://app", false},
           Case{"data:text/csv,a", "bastion://app", false},
           Case{"blob:/6f1c", "", false},
       })
    EXPECT_EQ(is_page_blob(c.uri, c.origin), c.expected) << c.uri << " from " << c.origin;
}

TEST(NumberedName, PutsTheNumberBeforeTheExtension) {
  // Count 0 returns the name unchanged; the number goes before the last dot only, so
  // "archive.tar.gz" becomes "archive.tar (2).gz", and a name without a dot gets it appended.
  EXPECT_EQ(numbered_name("telemetry-1.csv", 0), "telemetry-1.csv");
  EXPECT_EQ(numbered_name("telemetry-1.csv", 1), "telemetry-1 (1).csv");
  EXPECT_EQ(numbered_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_name("README", 3), "README (3)");
}

class Scratch : public testing::Test {
protected:
  void SetUp() override {
    // mkdtemp rewrites XXXXXX in the buffer itself, so the string then holds the created folder's
    // path.
    std::string templ = (fs::temp_directory_path() / "anvil-download-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    ::chmod(dir.c_str(), 0700);
    fs::remove_all(dir);
  }
  static void write(const fs::path &p, const std::string &text) { std::ofstream(p) << text; }
  static std::string read(const fs::path &p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir;
};

using DownloadFolder = Scratch;

TEST_F(DownloadFolder, IsTheXdgFolderWhenItExistsElseHome) {
  fs::create_directory(dir / "Downloads");
  write(dir / "file", "");
  // The existing XDG folder is used; an absent value, a missing path, a regular file and an empty
  // string all fall back to the home argument.
  EXPECT_EQ(download_folder((dir / "Downloads").string(), "/home/op"), dir / "Downloads");
  EXPECT_EQ(download_folder(std::nullopt, "/home/op"), "/home/op");
  EXPECT_EQ(download_folder((dir / "missing").string(), "/home/op"), "/home/op");
  EXPECT_EQ(download_folder((dir / "file").string(), "/home/op"), "/home/op");
  EXPECT_EQ(download_folder(std::string(), "/home/op"), "/home/op");
}

using ReserveFile = Scratch;

TEST_F(ReserveFile, TakesTheNameWhenFree) {
  auto path = reserve_file(dir, "telemetry-1.csv");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "telemetry-1.csv");
  EXPECT_TRUE(fs::is_regular_file(*path));
  EXPECT_EQ(fs::file_size(*path), 0u);
}

TEST_F(ReserveFile, NeverReplacesAFileOrFollowsALink) {
  write(dir / "telemetry-1.csv", "earlier export");
  write(dir / "target", "not to be touched");
  // A link to a file and a dangling link each occupy their name, so numbers 1 and 2 are skipped
  // and the result is (3).
  fs::create_symlink(dir / "target", dir / "telemetry-1 (1).csv");
  fs::create_symlink(dir / "nowhere", dir / "telemetry-1 (2).csv"); // dangling
  auto path = reserve_file(dir, "telemetry-1.csv");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "telemetry-1 (3).csv");
  EXPECT_EQ(read(dir / "telemetry-1.csv"), "earlier export");
  EXPECT_EQ(read(dir / "target"), "not to be touched");
  // The dangling link's target was not created, so the reservation did not write through the link.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(ReserveFile, ReportsAFolderItCannotWrite) {
  // Root passes permission checks, so the denial cannot be produced.
  if (::geteuid() == 0)
    GTEST_SKIP() << "root writes anywhere";
  ::chmod(dir.c_str(), 0500);
  auto path = reserve_file(dir, "telemetry-1.csv");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Could not save telemetry-1.csv in " + dir.string() + ": Permission denied");
}

TEST_F(ReserveFile, ReportsAMissingFolder) {
  auto path = reserve_file(dir / "gone", "a.csv");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Could not save a.csv in " + (dir / "gone").string() + ": No such file or directory");
}

} // namespace
} // namespace anvil::shell
