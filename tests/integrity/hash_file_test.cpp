/*
 * Tests the hash_file command end to end. Each case writes a file into a scratch folder, calls the
 * command through a Registry filled by register_commands, and compares the hex digest with what
 * the sha256sum tool prints for the same file, plus a published value where one is given. Other
 * tests check the exact error text for paths that can't be hashed, that a leading tilde follows
 * HOME, that the registry refuses a call without a path, and that concurrent calls each get their
 * own file's digest. A last test checks that peak memory grows by less than 32 MiB for a 128 MiB
 * file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "integrity/commands.h"
#include "integrity/sha256.h"
#include "lib/registry.h"
#include "support/scratch.h"

namespace anvil::integrity {
namespace {

namespace fs = std::filesystem;

// Lets gtest show a parameter row by its name field instead of its raw bytes; the requires clause
// limits this overload to types that have a name member.
template <class Row>
requires requires(const Row &r) { r.name; }
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class HashFile : public testing::Test {
protected:
  // Each test gets its own fixture, so every test starts from a registry that holds only the
  // freshly registered integrity commands.
  void SetUp() override { register_commands(registry_); }

  // Goes through the registry rather than calling hash_file directly, so argument checking and the
  // registry's own errors are exercised too; each call gets a new Context.
  Expected<Json> call(Json args) {
    Context ctx;
    return registry_.call("hash_file", args, ctx);
  }

  // The digest coreutils computes for the same file.
  static std::string sha256sum(const fs::path &path) {
    // Wraps the path in single quotes and turns each embedded quote into '\'' (close, escaped
    // quote, reopen), so the shell passes names with spaces or quotes as one argument.
    std::string quoted = "'";
    for (char ch : path.string())
      quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    // The -- stops sha256sum from reading a name that begins with a dash as an option.
    FILE *pipe = ::popen(("sha256sum -- " + quoted).c_str(), "r");
    if (!pipe)
      return "popen failed";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    // Only the first line is read, and its first 64 characters are the hex digest; on failure the
    // returned text can never equal a digest, so the comparison fails and shows why.
    return got ? std::string(line, 64) : "no output";
  }

  // dir_ is initialised from scratch_, which therefore has to stay declared before it, because
  // members are built in declaration order.
  test::ScratchDir scratch_{"integrity-test"};
  const fs::path &dir_ = scratch_.path();
  Registry registry_;
};

// Content is a generator rather than a string, so each large buffer exists only while its own case
// runs.
struct ContentCase {
  const char *name;
  const char *file_name;
  std::function<std::string()> content;
  const char *published; // a known digest, or nullptr to rely on sha256sum alone
};

// Bytes that differ from chunk to chunk, so a mis-fed buffer changes the digest.
std::string pattern_bytes(std::size_t n) {
  // Byte i is (i*131 + i/4099) & 0xFF; for example, i = 2 gives 262 & 0xFF = 6. The i/4099 term
  // shifts the sequence every 4099 bytes, so the pattern does not simply repeat every 256 bytes.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  return s;
}

class Digest : public HashFile, public testing::WithParamInterface<ContentCase> {};

TEST_P(Digest, MatchesSha256sum) {
  const auto &c = GetParam();
  const fs::path path = dir_ / c.file_name;
  // The temporary ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(path, std::ios::binary) << c.content();
  auto result = call(Json{{"path", path.string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->is_string());
  EXPECT_EQ(*result, sha256sum(path));
  // The published digest guards against the command and sha256sum agreeing on a wrong answer.
  if (c.published) {
    EXPECT_EQ(*result, c.published);
  }
}

// Byte counts sit at 1048576, one byte either side of it, and 3 × 1048576 + 7, so a reader using
// blocks of that size meets a full last block, a one-byte tail, a short block and several blocks.
// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(
    Table, Digest,
    testing::Values(
        ContentCase{"empty", "empty.bin", [] { return std::string(); },
                    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        ContentCase{"abc", "abc.txt", [] { return std::string("abc"); },
                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        ContentCase{"one_chunk_exactly", "1MiB.bin", [] { return pattern_bytes(1048576); }, nullptr},
        ContentCase{"one_chunk_and_one_byte", "1MiB+1.bin", [] { return pattern_bytes(1048577); }, nullptr},
        ContentCase{"one_byte_short_of_a_chunk", "1MiB-1.bin", [] { return pattern_bytes(1048575); }, nullptr},
        ContentCase{"several_chunks", "3MiB+7.gguf", [] { return pattern_bytes(3 * 1048576 + 7); }, nullptr},
        ContentCase{"spaces_in_path", "my model weights.gguf", [] { return std::string("weights"); }, nullptr},
        ContentCase{"multibyte_path", "mod\xC3\xA8le \xE2\x9C\x93.bin", [] { return std::string("x"); }, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HashFile, ErrorsNameThePathAndTheSystemText) {
  fs::create_directory(dir_ / "blobs");
  const std::string missing = (dir_ / "missing.gguf").string();
  const std::string folder = (dir_ / "blobs").string();
  // The two-argument string constructor keeps the NUL, which a plain literal would end at; the
  // file "a" is then created, so a path cut at the NUL would find a real file.
  const std::string with_nul = (dir_ / "a").string() + std::string("\0b", 2);
  std::ofstream(dir_ / "a", std::ios::binary) << "a";
  struct Row {
    const char *name;
    std::string path;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"missing", missing, "Could not open " + missing + ": No such file or directory"},
      {"empty_path", "", "Could not open : No such file or directory"},
      {"folder", folder, "Read error: Is a directory"},
      // Never silently hashes the file named by the text before the NUL.
      {"nul_in_path", with_nul, "Could not open " + with_nul + ": Invalid argument"},
  };
  for (const auto &row : rows) {
    auto result = call(Json{{"path", row.path}});
    // result->dump() is evaluated only when the assertion fails, which is exactly when a value
    // exists.
    ASSERT_FALSE(result.has_value()) << row.name << ": " << result->dump();
    EXPECT_EQ(result.error(), row.expected) << row.name;
  }
}

TEST_F(HashFile, ALeadingTildeIsHome) {
  std::ofstream(dir_ / "a", std::ios::binary) << "a";
  const char *saved = std::getenv("HOME");
  // The old value is copied because a later setenv may invalidate the pointer returned by getenv.
  const std::string old = saved ? saved : "";
  ::setenv("HOME", dir_.c_str(), 1);
  // HOME is restored, or unset if it had no value, before any assertion can end the test early.
  auto result = call(Json{{"path", "~/a"}});
  if (saved)
    ::setenv("HOME", old.c_str(), 1);
  else
    ::unsetenv("HOME");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, Json("ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"));
}

TEST_F(HashFile, MissingArgumentIsRefusedByTheRegistry) {
  auto result = call(Json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid args `path` for command `hash_file`: missing field `path`");
}

TEST_F(HashFile, ConcurrentCallsDoNotShareState) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir_ / ("f" + std::to_string(i)));
    std::ofstream(paths.back(), std::ios::binary) << pattern_bytes(2 * 1048576 + 1000 * i);
  }
  std::vector<std::future<Expected<std::string>>> calls;
  for (const auto &p : paths)
    calls.push_back(std::async(std::launch::async, [p] { return hash_file(p.string()); }));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto result = calls[i].get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, sha256sum(paths[i])) << paths[i];
  }
}

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the peak resident size, which never falls, so the test can only measure how much
  // the peak rose.
  return usage.ru_maxrss;
}

TEST_F(HashFile, MemoryStaysBoundedForALargeFile) {
  // A sparse 128 MiB file: cheap on disk, but a reader that held it whole would show.
  const fs::path path = dir_ / "large.bin";
  { std::ofstream(path, std::ios::binary) << "head"; }
  // Extends the file past its four written bytes with a hole that reads as zeros, without using
  // 128 MiB of disk.
  fs::resize_file(path, 128ull * 1024 * 1024);
  const long before = max_rss_kib();
  auto result = call(Json{{"path", path.string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->get<std::string>().size(), 64u);
  EXPECT_LT(max_rss_kib() - before, 32 * 1024) << "peak resident memory grew by more than 32 MiB";
}

} // namespace
} // namespace anvil::integrity
