#include "integrity/commands.h"

#include "integrity/sha256.h"

namespace anvil::integrity {

void register_commands(Registry &registry) {
  registry.add(make_command(
      "hash_file", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<std::string> { return a.required<std::string>("path"); },
      [](std::string path, Context &) -> Expected<Json> {
        TRY(digest, hash_file(path));
        return Json(std::move(digest));
      }));
}

} // namespace anvil::integrity
