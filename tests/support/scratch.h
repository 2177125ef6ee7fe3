// A scratch folder and environment for one test. The folder is made fresh under the
// system's temporary folder and removed with everything in it when the object goes;
// environment variables set through ScopedEnv get their earlier values back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace anvil::test {

class ScratchDir {
public:
  explicit ScratchDir(std::string_view prefix = "anvil-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("cannot make a scratch folder in " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

class ScopedEnv {
public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

  void set(const std::string &name, const std::string &value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Puts the current value back at the end, whatever the test does to it meanwhile.
  void keep(const std::string &name) { save(name); }
  void unset(const std::string &name) {
    save(name);
    ::unsetenv(name.c_str());
  }

private:
  void save(const std::string &name) {
    const char *value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace anvil::test
