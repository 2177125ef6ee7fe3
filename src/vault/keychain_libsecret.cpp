// The credential store over the freedesktop Secret Service (gnome-keyring, KeePassXC...),
// through libsecret's synchronous calls.
//
// Items are found with a search that never unlocks, and a locked keyring is reported as
// an error instead of being unlocked: libsecret's convenience calls would raise an unlock
// prompt and wait for the operator while the window's thread is blocked. Each call is
// bounded by a cancellable that a timer thread cancels when the deadline passes.
#include "vault/keychain.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/thread.h"
// The object-path calls: one D-Bus round trip each, without building a proxy per item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace anvil::vault {

namespace {

// Items are addressed by service and account only, so that items written by other tools
// are found too (item_schema); own_schema also matches the schema name libsecret stores
// with each item this program writes.
const SecretSchema item_schema = {
    "dev.bastionanvil.console.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};
const SecretSchema own_schema = {
    item_schema.name,
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

constexpr const char *locked_text = "the keyring holding the item is locked";

template <class T> struct GObjectUnref {
  void operator()(T *p) const { g_object_unref(p); }
};
template <class T> using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
  void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable *t) const { g_hash_table_unref(t); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue *v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct PathsFree {
  void operator()(gchar **paths) const { g_strfreev(paths); }
};
using PathsPtr = std::unique_ptr<gchar *, PathsFree>;

// Object paths of the matching items, split by the store into unlocked and locked.
struct ItemPaths {
  PathsPtr unlocked;
  PathsPtr locked;
  bool any_unlocked() const { return unlocked && unlocked.get()[0]; }
  bool any_locked() const { return locked && locked.get()[0]; }
};

// Cancels its cancellable once the time limit has passed, unless destroyed first.
// The limit runs from start().
class Deadline {
public:
  explicit Deadline(std::chrono::milliseconds limit) : limit_(limit), cancellable_(g_cancellable_new()) {}
  Deadline(const Deadline &) = delete;
  Deadline &operator=(const Deadline &) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (timer_.joinable())
      timer_.join();
  }

  // Error: start_thread's ("Could not start a thread: ...").
  Status start() {
    TRY(timer, start_thread("vault-deadline", [this] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, limit_, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable_.get());
          }
        }));
    timer_ = std::move(timer);
    return {};
  }

  GCancellable *cancellable() const { return cancellable_.get(); }

  // The store's text for an error, with the deadline's own text when it cut the call.
  std::string text(GError *error) const {
    if (expired_ && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return fmt::format("the credential store did not answer within {} ms", limit_.count());
    if (g_dbus_error_is_remote_error(error))
      g_dbus_error_strip_remote_error(error);
    return error->message ? error->message : "unknown error";
  }

private:
  std::chrono::milliseconds limit_;
  GObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> expired_ = false;
  std::thread timer_;
};

Status check_name(std::string_view what, std::string_view name) {
  if (name.empty())
    return fail(fmt::format("the {} name is empty", what));
  // D-Bus strings end at NUL and must be UTF-8; anything else would name another item.
  if (name.find('\0') != std::string_view::npos)
    return fail(fmt::format("the {} name contains a NUL character", what));
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr))
    return fail(fmt::format("the {} name is not valid UTF-8", what));
  return {};
}

} // namespace

struct KeychainItem::State {
  State(std::string service_name, std::string account_name, std::chrono::milliseconds limit)
      : service(std::move(service_name)), account(std::move(account_name)), deadline(limit) {}

  AttributesPtr attributes() const {
    return AttributesPtr(
        secret_attributes_build(&item_schema, "service", service.c_str(), "account", account.c_str(), nullptr));
  }

  // Every item with this service and account, locked ones included; nothing is unlocked.
  Expected<ItemPaths> find_items(const SecretSchema &schema = item_schema) {
    GError *raw = nullptr;
    gchar **unlocked = nullptr;
    gchar **locked = nullptr;
    auto attrs = attributes();
    secret_service_search_for_dbus_paths_sync(store.get(), &schema, attrs.get(), deadline.cancellable(), &unlocked,
                                              &locked, &raw);
    ItemPaths paths{PathsPtr(unlocked), PathsPtr(locked)};
    ErrorPtr error(raw);
    if (error)
      return fail(deadline.text(error.get()));
    return paths;
  }

  std::string service;
  std::string account;
  Deadline deadline;
  GObjectPtr<SecretService> store;
};

KeychainItem::KeychainItem(std::unique_ptr<State> state) : state_(std::move(state)) {}
KeychainItem::KeychainItem(KeychainItem &&) noexcept = default;
KeychainItem &KeychainItem::operator=(KeychainItem &&) noexcept = default;
KeychainItem::~KeychainItem() = default;

Expected<KeychainItem> KeychainItem::address(std::string_view service, std::string_view account,
                                             std::chrono::milliseconds time_limit) {
  TRY_VOID(check_name("service", service));
  TRY_VOID(check_name("account", account));
  auto state = std::make_unique<State>(std::string(service), std::string(account), time_limit);
  TRY_VOID(state->deadline.start());
  GError *raw = nullptr;
  SecretService *store = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, state->deadline.cancellable(), &raw);
  ErrorPtr error(raw);
  if (error)
    return fail(state->deadline.text(error.get()));
  state->store.reset(store);
  return KeychainItem(std::move(state));
}

Expected<std::optional<std::string>> KeychainItem::read() {
  TRY(items, state_->find_items());
  if (!items.any_unlocked()) {
    if (items.any_locked())
      return fail(locked_text);
    return std::optional<std::string>{};
  }
  GError *raw = nullptr;
  SecretValuePtr value(secret_service_get_secret_for_dbus_path_sync(state_->store.get(), items.unlocked.get()[0],
                                                                    state_->deadline.cancellable(), &raw));
  ErrorPtr error(raw);
  if (error)
    return fail(state_->deadline.text(error.get()));
  if (!value)
    return fail("the item holds no secret");
  gsize length = 0;
  const gchar *bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>{std::string(bytes, length)};
}

Status KeychainItem::write(std::string_view secret) {
  auto &s = *state_;
  GError *raw = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      s.store.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, s.deadline.cancellable(), &raw));
  ErrorPtr error(raw);
  if (error)
    return fail(s.deadline.text(error.get()));
  // Creating a keyring or unlocking one would both need a prompt.
  if (!collection)
    return fail("there is no default keyring");
  if (secret_collection_get_locked(collection.get()))
    return fail("the default keyring is locked");

  SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  auto attrs = s.attributes();
  auto label = fmt::format("{} ({})", s.account, s.service);
  secret_service_store_sync(s.store.get(), &own_schema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                            value.get(), s.deadline.cancellable(), &raw);
  error.reset(raw);
  if (error)
    return fail(s.deadline.text(error.get()));

  // The store replaces only an item with the same schema name. Other items of this service
  // and account (written by other tools) would shadow the new value: once it is safely
  // stored, they go.
  TRY(own, s.find_items(own_schema));
  TRY(all, s.find_items());
  auto is_own = [&](const gchar *path) {
    for (gchar **p = own.unlocked.get(); p && *p; ++p)
      if (g_strcmp0(*p, path) == 0)
        return true;
    return false;
  };
  for (gchar **path = all.unlocked.get(); path && *path; ++path) {
    if (is_own(*path))
      continue;
    secret_service_delete_item_dbus_path_sync(s.store.get(), *path, s.deadline.cancellable(), &raw);
    error.reset(raw);
    if (error)
      return fail(s.deadline.text(error.get()));
  }
  return {};
}

Expected<bool> KeychainItem::remove() {
  TRY(items, state_->find_items());
  if (items.any_locked())
    return fail(locked_text);
  if (!items.any_unlocked())
    return false;
  for (gchar **path = items.unlocked.get(); *path; ++path) {
    GError *raw = nullptr;
    secret_service_delete_item_dbus_path_sync(state_->store.get(), *path, state_->deadline.cancellable(), &raw);
    ErrorPtr error(raw);
    if (error)
      return fail(state_->deadline.text(error.get()));
  }
  return true;
}

} // namespace anvil::vault
