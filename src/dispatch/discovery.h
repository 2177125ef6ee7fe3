// Discovery of local model runtimes: which of the well-known runtimes answer on their
// default ports (scan_local_ports) and what one chosen port serves (probe_local_port).
//
// Thread safety: every call builds its own client; calls may run concurrently.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"

namespace anvil::dispatch {

struct KnownRuntime {
  std::string_view id;
  std::string_view label;
  uint16_t port;              // default port
  std::string_view path;      // model-list path
  uint16_t fallback_port = 0; // asked when the default port gives no answer; 0 for none
};

// The scan's runtimes, in scan order. Text Gen WebUI serves its web page on 7860 and,
// in a stock install, its OpenAI-compatible API on 5000.
inline constexpr std::array<KnownRuntime, 4> known_runtimes{{
    {"ollama", "Ollama", 11434, "api/tags"},
    {"lmstudio", "LM Studio", 1234, "v1/models"},
    {"vllm", "vLLM", 8000, "v1/models"},
    {"tgwui", "Text Gen WebUI", 7860, "v1/models", 5000},
}};
// Any other identifier (the generic local channels) when probing.
inline constexpr std::string_view generic_label = "Local Endpoint";
inline constexpr std::string_view generic_path = "v1/models";

inline constexpr std::chrono::milliseconds scan_time_limit{500};
inline constexpr std::chrono::milliseconds probe_time_limit{1500};

struct ProbeResult {
  std::string id;
  std::string label;
  uint16_t port = 0;
  bool online = false;
  std::vector<std::string> models;
};

// Keys in order: id, label, port, online, models.
Json to_json(const ProbeResult &result);

// The `name`s of a `models` array, else the `id`s of a `data` array, else nothing;
// non-string entries are skipped and a body that is not JSON has no models.
std::vector<std::string> extract_models(std::string_view body);

// Asks each runtime in turn (not in parallel) on its port, then on its fallback port
// when it has one and the first gave no success status; a runtime that answers on
// neither is offline and reported on its default port. Fails only when no client can be built.
Expected<std::vector<ProbeResult>> scan_runtimes(std::span<const KnownRuntime> runtimes,
                                                 std::chrono::milliseconds time_limit = scan_time_limit);
Expected<std::vector<ProbeResult>> scan_local_ports();

// One runtime on a chosen port, online with models, or one of: "Blocked by Port
// Director: {}", "Nothing answered on port {}: {}", "Port {} answered {} — is that the
// right port?", "{} is on port {} but has no models loaded.", the client's build error.
Expected<ProbeResult> probe_local_port(uint16_t port, std::string id,
                                       std::chrono::milliseconds time_limit = probe_time_limit);

} // namespace anvil::dispatch
