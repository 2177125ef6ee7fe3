/*
 * Tests the asset scheme that serves map files from the library's maps folder. Table tests check
 * that asset_relative_path turns a request path into a path relative to the maps folder or refuses
 * it, and that asset_root follows the library's home-variable rule. Others check that open_beneath
 * opens only regular files, without following links or blocking on FIFOs, and that serve_asset
 * builds whole answers with a status, an inline body or a stream, Content-Range and a CORS header.
 * resolve_range is checked against a ten-byte file. ServeAsset reuses the AssetFiles scratch tree
 * and moves its maps folder under a HOME that points at that tree.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "nomad/library.h"
#include "shell/asset_file.h"
#include "support/scratch.h"

namespace anvil::shell {
namespace {

namespace fs = std::filesystem;

// One row: the request path as the scheme receives it, and the path relative to the maps folder
// after percent-decoding and dropping the query.
struct PathCase {
  const char *name;
  const char *url_path;
  const char *expected; // relative path, or nullptr when refused
};

class AssetPath : public testing::TestWithParam<PathCase> {};

TEST_P(AssetPath, StaysBeneathTheMapsFolder) {
  const auto &c = GetParam();
  // The maps folder is passed in directly, so this table does not depend on the environment; the
  // result holds either the relative path or an error string.
  auto result = asset_relative_path(c.url_path, "/home/op/BastionAnvil/nomad/maps");
  if (c.expected) {
    // gtest evaluates a streamed message only when its assertion fails, so result.error() is read
    // only when there is no value, and the dereference in the refused branch runs only when a
    // value came back.
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected);
  } else {
    EXPECT_FALSE(result.has_value()) << *result;
  }
}

// The generator lambda turns each row's name into the test suffix, so names must be unique
// identifiers. %20 is decoded and the query dropped. Encoded separators (%2f, %2F, %5c), encoded
// dots, NUL, malformed or truncated escapes and empty segments are all refused. "maps-old" shows
// that the folder is matched by whole segment, not by string prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, AssetPath,
    testing::Values(PathCase{"plain", "/home/op/BastionAnvil/nomad/maps/world.pmtiles", "world.pmtiles"},
                    PathCase{"nested", "/home/op/BastionAnvil/nomad/maps/eu/de.pmtiles", "eu/de.pmtiles"},
                    PathCase{"encoded_space", "/home/op/BastionAnvil/nomad/maps/my%20map.pmtiles", "my map.pmtiles"},
                    PathCase{"query_dropped", "/home/op/BastionAnvil/nomad/maps/a.pmtiles?x=1", "a.pmtiles"},
                    PathCase{"dot_dot", "/home/op/BastionAnvil/nomad/maps/../secret", nullptr},
                    PathCase{"encoded_dot_dot_slash", "/home/op/BastionAnvil/nomad/maps/..%2f..%2fsecret", nullptr},
                    PathCase{"encoded_dots", "/home/op/BastionAnvil/nomad/maps/%2e%2e/secret", nullptr},
                    PathCase{"encoded_upper_slash", "/home/op/BastionAnvil/nomad/maps/a%2Fb", nullptr},
                    PathCase{"encoded_backslash", "/home/op/BastionAnvil/nomad/maps/..%5csecret", nullptr},
                    PathCase{"nul", "/home/op/BastionAnvil/nomad/maps/a%00.pmtiles", nullptr},
                    PathCase{"bad_escape", "/home/op/BastionAnvil/nomad/maps/a%zz", nullptr},
                    PathCase{"truncated_escape", "/home/op/BastionAnvil/nomad/maps/a%2", nullptr},
                    PathCase{"empty_segment", "/home/op/BastionAnvil/nomad/maps//a", nullptr},
                    PathCase{"the_folder_itself", "/home/op/BastionAnvil/nomad/maps", nullptr},
                    PathCase{"sibling_folder", "/home/op/BastionAnvil/nomad/docs/medical.json", nullptr},
                    PathCase{"prefix_trick", "/home/op/BastionAnvil/nomad/maps-old/a.pmtiles", nullptr},
                    PathCase{"elsewhere", "/etc/passwd", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The scheme serves the folder the library lists, whichever home variable names it.
TEST(AssetRoot, FollowsTheLibrarysHomeRule) {
  struct Case {
    const char *name;
    const char *home;        // nullptr: unset
    const char *userprofile; // nullptr: unset
    const char *expected;    // the library folder's parent, or nullptr for the error
  };
  // An empty HOME, an unset one and one that is not valid UTF-8 each fall back to USERPROFILE;
  // with neither set, the error is expected.
  const std::vector<Case> cases = {
      {"home", "/home/op", "/profile", "/home/op"},
      {"empty_home_uses_userprofile", "", "/profile", "/profile"},
      {"unset_home_uses_userprofile", nullptr, "/profile", "/profile"},
      {"non_utf8_home_uses_userprofile", "/home/\xff", "/profile", "/profile"},
      {"no_home_at_all", nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new ScopedEnv per row, with each variable either set or explicitly unset, so a row's
    // outcome does not hang on what the previous row or the outer environment left.
    test::ScopedEnv env;
    c.home ? env.set("HOME", c.home) : env.unset("HOME");
    c.userprofile ? env.set("USERPROFILE", c.userprofile) : env.unset("USERPROFILE");
    // Both roots are read under the same environment so the last check can compare them directly.
    auto root = asset_root();
    auto library = nomad::library_root();
    if (!c.expected) {
      ASSERT_FALSE(root.has_value());
      EXPECT_EQ(root.error(), "Could not resolve home directory");
      continue;
    }
    ASSERT_TRUE(root.has_value()) << root.error();
    ASSERT_TRUE(library.has_value()) << library.error();
    EXPECT_EQ(*root, fs::path(c.expected) / "BastionAnvil" / "nomad" / "maps");
    // Ties the scheme's root to the library folder plus "maps", so a change to the library's home
    // rule carries over to the scheme.
    EXPECT_EQ(*root, *library / "maps");
  }
}

// Layout: base_/maps holds a ten-byte tiles.pmtiles, an empty folder sub, link.pmtiles linking to
// base_/secret.txt outside maps, and up, a directory link back to base_, so "up/secret.txt" would
// reach outside through a link.
class AssetFiles : public testing::Test {
protected:
  void SetUp() override {
    // The process ID in the folder name keeps concurrently running test processes apart; within
    // one process, TearDown removes the tree before the next test builds it again.
    base_ = fs::temp_directory_path() / ("asset-test-" + std::to_string(::getpid()));
    fs::create_directories(base_ / "maps" / "sub");
    // The ten bytes "0123456789" let range cases be checked by value: bytes 2-5 are "2345".
    std::ofstream(base_ / "maps" / "tiles.pmtiles") << "0123456789";
    std::ofstream(base_ / "secret.txt") << "secret";
    fs::create_symlink(base_ / "secret.txt", base_ / "maps" / "link.pmtiles");
    fs::create_directory_symlink(base_, base_ / "maps" / "up");
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(AssetFiles, OpensRegularFilesOnly) {
  auto opened = open_beneath(base_ / "maps", "tiles.pmtiles");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->size, 10u);
  // Each refused name covers one way out: a file link, a path through a directory link, a
  // directory, a missing file and a parent segment.
  for (const char *refused : {"link.pmtiles", "up/secret.txt", "sub", "missing.pmtiles", "../secret.txt"})
    EXPECT_FALSE(open_beneath(base_ / "maps", refused).has_value()) << refused;
}

// Opening a FIFO that no one writes to would wait for a writer: the open must not.
// Should it wait, a writer opened after a generous 10 s lets it go and the test
// fails instead of hanging.
TEST_F(AssetFiles, RefusesAFifoWithoutWaitingForAWriter) {
  // The name ends in .pmtiles, so only the file type can cause the refusal.
  const auto fifo = base_ / "maps" / "pipe.pmtiles";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false, had_to_write = false;
  // The rescuer waits up to 10 s for done. If the predicate turns true it leaves without touching
  // the FIFO; otherwise it records that it had to step in and opens the write end, which lets a
  // reader blocked in open return.
  std::thread rescuer([&] {
    std::unique_lock lock(mutex);
    if (done_cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
      return;
    had_to_write = true;
    // The lock is released before the open so the main thread can take the mutex to set done once
    // its own open returns.
    lock.unlock();
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  });
  auto opened = open_beneath(base_ / "maps", "pipe.pmtiles");
  {
    std::lock_guard lock(mutex);
    // done is set under the mutex so the rescuer's predicate cannot miss it between its check and
    // its wait.
    done = true;
  }
  done_cv.notify_one();
  // Joined before the expectations so had_to_write is read only after the thread has stopped
  // writing it.
  rescuer.join();
  EXPECT_FALSE(had_to_write) << "the open waited for a writer";
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "pipe.pmtiles is not a regular file");
}

// Whole answers to asset requests, as the window sends them.
struct ServeCase {
  const char *name;
  std::string url_tail; // after asset://localhost + the maps folder
  // The Range header value; nullopt sends none.
  std::optional<std::string> range;
  int status;
  std::string body;
  // The expected Content-Range value; nullopt when the answer must carry none.
  std::optional<std::string> content_range;
};

// Inherits the AssetFiles scratch tree and takes one ServeCase per instance.
class ServeAsset : public AssetFiles, public testing::WithParamInterface<ServeCase> {};

TEST_P(ServeAsset, AnswersFromTheMapsFolderOnly) {
  const auto &c = GetParam();
  // Made here rather than in SetUp, and before the rename so it moves with the maps folder.
  ASSERT_EQ(::mkfifo((base_ / "maps" / "pipe.pmtiles").c_str(), 0600), 0);
  test::ScopedEnv env;
  // With HOME at the scratch base and maps moved to BastionAnvil/nomad/maps beneath it, asset_root
  // resolves into the scratch tree, following the rule the AssetRoot table checks.
  env.set("HOME", base_.string());
  fs::create_directories(base_ / "BastionAnvil" / "nomad");
  fs::rename(base_ / "maps", base_ / "BastionAnvil" / "nomad" / "maps");
  const auto maps = base_ / "BastionAnvil" / "nomad" / "maps";
  auto answer = serve_asset("asset://localhost" + maps.string() + c.url_tail,
                            c.range ? std::optional<std::string_view>(*c.range) : std::nullopt);
  EXPECT_EQ(answer.status, c.status);
  std::string body = answer.body;
  // A file answer carries an open descriptor in stream, while an error answer carries its text in
  // body; one read of up to 64 bytes covers the ten-byte file.
  if (answer.stream.get() >= 0) {
    char buffer[64];
    ssize_t n = ::read(answer.stream.get(), buffer, sizeof buffer);
    // A failed read (n == -1) leaves the body empty instead of passing a negative length.
    body.assign(buffer, n > 0 ? size_t(n) : 0);
  }
  EXPECT_EQ(body, c.body);
  // length must match for streamed and inline answers alike, e.g. 4 for bytes=2-5 and the message
  // length for a 404.
  EXPECT_EQ(answer.length, c.body.size());
  std::optional<std::string> content_range;
  bool cors = false;
  // Headers are scanned as name/value pairs; a later Content-Range would overwrite an earlier one.
  for (const auto &[name, value] : answer.headers) {
    if (name == "Content-Range")
      content_range = value;
    if (name == "Access-Control-Allow-Origin")
      cors = value == "bastion://app";
  }
  EXPECT_EQ(content_range, c.content_range);
  EXPECT_TRUE(cors);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServeAsset,
    testing::Values(ServeCase{"whole_file", "/tiles.pmtiles", std::nullopt, 200, "0123456789", std::nullopt},
                    ServeCase{"range", "/tiles.pmtiles", "bytes=2-5", 206, "2345", "bytes 2-5/10"},
                    ServeCase{"suffix_range", "/tiles.pmtiles", "bytes=-3", 206, "789", "bytes 7-9/10"},
                    ServeCase{"past_the_end", "/tiles.pmtiles", "bytes=50-", 416, "", "bytes */10"},
                    ServeCase{"fifo", "/pipe.pmtiles", std::nullopt, 404, "pipe.pmtiles is not a regular file",
                              std::nullopt},
                    ServeCase{"folder", "/sub", std::nullopt, 404, "sub is not a regular file", std::nullopt},
                    ServeCase{"symlink", "/link.pmtiles", std::nullopt, 404,
                              "cannot open link.pmtiles: Too many levels of symbolic links", std::nullopt},
                    ServeCase{"missing", "/gone.pmtiles", std::nullopt, 404,
                              "cannot open gone.pmtiles: No such file or directory", std::nullopt},
                    ServeCase{"escape", "/..%2f..%2fsecret.txt", std::nullopt, 403, "encoded separator or NUL in path",
                              std::nullopt},
                    ServeCase{"dot_dot", "/../../secret.txt", std::nullopt, 403,
                              "empty, '.' or '..' segment in asset path", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

struct RangeCase {
  const char *name;
  std::optional<std::string_view> header;
  RangeKind kind;
  // Compared only when kind is Partial, so rows of other kinds leave it empty.
  ByteRange range;
};

class Ranges : public testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, OfATenByteFile) {
  const auto &c = GetParam();
  // The header is optional and the file size is fixed at 10, so the last byte index is 9.
  auto answer = resolve_range(c.header, 10);
  EXPECT_EQ(answer.kind, c.kind);
  if (c.kind == RangeKind::Partial)
    EXPECT_EQ(answer.range, c.range);
}

// Ends are inclusive. bytes=4- gives {4,9}; bytes=8-100 is clamped to {8,9}; bytes=-30 covers the
// whole file as {0,9}. A start at 10 or a zero suffix is Unsatisfiable. A reversed range, another
// unit, several ranges or non-numbers fall back to Whole rather than failing.
INSTANTIATE_TEST_SUITE_P(Table, Ranges,
                         testing::Values(RangeCase{"absent", std::nullopt, RangeKind::Whole, {}},
                                         RangeCase{"first_four", "bytes=0-3", RangeKind::Partial, {0, 3}},
                                         RangeCase{"open_ended", "bytes=4-", RangeKind::Partial, {4, 9}},
                                         RangeCase{"end_clamped", "bytes=8-100", RangeKind::Partial, {8, 9}},
                                         RangeCase{"suffix", "bytes=-3", RangeKind::Partial, {7, 9}},
                                         RangeCase{"suffix_longer_than_file", "bytes=-30", RangeKind::Partial, {0, 9}},
                                         RangeCase{"last_byte", "bytes=9-9", RangeKind::Partial, {9, 9}},
                                         RangeCase{"past_the_end", "bytes=10-", RangeKind::Unsatisfiable, {}},
                                         RangeCase{"zero_suffix", "bytes=-0", RangeKind::Unsatisfiable, {}},
                                         RangeCase{"reversed", "bytes=5-2", RangeKind::Whole, {}},
                                         RangeCase{"other_unit", "items=0-3", RangeKind::Whole, {}},
                                         RangeCase{"several", "bytes=0-1,4-5", RangeKind::Whole, {}},
                                         RangeCase{"garbage", "bytes=a-b", RangeKind::Whole, {}}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace anvil::shell
