/*
 * Runs SecretServiceStore against a real Secret Service, with each test in a process and keyring
 * of its own so that GLib's per-process bus connection and the keyring contents never carry over.
 * Keyring opens a separate D-Bus connection to look at the same service without the store, to
 * count the entry's items and to lock the default collection. The tests cover a missing entry,
 * byte-exact round trips, a save replacing the single item, the UTF-16 length limit, a locked
 * collection, a prompt nobody answers, and a bus with or without the service.
 */
#include "pairing/secret_service_store.hpp"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pairing/paired_devices.hpp"
#include "support/own_process.hpp"
#include "support/private_keyring.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace dovrel::pairing {
namespace {

using test::PrivateKeyring;
using test::ScopedEnv;
using ::testing::StartsWith;

// Both messages are compared whole, so any change in the store's wording fails these tests.
constexpr std::string_view kLocked = "Platform failure: the keyring is locked";
constexpr std::string_view kTooLong =
    "Value of 'password encoded as UTF-16' is longer than the platform limit of 2560 chars";

// The keyring as the Secret Service shows it over D-Bus, seen without the store under test.
class Keyring {
 public:
  // With no session bus address, bus_ stays null and every call below returns null.
  Keyring() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr)
      return;
    // A new connection of its own, not GLib's shared one, so the store under test never shares it;
    // the flags make it authenticate and register with the bus.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  // Closes before the last unref so the connection is shut down at once.
  ~Keyring() {
    if (bus_ == nullptr)
      return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  // Owns bus_, so copying would close it twice.
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The object paths of the items with the entry's two attributes, unlocked ones first.
  std::vector<std::string> items() const {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // These two attributes pick out the store's entry, so the search finds its items in any
    // collection.
    g_variant_builder_add(&attributes, "{ss}", "service", "com.dovrel.printagent");
    g_variant_builder_add(&attributes, "{ss}", "account", "paired_devices");
    // SearchItems answers with two path lists, unlocked items first and then locked ones, and both
    // are kept.
    GVariant* reply = call("SearchItems", g_variant_new("(a{ss})", &attributes), "(aoao)");
    std::vector<std::string> paths;
    if (reply == nullptr)
      return paths;
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(reply, "(aoao)", &unlocked, &locked);
    for (GVariantIter* list : {unlocked, locked}) {
      const gchar* path = nullptr;
      while (g_variant_iter_next(list, "&o", &path))
        paths.emplace_back(path);
      // Each iterator from g_variant_get is owned by the caller and freed here.
      g_variant_iter_free(list);
    }
    g_variant_unref(reply);
    return paths;
  }

  // Locks the default collection, as the desktop does when the screen locks.
  bool lock_default_collection() const {
    // Looks up which collection the default alias names before locking it.
    GVariant* alias = call("ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (alias == nullptr)
      return false;
    const gchar* collection = nullptr;
    g_variant_get(alias, "(&o)", &collection);
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", collection);
    GVariant* reply = call("Lock", g_variant_new("(ao)", &objects), "(aoo)");
    g_variant_unref(alias);
    if (reply == nullptr)
      return false;
    GVariantIter* locked = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(reply, "(ao&o)", &locked, &prompt);
    // Success means exactly one object was locked and the prompt path is "/", that is, no prompt
    // is needed.
    const bool done = g_variant_iter_n_children(locked) == 1 && std::string_view(prompt) == "/";
    g_variant_iter_free(locked);
    g_variant_unref(reply);
    return done;
  }

 private:
  // Returns null on any failure; a D-Bus error is also recorded as a test failure.
  GVariant* call(const char* method, GVariant* arguments, const char* reply_type) const {
    if (bus_ == nullptr) {
      // Without a bus, the floating arguments are sunk and released so they do not leak.
      g_variant_unref(g_variant_ref_sink(arguments));
      return nullptr;
    }
    GError* error = nullptr;
    // The call waits at most 10 s and rejects a reply not of the given type.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", method, arguments, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  GDBusConnection* bus_ = nullptr;
};

// Each test runs in a process of its own (GLib keeps its session-bus connection for the
// whole process), with a keyring of its own.
class SecretServiceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // rerun_in_own_process is true in the process that only hands the test on; there, SetUp and
    // the test body do nothing.
    elsewhere_ = test::rerun_in_own_process();
    if (elsewhere_)
      return;
    keyring_.emplace();
    // An empty failure() means the private keyring came up; the tests below rely on it.
    ASSERT_EQ(keyring_->failure(), "");
  }

  bool elsewhere_ = false;
  std::optional<PrivateKeyring> keyring_;
  SecretServiceStore store_;
};

TEST_F(SecretServiceStoreTest, AMissingEntryLoadsAsNothingAndDeletesFine) {
  if (elsewhere_)
    return;
  const auto loaded = store_.load();
  ASSERT_TRUE(loaded) << loaded.error();
  // No entry is a success holding nothing, not an error.
  EXPECT_EQ(*loaded, std::nullopt);
  const auto removed = store_.remove();
  EXPECT_TRUE(removed) << removed.error();
}

TEST_F(SecretServiceStoreTest, ASavedTextLoadsBackByteForByte) {
  if (elsewhere_)
    return;
  // The empty string must come back as "", unlike a missing entry, which loads as nullopt.
  const std::string texts[] = {
      R"({"devices":[]})",
      "caf\u00e9 \u2603 \U0001F600 \"quoted\" \\ \t\n end",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto saved = store_.save(text);
    ASSERT_TRUE(saved) << saved.error();
    const auto loaded = store_.load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, text);
  }
}

TEST_F(SecretServiceStoreTest, SavingReplacesTheOneEntryInTheDefaultCollection) {
  if (elsewhere_)
    return;
  ASSERT_TRUE(store_.save(std::string(1000, 'a')));
  ASSERT_TRUE(store_.save("short"));
  // The long text is replaced, not extended.
  EXPECT_EQ(store_.load().value_or(std::nullopt), "short");

  const auto items = Keyring().items();
  ASSERT_EQ(items.size(), 1u);
  // A single item, in the login collection that the default alias names here.
  EXPECT_THAT(items[0], StartsWith("/org/freedesktop/secrets/collection/login/"));

  ASSERT_TRUE(store_.remove());
  // After removal, load succeeds with nothing, and a second remove of the absent entry still
  // succeeds.
  EXPECT_EQ(store_.load().value_or("error"), std::nullopt);
  EXPECT_TRUE(Keyring().items().empty());
  EXPECT_TRUE(store_.remove());
}

TEST_F(SecretServiceStoreTest, ATextOverTheLimitIsRefusedAndNothingIsWritten) {
  if (elsewhere_)
    return;
  const std::string fits(1280, 'x');
  // 1,280 is the largest length that fits; one unit more is refused.
  ASSERT_TRUE(store_.save(fits));
  EXPECT_EQ(store_.save(std::string(1281, 'x')).error(), kTooLong);
  // The refused save left the earlier text in place.
  EXPECT_EQ(store_.load().value_or(std::nullopt), fits);

  // The limit counts UTF-16 code units: two for a character outside the BMP, one for any
  // other, however many bytes of UTF-8 it takes.
  std::string wide;
  // 640 smileys are 2,560 bytes of UTF-8 and 1,280 UTF-16 units: exactly the limit.
  for (int i = 0; i < 640; ++i)
    wide += "\U0001F600";
  ASSERT_TRUE(store_.save(wide));
  EXPECT_EQ(store_.save(wide + "x").error(), kTooLong);
  std::string bmp;
  // 1,280 euro signs are 3,840 bytes of UTF-8 yet still 1,280 units, so they fit too.
  for (int i = 0; i < 1280; ++i)
    bmp += "\u20ac";
  ASSERT_TRUE(store_.save(bmp));
  EXPECT_EQ(store_.save(bmp + "\u20ac").error(), kTooLong);
  EXPECT_EQ(store_.load().value_or(std::nullopt), bmp);
}

TEST_F(SecretServiceStoreTest, ThePairedDeviceListRoundTrips) {
  if (elsewhere_)
    return;
  PairedDeviceList devices;
  for (int n = 1; n <= 5; ++n) {
    // n is one digit, so every id is 36 characters long.
    devices.push_back({"00000000-0000-4000-8000-00000000000" + std::to_string(n),
                       std::string(64, 'f'), "Dovrel Web App", std::nullopt, std::nullopt,
                       1'700'000'000'000, 1'700'000'000'000});
  }
  // A non-BMP label and a cafe_id check that the device list survives the real store unchanged.
  devices[0].label = "Caf\u00e9 \U0001F600";
  devices[0].cafe_id = "c";
  ASSERT_TRUE(persist_devices(store_, devices));
  EXPECT_EQ(load_paired_devices(store_), devices);

  devices[0].label = "Dovrel Web App";
  devices[0].cafe_id.reset();
  ASSERT_TRUE(persist_devices(store_, devices));
  auto six = devices;
  six.push_back(devices.back());
  // The sixth copy pushes the text past the limit; the list stored before stays readable.
  EXPECT_EQ(persist_devices(store_, six).error(), kTooLong);
  EXPECT_EQ(load_paired_devices(store_), devices);
}

TEST_F(SecretServiceStoreTest, ALockedKeyringIsAFailureNotAnEmptyEntry) {
  if (elsewhere_)
    return;
  ASSERT_TRUE(store_.save(R"({"devices":[]})"));
  ASSERT_TRUE(Keyring().lock_default_collection());
  // With the collection locked, load, save and remove all fail, and the entry is not deleted.
  EXPECT_EQ(store_.load().error(), kLocked);
  EXPECT_EQ(store_.save("new").error(), kLocked);
  EXPECT_EQ(store_.remove().error(), kLocked);
  EXPECT_EQ(Keyring().items().size(), 1u);
}

TEST_F(SecretServiceStoreTest, ALockedKeyringWithoutTheEntryIsAFailureToo) {
  if (elsewhere_)
    return;
  // A locked collection may hide an entry it holds: its absence proves nothing.
  ASSERT_TRUE(Keyring().lock_default_collection());
  EXPECT_EQ(store_.load().error(), kLocked);
  EXPECT_EQ(store_.save("new").error(), kLocked);
  // Remove with no entry to delete still succeeds even while locked, while load and save do not.
  EXPECT_TRUE(store_.remove());
}

TEST(SecretServiceStorePrompt, APromptNobodyAnswersIsDismissedOnceItsTimeIsUp) {
  if (test::rerun_in_own_process())
    return;
  // The keyring daemon has never been set up, so a save has to ask for a new keyring's password.
  PrivateKeyring keyring(PrivateKeyring::Daemons::KeyringNeverSetUp);
  ASSERT_EQ(keyring.failure(), "");
  // The store is given a 1-second limit for prompts.
  SecretServiceStore store(std::chrono::seconds(1));
  // The desktop has no keyring yet: the save asks for a new one's password.
  const Status saved = store.save(R"({"devices":[]})");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(),
            "Platform failure: the keyring's prompt went unanswered for 1 s and was dismissed");
  // Dismissed, not left waiting: the next save asks again and is bounded the same way.
  EXPECT_EQ(store.save(R"({"devices":[]})").error(), saved.error());
  // Loading needs no prompt: it succeeds with nothing stored.
  const auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
}

TEST(SecretServiceStoreUnreachable, ABusWithoutASecretService) {
  if (test::rerun_in_own_process())
    return;
  // A session bus runs but nothing provides the Secret Service name, so every call fails to reach
  // it.
  PrivateKeyring bus(PrivateKeyring::Daemons::BusOnly);
  ASSERT_EQ(bus.failure(), "");
  SecretServiceStore store;
  const std::string expected =
      "Couldn't access platform storage: The name org.freedesktop.secrets was not provided by "
      "any .service files";
  EXPECT_EQ(store.load().error(), expected);
  EXPECT_EQ(store.save("x").error(), expected);
  EXPECT_EQ(store.remove().error(), expected);
  // The length is checked before the store is even looked for.
  EXPECT_EQ(store.save(std::string(1281, 'x')).error(), kTooLong);
}

TEST(SecretServiceStoreUnreachable, NoSessionBus) {
  if (test::rerun_in_own_process())
    return;
  test::TempDir runtime;
  // Unsetting DISPLAY and pointing XDG_RUNTIME_DIR at an empty directory leaves no bus to find or
  // start.
  ScopedEnv no_display("DISPLAY", std::nullopt);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
  SecretServiceStore store;
  {
    // With no bus address, D-Bus tries to autolaunch, which needs DISPLAY.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const std::string expected =
        "Couldn't access platform storage: Cannot autolaunch D-Bus without X11 $DISPLAY";
    EXPECT_EQ(store.load().error(), expected);
    EXPECT_EQ(store.save("x").error(), expected);
    EXPECT_EQ(store.remove().error(), expected);
  }
  {
    // The address names a socket path that does not exist; the same store object reports this new
    // failure, so a failed lookup is not kept between calls.
    ScopedEnv dead_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string());
    EXPECT_THAT(store.load().error(), StartsWith("Couldn't access platform storage: "));
    EXPECT_THAT(store.save("x").error(), StartsWith("Couldn't access platform storage: "));
  }
}

}  // namespace
}  // namespace dovrel::pairing
