// Replays a fuzz target's inputs through the target's own entry point in the normal
// suite: its seed corpus (fuzz/corpus/NAME) and every input a fuzzing run found
// faulty (tests/fuzz_regressions/NAME/, one file per fault, named after it). Each
// input runs in a forked child, so a crash, an abort on a broken invariant or a hang
// fails that one case instead of the run.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

constexpr auto time_limit = std::chrono::seconds(30);

std::vector<fs::path> inputs() {
  std::vector<fs::path> out;
  for (const char *dir : {FUZZ_SEED_DIR, FUZZ_FAULT_DIR}) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec))
      if (entry.is_regular_file())
        out.push_back(entry.path());
  }
  std::ranges::sort(out);
  return out;
}

std::string case_name(const testing::TestParamInfo<fs::path> &info) {
  std::string name = info.param.parent_path().filename().string() + "_" + info.param.filename().string();
  for (auto &c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      c = '_';
  return name;
}

class FuzzReplay : public testing::TestWithParam<fs::path> {};

TEST_P(FuzzReplay, EndsWithoutFault) {
  std::ifstream in(GetParam(), std::ios::binary);
  ASSERT_TRUE(in) << GetParam();
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    _exit(0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << GetParam() << " still running after " << time_limit.count() << " s";
  }
  ASSERT_EQ(done, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << GetParam()
      << (WIFSIGNALED(status) ? " ended by signal " + std::to_string(WTERMSIG(status))
                              : " exited " + std::to_string(WEXITSTATUS(status)));
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplay, testing::ValuesIn(inputs()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FuzzReplay);

} // namespace
