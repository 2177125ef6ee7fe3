// One ledger, several processes of the application at once (two windows, the
// headless runner beside a window): appends, deletes and reads from different
// processes must not lose an acknowledged record or leave a cut line.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "child.h"
#include "commands/all_commands.h"
#include "lib/registry.h"

namespace anvil {
namespace {

Json record(const std::string &id) {
  return Json{{"id", id},
              {"created_at", "2025-01-31T12:00:00.000Z"},
              {"session_id", "s"},
              {"model", "m"},
              {"event_type", "token_tick"},
              {"tokens_consumed", 1},
              {"cost_usd", 0},
              {"rft_level", 1},
              {"wandb_mode", "LOCAL"}};
}

CommandResult call(const Registry &registry, const char *name, const Json &args) {
  Context ctx;
  return registry.call(name, args, ctx);
}

std::set<std::string> split_words(const std::string &text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;)
    out.insert(word);
  return out;
}

TEST(SharedLedger, NoAcknowledgedRecordIsLostAcrossProcesses) {
  constexpr int appenders = 6, appends_each = 120, seeded = 200;
  test::ScratchData scratch;
  Registry registry;
  register_all_commands(registry);

  // Old records for the deleting process to remove while the others append.
  std::vector<Json> old;
  for (int i = 0; i < seeded; ++i)
    old.push_back(record(fmt::format("old-{}", i)));
  ASSERT_TRUE(call(registry, "append_telemetry", {{"events", old}}));

  std::vector<test::StartedChild> children;
  for (int p = 0; p < appenders; ++p)
    children.push_back(test::start_child([&registry, p] {
      std::string acknowledged;
      for (int i = 0; i < appends_each; ++i) {
        auto id = fmt::format("p{}-{}", p, i);
        if (call(registry, "append_telemetry", {{"events", Json::array({record(id)})}}))
          acknowledged += id + " ";
      }
      return acknowledged;
    }));
  auto deleter = test::start_child([&registry] {
    std::string deleted;
    for (int i = 0; i < seeded; i += 2) {
      auto id = fmt::format("old-{}", i);
      if (call(registry, "delete_telemetry_event", {{"id", id}}))
        deleted += id + " ";
      // Readers share the lock too: a page read between the deletes.
      (void)call(registry, "read_telemetry", {{"offset", 0}, {"limit", 20}});
    }
    return deleted;
  });

  std::set<std::string> expected;
  for (auto &child : children) {
    auto outcome = test::finish_child(child);
    ASSERT_TRUE(outcome.exited && outcome.status == 0);
    auto ids = split_words(outcome.text);
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(appends_each)); // nothing refused
    expected.insert(ids.begin(), ids.end());
  }
  auto deleted_outcome = test::finish_child(deleter);
  ASSERT_TRUE(deleted_outcome.exited && deleted_outcome.status == 0);
  auto deleted = split_words(deleted_outcome.text);
  EXPECT_EQ(deleted.size(), static_cast<std::size_t>(seeded / 2));
  for (int i = 0; i < seeded; ++i) {
    auto id = fmt::format("old-{}", i);
    if (!deleted.contains(id))
      expected.insert(id);
  }

  // Every line whole, every record there once.
  std::ifstream in(scratch.app_dir() / "telemetry.jsonl", std::ios::binary);
  std::multiset<std::string> found;
  std::size_t cut_lines = 0;
  for (std::string line; std::getline(in, line);) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->contains("id"))
      ++cut_lines;
    else
      found.insert((*parsed)["id"].get<std::string>());
  }
  EXPECT_EQ(cut_lines, 0u);
  EXPECT_EQ(found.size(), expected.size());
  std::set<std::string> found_once(found.begin(), found.end());
  EXPECT_EQ(found_once, expected);
}

} // namespace
} // namespace anvil
