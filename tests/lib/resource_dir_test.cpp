#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "lib/config.h"

namespace {

std::set<std::string> existing;
bool exists(const std::filesystem::path &p) { return existing.contains(p.string()); }

struct Case {
  const char *executable;
  std::set<std::string> folders;
  const char *want;
};

TEST(ResourceDir, BuildTreeAndInstalledLayouts) {
  const Case cases[] = {
      // Build tree: the executable's own folder.
      {"/src/build/src/app/bastion-anvil", {}, "/src/build/src/app"},
      // Installed: <prefix>/bin beside <prefix>/share/bastion-anvil.
      {"/usr/bin/bastion-anvil", {"/usr/share/bastion-anvil"}, "/usr/share/bastion-anvil"},
      {"/opt/anvil/bin/bastion-anvil", {"/opt/anvil/share/bastion-anvil"}, "/opt/anvil/share/bastion-anvil"},
      // A bin folder without the shared folder (copied by hand) keeps its own folder.
      {"/home/u/bin/bastion-anvil", {}, "/home/u/bin"},
      // The shared folder is used only from a bin folder.
      {"/usr/lib/bastion-anvil/bastion-anvil", {"/usr/share/bastion-anvil"}, "/usr/lib/bastion-anvil"},
  };
  for (const auto &c : cases) {
    existing = c.folders;
    EXPECT_EQ(anvil::config::resource_dir_for(c.executable, exists), std::filesystem::path(c.want)) << c.executable;
  }
}

TEST(SpeechRunner, BuildTreeInstalledAndFallback) {
  const Case cases[] = {
      // Build tree: the speech child beside the window.
      {"/src/build/src/app/bastion-anvil-window",
       {"/src/build/src/app/bastion-anvil-speech"},
       "/src/build/src/app/bastion-anvil-speech"},
      // Installed: <prefix>/libexec/bastion-anvil beside <prefix>/bin.
      {"/usr/bin/bastion-anvil-window",
       {"/usr/libexec/bastion-anvil/bastion-anvil-speech"},
       "/usr/libexec/bastion-anvil/bastion-anvil-speech"},
      // libexec is looked for only from a bin folder.
      {"/opt/x/bastion-anvil-window", {"/opt/libexec/bastion-anvil/bastion-anvil-speech"}, "/opt/x/bastion-anvil"},
      // Without the child the runner answers the same subcommand.
      {"/usr/bin/bastion-anvil-window", {}, "/usr/bin/bastion-anvil"},
  };
  for (const auto &c : cases) {
    existing = c.folders;
    EXPECT_EQ(anvil::config::speech_runner_for(c.executable, exists), std::filesystem::path(c.want)) << c.executable;
  }
}

TEST(Version, ComesFromTheBuild) { EXPECT_EQ(anvil::config::version(), ANVIL_PROJECT_VERSION); }

} // namespace
