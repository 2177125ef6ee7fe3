// One real llama-server for a whole test suite, serving the tiny model as "tiny-chat".
// With --ignore-eos the model never ends a reply by itself, so a reply runs to the
// budget the request carried; the server's own cap (-n) is lifted above ours so that
// ours is the one that shows. Every test skips, saying why, when
// scripts/setup-llama.sh has not built the server.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "support/llama_server.h"

namespace anvil::dispatch {

class LlamaSuite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    auto paths = test::find_llama_server();
    if (!paths) {
      skip_reason_ = new std::string(paths.error());
      return;
    }
    server_ = test::LlamaServer::start(*paths, {.alias = "tiny-chat", .extra_args = {"--ignore-eos", "-n", "1000"}})
                  .release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete skip_reason_;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    if (skip_reason_)
      GTEST_SKIP() << *skip_reason_;
  }
  static test::LlamaServer &server() { return *server_; }

private:
  static inline test::LlamaServer *server_ = nullptr;
  static inline std::string *skip_reason_ = nullptr;
};

} // namespace anvil::dispatch
