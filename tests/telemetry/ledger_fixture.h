// A private application data directory per test, and helpers to call the ledger
// commands through the registry and to look at the file they leave.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "lib/config.h"
#include "lib/registry.h"
#include "telemetry/commands.h"

namespace anvil::telemetry {

// Each test gets its own fresh directory under /tmp as XDG_DATA_HOME and a registry holding the
// telemetry commands. TearDown restores the environment.
class LedgerTest : public testing::Test {
protected:
  void SetUp() override {
    // Saved so that TearDown can put back the earlier value, or unset the variable if there was
    // none.
    if (const char *old = std::getenv("XDG_DATA_HOME"))
      saved_xdg_ = old;
    char tmpl[] = "/tmp/anvil-telemetry-XXXXXX";
    // mkdtemp fills in the X's inside tmpl, and root_ keeps a copy. The environment is set before
    // the commands are registered.
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    register_commands(registry_);
  }

  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored first, so remove_all can still go into the directory if its
    // permissions were narrowed.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
    if (saved_xdg_)
      ::setenv("XDG_DATA_HOME", saved_xdg_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
  }

  // Each call runs through the registry with a new, empty Context.
  CommandResult call(std::string_view name, const Json &args = Json::object()) {
    Context ctx;
    return registry_.call(name, args, ctx);
  }

  // The ledger lives at root_/app_id/telemetry.jsonl.
  std::filesystem::path data_dir() const { return root_ / std::string(config::app_id()); }
  std::filesystem::path ledger() const { return data_dir() / "telemetry.jsonl"; }

  void write_raw(const std::string &bytes) {
    // Creates the directories first, so a test can write a ledger before any command has run.
    std::filesystem::create_directories(data_dir());
    std::ofstream(ledger(), std::ios::binary) << bytes;
  }

  // Gives an empty string when the ledger does not exist.
  std::string read_raw() const {
    std::ifstream in(ledger(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path root_;
  std::optional<std::string> saved_xdg_;
  Registry registry_;
};

// A record as the console sends it.
inline Json event_json(const std::string &id, const std::string &model = "ollama",
                       const std::string &type = "token_tick") {
  // Holds the nine required members with whole-number amounts. event_line below gives the matching
  // line, with those amounts written as 12.0 and 0.0.
  return Json{{"id", id},
              {"created_at", "2025-01-31T12:00:00.000Z"},
              {"session_id", "s"},
              {"model", model},
              {"event_type", type},
              {"tokens_consumed", 12},
              {"cost_usd", 0},
              {"rft_level", 1},
              {"wandb_mode", "LOCAL"}};
}

// Its ledger line, without the line feed.
inline std::string event_line(const std::string &id, const std::string &model = "ollama",
                              const std::string &type = "token_tick") {
  return R"({"id":")" + id + R"(","created_at":"2025-01-31T12:00:00.000Z","session_id":"s","model":")" + model +
         R"(","event_type":")" + type +
         R"(","tokens_consumed":12.0,"cost_usd":0.0,"rft_level":1,"wandb_mode":"LOCAL"})";
}

} // namespace anvil::telemetry
