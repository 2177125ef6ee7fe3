/*
 * Registers the nomad commands: each handler calls a library function and turns its answer into
 * JSON, with paths as text, name lists as arrays and the maps status as null when absent. Every
 * command except nomad_read_doc takes no arguments and runs on the window thread. TRY passes a
 * library error back as the command's failure text.
 */
#include "nomad/commands.h"

#include "nomad/library.h"

namespace anvil::nomad {

namespace {

// Paths cross the bridge as text.
Json path_text(const std::filesystem::path &path) { return path.string(); }

// The vector becomes a JSON array of strings in the library's order.
Json names_json(const std::vector<std::string> &names) { return Json(names); }

} // namespace

void register_commands(Registry &registry) {
  registry.add(make_command("nomad_ensure_dirs", ThreadClass::Main, no_args, [](NoArgs, Context &) -> Expected<Json> {
    TRY(root, ensure_dirs());
    return path_text(root);
  }));
  registry.add(make_command("nomad_data_dir_path", ThreadClass::Main, no_args, [](NoArgs, Context &) -> Expected<Json> {
    TRY(root, library_root());
    return path_text(root);
  }));
  registry.add(make_command("nomad_list_docs", ThreadClass::Main, no_args, [](NoArgs, Context &) -> Expected<Json> {
    TRY(names, list_docs());
    return names_json(names);
  }));
  registry.add(make_command("nomad_list_archives", ThreadClass::Main, no_args, [](NoArgs, Context &) -> Expected<Json> {
    TRY(names, list_archives());
    return names_json(names);
  }));
  registry.add(make_command("nomad_maps_status", ThreadClass::Main, no_args, [](NoArgs, Context &) -> Expected<Json> {
    TRY(map, maps_status());
    // An empty optional from maps_status answers null instead of failing.
    return map ? Json(*map) : Json(nullptr);
  }));
  registry.add(make_command(
      // Off the window thread: even a capped document takes a while to read and check.
      "nomad_read_doc", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<std::string> { return a.required<std::string>("filename"); },
      [](std::string filename, Context &) -> Expected<Json> {
        TRY(text, read_doc(filename));
        return Json(std::move(text));
      }));
}

} // namespace anvil::nomad
