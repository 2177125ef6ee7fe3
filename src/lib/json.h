#pragma once

#include <nlohmann/json.hpp>

namespace anvil {
// Ordered: records cross the bridge with their keys in the documented order.
using Json = nlohmann::ordered_json;
} // namespace anvil
