// File names on this platform are arbitrary bytes; the checks are the shared ones.
#pragma once

#include "lib/utf8.h"

namespace anvil::nomad {
using ::anvil::is_valid_utf8;
using ::anvil::utf8_lossy;
} // namespace anvil::nomad
