/*
 * Registers four keychain commands, all on the Main thread class, each turning its arguments into
 * a small struct and calling the vault function of the same name. Three of them take only a
 * provider and share provider_args. vault_key_hint answers JSON null when no readable key exists,
 * and vault_has_key answers a JSON bool.
 */
#include "vault/commands.h"

#include "vault/vault.h"

namespace anvil::vault {

namespace {

struct ProviderArgs {
  std::string provider;
};

struct StoreArgs {
  std::string provider;
  std::string key;
};

// Fails when "provider" is absent or not a string, before any keychain access.
Expected<ProviderArgs> provider_args(const ArgReader &a) {
  TRY(provider, a.required<std::string>("provider"));
  return ProviderArgs{std::move(provider)};
}

} // namespace

void register_commands(Registry &registry) {
  registry.add(make_command(
      "vault_store_key", ThreadClass::Main,
      [](const ArgReader &a) -> Expected<StoreArgs> {
        TRY(provider, a.required<std::string>("provider"));
        TRY(key, a.required<std::string>("key"));
        return StoreArgs{std::move(provider), std::move(key)};
      },
      [](StoreArgs a, Context &) -> Status { return store_key(a.provider, a.key); }));
  registry.add(make_command("vault_has_key", ThreadClass::Main, provider_args,
                            [](ProviderArgs a, Context &) -> Expected<Json> { return Json(has_key(a.provider)); }));
  registry.add(
      make_command("vault_key_hint", ThreadClass::Main, provider_args, [](ProviderArgs a, Context &) -> Expected<Json> {
        // key_hint returns nullopt for every read failure, so a locked or missing keychain also
        // yields null rather than an error.
        auto hint = key_hint(a.provider);
        return hint ? Json(*hint) : Json(nullptr);
      }));
  registry.add(make_command("vault_delete_key", ThreadClass::Main, provider_args,
                            [](ProviderArgs a, Context &) -> Status { return delete_key(a.provider); }));
}

} // namespace anvil::vault
