#include "integrity/commands.h"

#include <cstdlib>

#include "integrity/sha256.h"
#include "lib/files.h"

namespace anvil::integrity {

void register_commands(Registry &registry) {
  registry.add(make_command(
      "hash_file", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<std::string> { return a.required<std::string>("path"); },
      [](std::string path, Context &) -> Expected<Json> {
        // Paths are pasted from a terminal as often as picked: "~/models/x.gguf" works.
        TRY(digest, hash_file(expand_home(path, std::getenv("HOME"))));
        return Json(std::move(digest));
      }));
}

} // namespace anvil::integrity
