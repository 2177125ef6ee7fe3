// Entry point: the desktop application, or `bastion-anvil invoke NAME [JSON-ARGS]`
// which runs one registry command without any window.
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "commands/all_commands.h"
#include "lib/json.h"
#include "lib/registry.h"

#ifdef ANVIL_HAVE_SHELL
#include "shell/shell.h"
#endif

namespace {

int invoke_headless(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fmt::print(stderr, "usage: bastion-anvil invoke NAME [JSON-ARGS]\n");
    return 2;
  }
  anvil::Json args = anvil::Json::object();
  if (argc == 4) {
    args = anvil::Json::parse(argv[3], nullptr, false);
    if (args.is_discarded()) {
      fmt::print(stderr, "bastion-anvil: the arguments are not valid JSON: {}\n", argv[3]);
      return 2;
    }
  }
  anvil::Registry registry;
  anvil::register_all_commands(registry);
  anvil::Context ctx;
  auto result = registry.call(argv[2], args, ctx);
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 1;
  }
  fmt::print("{}\n", result->dump(-1, ' ', false, anvil::Json::error_handler_t::replace));
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0)
    return invoke_headless(argc, argv);
#ifdef ANVIL_HAVE_SHELL
  return anvil::shell::run(argc, argv);
#else
  fmt::print(stderr, "error while running Bastion Anvil: built without the desktop shell\n");
  return 1;
#endif
}
