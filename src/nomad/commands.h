#pragma once

#include "lib/registry.h"

namespace anvil::nomad {
// nomad_ensure_dirs, nomad_data_dir_path, nomad_list_docs, nomad_list_archives,
// nomad_maps_status and nomad_read_doc: quick main-thread commands.
void register_commands(Registry &registry);
} // namespace anvil::nomad
