// The credential store beneath the vault: generic items addressed by service and account.
// One backend per platform (keychain_libsecret.cpp: the freedesktop Secret Service).
//
// Errors are the store's own texts, without any prefix; the vault adds its messages.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace anvil::vault {

class KeychainItem {
public:
  // Addresses the item of (service, account): checks the names and reaches the store.
  // Every operation on the item shares one deadline that starts here.
  static Expected<KeychainItem> address(std::string_view service, std::string_view account,
                                        std::chrono::milliseconds time_limit);

  KeychainItem(KeychainItem &&) noexcept;
  KeychainItem &operator=(KeychainItem &&) noexcept;
  ~KeychainItem();

  // The secret's bytes; nullopt when no item exists. A locked item is an error.
  Expected<std::optional<std::string>> read();
  // Creates the item or replaces its secret.
  Status write(std::string_view secret);
  // Deletes the item; false when there was none.
  Expected<bool> remove();

  struct State;

private:
  explicit KeychainItem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

} // namespace anvil::vault
