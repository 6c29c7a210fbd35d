#include "pairing/secret_service_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/text.hpp"

namespace dovrel::pairing {

namespace {

constexpr const char* kService = "com.dovrel.printagent";
constexpr const char* kAccount = "paired_devices";
constexpr const char* kItemLabel = "paired_devices.com.dovrel.printagent";
constexpr std::string_view kLocked = "Platform failure: the keyring is locked";

static_assert(std::string_view(kService) == kSecretService);
static_assert(std::string_view(kAccount) == kSecretAccount);

// ---- GLib ownership ---------------------------------------------------------------------

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashTableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_ != nullptr)
      g_error_free(error_);
  }
  GError** out() { return &error_; }
  GError* get() const { return error_; }

 private:
  GError* error_ = nullptr;
};

// ---- error texts ------------------------------------------------------------------------

// Errors that mean nothing answers for the Secret Service on the bus (or the bus is gone),
// as opposed to a service that answered with a refusal.
bool service_unreachable(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
    return true;
  if (error->domain != G_DBUS_ERROR)
    return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

std::string message_of(GError* error) {
  if (error == nullptr)
    return "the Secret Service reported a failure without a reason";
  // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name ..." reads as "The name ...".
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

std::string unreachable_text(GError* error) {
  return fmt::format("Couldn't access platform storage: {}", message_of(error));
}

std::string failure_text(GError* error) {
  if (error != nullptr && service_unreachable(error))
    return unreachable_text(error);
  return fmt::format("Platform failure: {}", message_of(error));
}

// Cancels a call that is still under way when its time is up: a prompt of the Secret Service
// waits for a person, and a cancelled call dismisses it.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watch_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!ended_.wait_for(lock, limit, [this] { return over_; })) {
            passed_ = true;
            g_cancellable_cancel(cancellable_.get());
          }
        }) {}
  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      over_ = true;
    }
    ended_.notify_one();
    watch_.join();
  }
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool passed() {
    std::lock_guard lock(mutex_);
    return passed_;
  }

 private:
  ObjectPtr<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool over_ = false;
  bool passed_ = false;
  std::thread watch_;
};

// ---- the entry --------------------------------------------------------------------------

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = kService;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

std::unique_ptr<GHashTable, HashTableUnref> entry_attributes() {
  return std::unique_ptr<GHashTable, HashTableUnref>(
      secret_attributes_build(schema(), "service", kService, "account", kAccount, nullptr));
}

// One call's connection to the Secret Service.
class Session {
 public:
  static Result<Session> open() {
    ErrorSlot error;
    Session session;
    session.bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!session.bus_)
      return fail(unreachable_text(error.get()));
    // GLib's shared session connection ends the whole process when the bus goes away; a
    // lost desktop session must cost the agent its credential store, not its life. The
    // reference held here keeps this very connection the one the service is opened on.
    g_dbus_connection_set_exit_on_close(session.bus_.get(), FALSE);

    session.service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_NONE, nullptr, error.out()));
    if (!session.service_)
      return fail(failure_text(error.get()));
    return session;
  }

  SecretService* service() const { return service_.get(); }

 private:
  ObjectPtr<GDBusConnection> bus_;
  ObjectPtr<SecretService> service_;
};

// Whether the collection that new entries go into is locked; false when there is none.
Result<bool> default_collection_locked(SecretService* service) {
  ErrorSlot error;
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (error.get() != nullptr)
    return fail(failure_text(error.get()));
  return collection && secret_collection_get_locked(collection.get());
}

// Every item of the entry, locked ones included, without asking to unlock any.
Result<std::unique_ptr<GList, ObjectListFree>> find_items(SecretService* service,
                                                          SecretSearchFlags flags) {
  ErrorSlot error;
  auto attributes = entry_attributes();
  std::unique_ptr<GList, ObjectListFree> items(secret_service_search_sync(
      service, schema(), attributes.get(),
      static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL), nullptr, error.out()));
  if (error.get() != nullptr)
    return fail(failure_text(error.get()));
  return items;
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::load() {
  const Session session = DOVREL_TRY(Session::open());
  const auto items = DOVREL_TRY(find_items(session.service(), SECRET_SEARCH_LOAD_SECRETS));

  bool locked_item = false;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    SecretItem* item = SECRET_ITEM(node->data);
    if (secret_item_get_locked(item)) {
      locked_item = true;
      continue;
    }
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
    if (!value)
      return fail("Platform failure: the stored secret could not be read");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string text(bytes, length);
    if (!is_valid_utf8(text))
      return fail("Platform failure: the stored secret is not valid UTF-8");
    return std::optional<std::string>(std::move(text));
  }
  // A locked keyring hides what it holds: it must not pass for one without the entry.
  if (locked_item)
    return fail(std::string(kLocked));
  if (DOVREL_TRY(default_collection_locked(session.service())))
    return fail(std::string(kLocked));
  return std::optional<std::string>();
}

Status SecretServiceStore::save(std::string_view text) {
  DOVREL_TRY(check_secret_length(text));
  const Session session = DOVREL_TRY(Session::open());
  // Refused here rather than left to the service, which may ask the user to unlock it and
  // keep the caller waiting for an answer.
  if (DOVREL_TRY(default_collection_locked(session.service())))
    return fail(std::string(kLocked));

  ErrorSlot error;
  auto attributes = entry_attributes();
  std::unique_ptr<SecretValue, SecretValueUnref> value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  // Without a default collection the service makes one and asks for its password first.
  CallDeadline deadline(prompt_limit_);
  if (!secret_service_store_sync(session.service(), schema(), attributes.get(),
                                 SECRET_COLLECTION_DEFAULT, kItemLabel, value.get(),
                                 deadline.cancellable(), error.out())) {
    if (deadline.passed()) {
      return fail(fmt::format(
          "Platform failure: the keyring's prompt went unanswered for {} s and was dismissed",
          std::chrono::duration_cast<std::chrono::seconds>(prompt_limit_).count()));
    }
    return fail(failure_text(error.get()));
  }
  return {};
}

Status SecretServiceStore::remove() {
  const Session session = DOVREL_TRY(Session::open());
  const auto items = DOVREL_TRY(find_items(session.service(), SECRET_SEARCH_NONE));
  if (!items)
    return {};
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    if (secret_item_get_locked(SECRET_ITEM(node->data)))
      return fail(std::string(kLocked));
  }
  ErrorSlot error;
  auto attributes = entry_attributes();
  // FALSE without an error means there was nothing left to delete.
  if (!secret_service_clear_sync(session.service(), schema(), attributes.get(), nullptr,
                                 error.out()) &&
      error.get() != nullptr) {
    return fail(failure_text(error.get()));
  }
  return {};
}

}  // namespace dovrel::pairing
