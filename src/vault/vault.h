// Provider keys in the operating system's credential store.
//
// One item per provider: service "bastion-anvil", account = the provider name exactly as
// given, secret = the value with surrounding white space removed. The page can store,
// delete and test for a value and receive a masked hint; only read_key hands the value
// itself back, and only to back-end code (the SIEM forwarder).
//
// Every call addresses the store afresh and is bounded by a time limit, so a store that
// does not answer (or waits on an unlock prompt) cannot hold the window. A locked keyring
// is reported, never unlocked: no prompt is ever raised.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace anvil::vault {

inline constexpr std::string_view service_name = "bastion-anvil";
inline constexpr std::chrono::milliseconds default_time_limit{5000};

// vault_store_key: "Key is empty", "keychain unavailable: {}", "Failed to store key: {}".
Status store_key(std::string_view provider, std::string_view key,
                 std::chrono::milliseconds time_limit = default_time_limit);

// vault_has_key: true when a value is stored and readable (read_key succeeds); every
// failure is false.
bool has_key(std::string_view provider, std::chrono::milliseconds time_limit = default_time_limit);

// vault_key_hint: the masked hint, or nullopt when there is no readable value.
std::optional<std::string> key_hint(std::string_view provider,
                                    std::chrono::milliseconds time_limit = default_time_limit);

// vault_delete_key: a missing item is success. "keychain unavailable: {}",
// "Failed to delete key: {}".
Status delete_key(std::string_view provider, std::chrono::milliseconds time_limit = default_time_limit);

// The stored value itself, for back-end use only. "keychain unavailable: {}" when the item
// cannot be addressed; "No API key stored for {provider}" for any failure to read it.
Expected<std::string> read_key(std::string_view provider, std::chrono::milliseconds time_limit = default_time_limit);

// The hint of a value, counted in Unicode characters: "••••" up to 8 characters; else the
// characters before the first hyphen (at most 3), "-••••" and the last 4 characters; when
// the value starts with a hyphen, "••••" and the last 4 characters.
std::string mask(std::string_view value);

// The text without leading and trailing Unicode white space (the White_Space property).
// Expects valid UTF-8.
std::string_view trim_white_space(std::string_view text);

} // namespace anvil::vault
