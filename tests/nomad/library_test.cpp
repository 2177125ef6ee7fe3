/*
 * Tests the nomad file commands through a Registry, each test against a scratch home directory
 * whose root is <home>/BastionAnvil/nomad, with maps, docs and archives beneath it. The Library
 * fixture points HOME at a fresh temporary directory, clears USERPROFILE and restores both
 * afterwards. Every test, the parameterised ones derived from it included, therefore sees only
 * files it wrote itself. Table tests cover listing by extension and byte order, finding the maps
 * archive, refusing filenames that leave docs, reading with its file-type, link, size and UTF-8
 * checks, folder creation order, and how the home directory is chosen.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib/registry.h"
#include "nomad/commands.h"

namespace anvil::nomad {
namespace {

// Table rows print as their name in test listings.
template <class Row>
requires requires(const Row &r) { r.name; }
// Constrained to row types with a name member; gtest then prints a failing row by its name instead
// of its raw bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

namespace fs = std::filesystem;

// A scratch home directory; HOME and USERPROFILE are put back afterwards.
class Library : public testing::Test {
protected:
  void SetUp() override {
    // Saved before being overwritten, so TearDown can restore the exact prior state, "unset"
    // included.
    saved_home_ = getenv_copy("HOME");
    saved_profile_ = getenv_copy("USERPROFILE");
    std::string pattern = (fs::temp_directory_path() / "nomad-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside the string's own buffer, which is why home_ is taken from
    // pattern afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("USERPROFILE");
    // The commands look at HOME when they run, not when registered: HomeResolution changes it
    // after SetUp and the commands see the change.
    register_commands(registry_);
  }

  void TearDown() override {
    restore_env("HOME", saved_home_);
    restore_env("USERPROFILE", saved_profile_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(home_, ec);
  }

  static std::optional<std::string> getenv_copy(const char *name) {
    const char *v = std::getenv(name);
    // Copied because the pointer from getenv may stop being valid once setenv changes the
    // variable.
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore_env(const char *name, const std::optional<std::string> &value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  // The root the commands are expected to use, matching what nomad_data_dir_path answers.
  fs::path root() const { return home_ / "BastionAnvil" / "nomad"; }

  // A fresh Context for every call; the default empty object suits the commands that take no
  // arguments.
  Expected<Json> call(const char *name, Json args = Json::object()) {
    Context ctx;
    return registry_.call(name, args, ctx);
  }

  // Missing parent folders are created first, so rows can name files under folders that do not
  // exist yet.
  static void write_file(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  fs::path home_;
  Registry registry_;

private:
  std::optional<std::string> saved_home_, saved_profile_;
};

struct Entry {
  std::string name;
  // When true, a directory with this name is made instead of a file.
  bool folder = false;
};

struct ListingCase {
  const char *name;
  const char *folder; // under the root
  std::vector<Entry> entries;
  const char *command;
  Json expected;
};

class Listing : public Library, public testing::WithParamInterface<ListingCase> {};

TEST_P(Listing, AnswersMatchingNamesInByteOrder) {
  const auto &c = GetParam();
  fs::create_directories(root() / c.folder);
  // Every file gets "{}" as its content; only the names matter to the listing.
  for (const auto &e : c.entries) {
    if (e.folder)
      fs::create_directory(root() / c.folder / e.name);
    else
      write_file(root() / c.folder / e.name, "{}");
  }
  auto result = call(c.command);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Listing,
    testing::Values(ListingCase{"docs_case_sensitive_extension",
                                "docs",
                                {{"b.json"}, {"A.json"}, {"c.JSON"}, {"x.txt"}},
                                "nomad_list_docs",
                                Json{"A.json", "b.json"}},
                    ListingCase{"docs_extension_after_last_dot",
                                "docs",
                                {{"a.b.json"}, {"Guide.JSON"}, {"x.json.bak"}, {"json"}},
                                "nomad_list_docs",
                                Json{"a.b.json"}},
                    ListingCase{"docs_folder_named_like_a_document",
                                "docs",
                                {{"x.json", true}, {"y.json"}},
                                "nomad_list_docs",
                                Json{"x.json", "y.json"}},
                    ListingCase{"docs_bytes_not_utf8_left_out",
                                "docs",
                                {{"\xFF\xFE.json"}, {"ok.json"}},
                                "nomad_list_docs",
                                Json{"ok.json"}},
                    ListingCase{"docs_multibyte_sorts_after_ascii",
                                "docs",
                                {{"\xC3\xA9t\xC3\xA9.json"}, {"z.json"}, {"Z.json"}},
                                "nomad_list_docs",
                                Json{"Z.json", "z.json", "\xC3\xA9t\xC3\xA9.json"}},
                    ListingCase{"docs_empty_folder", "docs", {}, "nomad_list_docs", Json::array()},
                    ListingCase{"archives_zim_only",
                                "archives",
                                {{"wiki.zim"}, {"b.ZIM"}, {"a.zim"}, {"a.json"}},
                                "nomad_list_archives",
                                Json{"a.zim", "wiki.zim"}},
                    ListingCase{"archives_bytes_not_utf8_left_out",
                                "archives",
                                {{"\xC3(.zim"}, {"w.zim"}},
                                "nomad_list_archives",
                                Json{"w.zim"}},
                    ListingCase{
                        "docs_not_listed_as_archives", "docs", {{"a.zim"}}, "nomad_list_archives", Json::array()}),
    [](const auto &info) { return std::string(info.param.name); });

struct MapsCase {
  const char *name;
  std::vector<Entry> entries;
  const char *expected_name; // under maps; nullptr = null
};

class Maps : public Library, public testing::WithParamInterface<MapsCase> {};

TEST_P(Maps, NamesTheArchiveOrNull) {
  const auto &c = GetParam();
  fs::create_directories(root() / "maps");
  // Content is irrelevant; only a name ending in .pmtiles counts.
  for (const auto &e : c.entries)
    write_file(root() / "maps" / e.name, "PMTiles");
  auto result = call("nomad_maps_status");
  ASSERT_TRUE(result.has_value()) << result.error();
  if (c.expected_name)
    EXPECT_EQ(*result, (root() / "maps").string() + "/" + c.expected_name);
  else
    EXPECT_TRUE(result->is_null()) << result->dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Maps,
    testing::Values(MapsCase{"one_archive", {{"world.pmtiles"}, {"notes.txt"}}, "world.pmtiles"},
                    MapsCase{"extension_case_sensitive", {{"world.PMTILES"}, {"notes.txt"}}, nullptr},
                    MapsCase{"empty_folder", {}, nullptr},
                    // Not UTF-8: named all the same, with replacement characters.
                    MapsCase{"bytes_not_utf8_replaced", {{"m\xFF.pmtiles"}}, "m\xEF\xBF\xBD.pmtiles"}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadNameCase {
  const char *name;
  std::string filename;
};

class BadName : public Library, public testing::WithParamInterface<BadNameCase> {};

TEST_P(BadName, RefusedWithTheNameAsReceived) {
  const auto &c = GetParam();
  // A file the bad names would reach if they were let through.
  write_file(home_ / "secret.json", "secret");
  // docs/a/b really exists, so "a/b" is refused for its shape, not because nothing is there.
  write_file(root() / "docs" / "a" / "b", "nested");
  auto result = call("nomad_read_doc", Json{{"filename", c.filename}});
  ASSERT_FALSE(result.has_value()) << result->dump();
  // The message repeats the name exactly as received, embedded NUL included, and is compared byte
  // for byte.
  EXPECT_EQ(result.error(), "Not a valid filename: " + c.filename);
}

// Refused shapes: either path separator, an absolute path, the empty name, ".." alone, two dots in
// a row anywhere in the name, and an embedded NUL byte.
INSTANTIATE_TEST_SUITE_P(
    Table, BadName,
    testing::Values(BadNameCase{"climbs_out", "../x"}, BadNameCase{"climbs_to_home", "../../../secret.json"},
                    BadNameCase{"sub_folder_slash", "a/b"}, BadNameCase{"sub_folder_backslash", "a\\b"},
                    BadNameCase{"absolute", "/etc/passwd"}, BadNameCase{"empty", ""},
                    BadNameCase{"two_dots_in_name", "notes..json"}, BadNameCase{"two_dots_inside", "a..b.json"},
                    BadNameCase{"parent_alone", ".."}, BadNameCase{"nul_byte", std::string("medical.json\0.txt", 17)}),
    [](const auto &info) { return std::string(info.param.name); });

struct ReadCase {
  const char *name;
  const char *filename;
  const char *expected_text; // nullptr when an error is expected
  const char *expected_error;
};

class ReadDoc : public Library, public testing::WithParamInterface<ReadCase> {
protected:
  // Builds one of each kind of entry a read must handle: plain and bad text files, a folder, links
  // inside and outside docs, a FIFO, a device link, an oversized sparse file and a bound socket.
  void fill_docs() {
    const fs::path docs = root() / "docs";
    write_file(docs / "readme.txt", "plain text\n");
    write_file(docs / "medical.json", R"([{"title":"Burns","steps":["Cool"]}])");
    write_file(docs / "\xC3\xA9t\xC3\xA9.json", "[\"\xE2\x82\xAC\"]");
    write_file(docs / "not-json.json", "{ not json");
    write_file(docs / "latin1.json", "caf\xE9");
    write_file(docs / ".hidden", "h");
    fs::create_directories(docs / "sub.json");
    write_file(home_ / "elsewhere" / "rf.json", "[\"linked\"]");
    write_file(docs / "sub.json" / "rf.json", "[\"linked\"]");
    // A relative target resolves against docs, so this link stays inside the folder.
    fs::create_symlink("sub.json/rf.json", docs / "emergency_rf.json");
    fs::create_symlink(home_ / "elsewhere" / "rf.json", docs / "elsewhere.json");
    fs::create_symlink("/etc/passwd", docs / "passwd.json");
    ASSERT_EQ(::mkfifo((docs / "pipe.json").c_str(), 0600), 0);
    // /dev/zero never ends when read; the expected error shows it is refused as outside the
    // folder.
    fs::create_symlink("/dev/zero", docs / "zero.json");
    write_file(docs / "huge.json", "");
    // (16u << 20) + 1 is 16,777,217 bytes, one byte past 16 MiB, so the size cap is exceeded by
    // exactly one.
    fs::resize_file(docs / "huge.json", (16u << 20) + 1); // sparse: no disk used
    // Binding creates the socket's file inside docs; it stays bound until TearDown closes socket_.
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = (docs / "socket.json").string();
    // sun_path has a fixed size, and the path plus its terminating NUL must fit in it.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    // Closed before Library::TearDown removes the scratch directory.
    if (socket_ >= 0)
      ::close(socket_);
    Library::TearDown();
  }
  int socket_ = -1;
};

TEST_P(ReadDoc, AnswersTheTextUnchangedOrTheReadError) {
  const auto &c = GetParam();
  fill_docs();
  auto result = call("nomad_read_doc", Json{{"filename", c.filename}});
  if (c.expected_text) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.expected_text);
  } else {
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error(), c.expected_error);
  }
}

// Files come back unchanged and unparsed, even when the text is not JSON. Links are judged by
// where they resolve, not by their names. The FIFO is refused as not a regular file rather than
// left blocking on open. The socket's message is the error that opening a socket reports.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadDoc,
    testing::Values(
        ReadCase{"plain_text_file", "readme.txt", "plain text\n", nullptr},
        ReadCase{"document", "medical.json", R"([{"title":"Burns","steps":["Cool"]}])", nullptr},
        ReadCase{"multibyte_name_and_text", "\xC3\xA9t\xC3\xA9.json", "[\"\xE2\x82\xAC\"]", nullptr},
        ReadCase{"not_parsed", "not-json.json", "{ not json", nullptr},
        ReadCase{"single_dot_prefix_allowed", ".hidden", "h", nullptr},
        // The operator's own link to another place inside docs is followed; one that
        // leads out of docs is not, wherever it points.
        ReadCase{"symlink_inside_docs", "emergency_rf.json", "[\"linked\"]", nullptr},
        ReadCase{"symlink_out_of_docs", "elsewhere.json", nullptr, "Could not read elsewhere.json: outside the folder"},
        ReadCase{"symlink_to_a_system_file", "passwd.json", nullptr, "Could not read passwd.json: outside the folder"},
        ReadCase{"missing", "recipes.json", nullptr, "Could not read recipes.json: No such file or directory"},
        ReadCase{"folder", "sub.json", nullptr, "Could not read sub.json: Is a directory"},
        ReadCase{"docs_itself", ".", nullptr, "Could not read .: Is a directory"},
        ReadCase{"not_utf8", "latin1.json", nullptr, "Could not read latin1.json: not valid UTF-8 text"},
        ReadCase{"fifo_does_not_block", "pipe.json", nullptr, "Could not read pipe.json: not a regular file"},
        ReadCase{"endless_device_refused", "zero.json", nullptr, "Could not read zero.json: outside the folder"},
        ReadCase{"socket_refused", "socket.json", nullptr, "Could not read socket.json: No such device or address"},
        ReadCase{"larger_than_the_cap_refused", "huge.json", nullptr, "Could not read huge.json: larger than 16 MB"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Library, ReadDocWithoutTheArgumentIsRefusedByTheRegistry) {
  // filename is required, so the registry's decoding message comes before any file work.
  auto result = call("nomad_read_doc");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid args `filename` for command `nomad_read_doc`: missing field `filename`");
}

TEST_F(Library, BeforeEnsureDirsListingsAreEmptyAndReadsFail) {
  // Before any folder exists, the path is still answered, listings answer empty or null rather
  // than failing, and only the read fails.
  auto path = call("nomad_data_dir_path");
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(*path, root().string());
  EXPECT_EQ(*call("nomad_list_docs"), Json::array());
  EXPECT_EQ(*call("nomad_list_archives"), Json::array());
  EXPECT_TRUE(call("nomad_maps_status")->is_null());
  auto read = call("nomad_read_doc", Json{{"filename", "medical.json"}});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Could not read medical.json: No such file or directory");
  EXPECT_FALSE(fs::exists(home_ / "BastionAnvil")) << "nothing is created before nomad_ensure_dirs";
}

TEST_F(Library, EnsureDirsCreatesTheThreeFoldersAndAnswersTheRoot) {
  for (int round = 0; round < 2; ++round) { // an existing tree is fine
    auto result = call("nomad_ensure_dirs");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, root().string());
    for (const char *folder : {"maps", "docs", "archives"})
      EXPECT_TRUE(fs::is_directory(root() / folder)) << folder;
  }
}

struct BlockedCase {
  const char *name;
  const char *blocker;        // a plain file put where a folder must go, relative to home
  const char *failing_folder; // relative to the root
  const char *error_text;
  std::vector<const char *> made; // folders under the root that exist afterwards
};

class EnsureDirsBlocked : public Library, public testing::WithParamInterface<BlockedCase> {};

// Folders are created in the order maps, docs, archives. A blocker leaves the earlier folders made
// and the later ones untried.
TEST_P(EnsureDirsBlocked, StopsAtTheFirstFolderThatFails) {
  const auto &c = GetParam();
  write_file(home_ / c.blocker, "in the way");
  auto result = call("nomad_ensure_dirs");
  ASSERT_FALSE(result.has_value()) << result->dump();
  // The error names the full path of the failing folder followed by the system's error text.
  EXPECT_EQ(result.error(), "Could not create " + (root() / c.failing_folder).string() + ": " + c.error_text);
  for (const char *folder : {"maps", "docs", "archives"}) {
    const bool expected = std::find_if(c.made.begin(), c.made.end(),
                                       [&](const char *m) { return std::string(m) == folder; }) != c.made.end();
    EXPECT_EQ(fs::is_directory(root() / folder), expected) << folder;
  }
}

// A file at BastionAnvil makes maps fail with "Not a directory". A file sitting at one of the
// three folders makes that folder fail with "File exists".
INSTANTIATE_TEST_SUITE_P(
    Table, EnsureDirsBlocked,
    testing::Values(
        BlockedCase{"root_parent_is_a_file", "BastionAnvil", "maps", "Not a directory", {}},
        BlockedCase{"maps_is_a_file", "BastionAnvil/nomad/maps", "maps", "File exists", {}},
        BlockedCase{"docs_is_a_file", "BastionAnvil/nomad/docs", "docs", "File exists", {"maps"}},
        BlockedCase{"archives_is_a_file", "BastionAnvil/nomad/archives", "archives", "File exists", {"maps", "docs"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct HomeCase {
  const char *name;
  const char *home;          // nullptr = unset
  const char *profile;       // nullptr = unset
  const char *expected_base; // nullptr = no home
};

class HomeResolution : public Library, public testing::WithParamInterface<HomeCase> {};

TEST_P(HomeResolution, RootFollowsHomeThenUserProfile) {
  const auto &c = GetParam();
  auto set = [](const char *name, const char *value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  set("HOME", c.home);
  set("USERPROFILE", c.profile);
  auto result = call("nomad_data_dir_path");
  if (c.expected_base) {
    ASSERT_TRUE(result.has_value()) << result.error();
    // The root is the chosen base with /BastionAnvil/nomad appended.
    EXPECT_EQ(*result, std::string(c.expected_base) + "/BastionAnvil/nomad");
  } else {
    ASSERT_FALSE(result.has_value()) << result->dump();
    EXPECT_EQ(result.error(), "Could not resolve home directory");
  }
}

// A HOME that is set, non-empty and UTF-8 wins. An empty or non-UTF-8 HOME falls back to
// USERPROFILE, and if neither is usable the command fails.
INSTANTIATE_TEST_SUITE_P(Table, HomeResolution,
                         testing::Values(HomeCase{"home_only", "/home/op", nullptr, "/home/op"},
                                         HomeCase{"profile_when_home_unset", nullptr, "/Users/op", "/Users/op"},
                                         HomeCase{"home_wins_over_profile", "/home/op", "/Users/op", "/home/op"},
                                         HomeCase{"profile_when_home_not_utf8", "/home/\xFF", "/Users/op", "/Users/op"},
                                         HomeCase{"profile_when_home_empty", "", "/Users/op", "/Users/op"},
                                         HomeCase{"neither", nullptr, nullptr, nullptr},
                                         HomeCase{"profile_not_utf8", nullptr, "/Users/\xFF", nullptr}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Library, WithoutAHomeEveryCommandFails) {
  ::unsetenv("HOME");
  for (const char *name : {"nomad_ensure_dirs", "nomad_data_dir_path", "nomad_list_docs", "nomad_list_archives",
                           "nomad_maps_status", "nomad_read_doc"}) {
    // Every command gets the same arguments, so nomad_read_doc passes decoding and fails on the
    // home directory like the rest.
    auto result = call(name, Json{{"filename", "medical.json"}});
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), "Could not resolve home directory") << name;
  }
}

TEST_F(Library, ProfileHomeIsUsedByEnsureAndReads) {
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", home_.c_str(), 1);
  // With only USERPROFILE set, creating, listing and reading all resolve to the same root under
  // the scratch directory.
  auto made = call("nomad_ensure_dirs");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ(*made, root().string());
  write_file(root() / "docs" / "recipes.json", "[]");
  EXPECT_EQ(*call("nomad_list_docs"), Json{"recipes.json"});
  EXPECT_EQ(*call("nomad_read_doc", Json{{"filename", "recipes.json"}}), "[]");
}

} // namespace
} // namespace anvil::nomad
