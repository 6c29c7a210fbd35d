/*
 * Exercises PairingManager: generate_pairing_code keeps one pending code in memory,
 * redeem_pairing_code turns it into a device with a fresh token, and authenticate_token,
 * refresh_device_token and revoke_paired_device act on the paired-device list. The fixture builds
 * every manager on a MemorySecretStore sharing one Control object, so tests can read back the
 * saved text, count save attempts and make loads or saves fail. aim_clock_at moves the agent clock
 * through set_clock_offset_ms to land on expiry boundaries, and TearDown clears the offset so one
 * test's time cannot leak into the next. CapturedLogs with untimed_lines checks exact log lines
 * without their timestamps.
 */
#include "pairing/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "logging/capture.hpp"
#include "pairing/tokens.hpp"
#include "support/log_lines.hpp"
#include "support/memory_secret_store.hpp"

namespace dovrel::pairing {
namespace {

using logging::testing::CapturedLogs;
using test::MemorySecretStore;
using test::untimed_lines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// These user-facing errors are compared exactly with Result errors, em dashes included.
constexpr std::string_view kNoPairing =
    "No pairing is currently in progress \u2014 start pairing from the agent first";
constexpr std::string_view kExpired = "Pairing code has expired \u2014 start pairing again";
constexpr std::string_view kIncorrect = "Incorrect pairing code";
constexpr std::string_view kCouldNotSave = "Could not save pairing \u2014 please try again";
constexpr std::string_view kBoom = "Platform failure: boom";

// Lowercase UUID with version digit 4 and a variant digit of 8, 9, a or b.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Waits for a fresh millisecond and shifts the agent's clock so that it reads `target`
// now; readings that follow are `target` or later.
void aim_clock_at(std::int64_t target) {
  // Clearing the offset first makes now_ms read the real clock, so the loop below finds a true
  // millisecond edge.
  dovrel::testing::set_clock_offset_ms(0);
  const std::int64_t start = now_ms();
  std::int64_t now = start;
  // Spinning to a fresh millisecond leaves almost a whole millisecond before the next tick, so an
  // immediate reading usually equals target.
  while (now == start)
    now = now_ms();
  // Example: real now 1000, target 5000 gives an offset of 4000, so readings show 5000 until the
  // next tick.
  dovrel::testing::set_clock_offset_ms(target - now);
}

class PairingManagerTest : public ::testing::Test {
 protected:
  // The offset is process-wide; resetting it keeps shifted time out of later tests.
  void TearDown() override { dovrel::testing::set_clock_offset_ms(0); }

  std::shared_ptr<PairingManager> make(PairedDeviceList devices = {}) {
    // Each manager gets its own store object over the shared store_ control, so the test sees
    // everything the manager saves.
    return std::make_shared<PairingManager>(std::make_unique<MemorySecretStore>(store_),
                                            std::move(devices));
  }

  // Generates and redeems in one step; on failure it records a test failure and returns an empty
  // RedeemedDevice so the test can go on.
  static RedeemedDevice pair(PairingManager& manager,
                             std::optional<std::string> label = std::nullopt,
                             std::optional<std::string> cafe_id = std::nullopt,
                             std::optional<std::string> shop_id = std::nullopt) {
    const PairingCodeView code = manager.generate_pairing_code();
    auto device = manager.redeem_pairing_code(code.pairing_code, std::move(cafe_id),
                                              std::move(shop_id), std::move(label));
    if (!device)
      ADD_FAILURE() << device.error();
    return device.value_or(RedeemedDevice{});
  }

  // Redeems with no cafe, shop or label given.
  static Result<RedeemedDevice> redeem(PairingManager& manager, std::string_view code) {
    return manager.redeem_pairing_code(code, std::nullopt, std::nullopt, std::nullopt);
  }

  // No saved text yet means an empty list; text that fails to parse is reported as a failure and
  // also yields an empty list.
  std::vector<PairedDeviceRecord> stored() const {
    const auto text = store_->text();
    if (!text)
      return {};
    auto devices = read_pairing_data(*text);
    EXPECT_TRUE(devices) << devices.error();
    return devices.value_or(PairedDeviceList{});
  }

  std::shared_ptr<MemorySecretStore::Control> store_ =
      std::make_shared<MemorySecretStore::Control>();
};

TEST_F(PairingManagerTest, BuildingItFromTheStoreLogsTheDeviceCount) {
  const PairedDeviceRecord a{"a", hash_token("ta"), "A", std::nullopt, std::nullopt, 1, 2};
  const PairedDeviceRecord b{"b", hash_token("tb"), "B", "c", "s", 3, 4};
  store_->set_text(write_pairing_data(std::vector{a, b}));
  {
    CapturedLogs logs;
    // make_pairing_manager loads the list from the store itself and logs how many devices it
    // found.
    auto manager = make_pairing_manager(std::make_unique<MemorySecretStore>(store_));
    EXPECT_THAT(untimed_lines(logs),
                ElementsAre(" INFO dovrel_print_agent_lib::pairing: loaded paired-device list "
                            "device_count=2"));
    EXPECT_THAT(manager->paired_device_views(),
                ElementsAre(PairedDeviceView{"a", "A", std::nullopt, std::nullopt, 1, 2},
                            PairedDeviceView{"b", "B", "c", "s", 3, 4}));
    // "tb" authenticates as "b" because b's stored hash is hash_token("tb").
    EXPECT_EQ(manager->authenticate_token("tb"), "b");
  }
  // A failing load is logged, and the manager still starts, with no devices.
  store_->fail_load(std::string(kBoom));
  CapturedLogs logs;
  auto manager = make_pairing_manager(std::make_unique<MemorySecretStore>(store_));
  EXPECT_THAT(untimed_lines(logs),
              ElementsAre(HasSubstr("could not access the secret store"),
                          " INFO dovrel_print_agent_lib::pairing: loaded paired-device list "
                          "device_count=0"));
  EXPECT_THAT(manager->paired_device_views(), IsEmpty());
}

TEST_F(PairingManagerTest, IssuesACodeValidForTenMinutes) {
  auto manager = make();
  CapturedLogs logs;
  const std::int64_t before = now_ms();
  const PairingCodeView code = manager->generate_pairing_code();
  const std::int64_t after = now_ms();
  // Expiry falls within ten minutes (600000 ms) of the moment the code was generated.
  EXPECT_GE(code.expires_at_ms, before + 600'000);
  EXPECT_LE(code.expires_at_ms, after + 600'000);
  // Nine characters with a dash at index 4: two groups of four.
  ASSERT_EQ(code.pairing_code.size(), 9u);
  EXPECT_EQ(code.pairing_code[4], '-');
  EXPECT_THAT(untimed_lines(logs),
              ElementsAre(" INFO dovrel_print_agent_lib::pairing: pairing code generated, valid "
                          "for 10 minutes"));
  // Generating a code saves nothing; the pending code lives only in memory.
  EXPECT_THAT(store_->save_attempts(), IsEmpty());
}

TEST_F(PairingManagerTest, WithoutAPendingCodeNothingRedeems) {
  auto manager = make();
  EXPECT_EQ(redeem(*manager, "ABCD-EFGH").error(), kNoPairing);
  // An empty submission is also told there is no pairing, so the absence of a code is checked
  // before the submission.
  EXPECT_EQ(redeem(*manager, "").error(), kNoPairing);
}

TEST_F(PairingManagerTest, ASecondCodeReplacesTheFirst) {
  auto manager = make();
  const std::string first = manager->generate_pairing_code().pairing_code;
  std::string second = first;
  // Codes are random and may repeat, so generate until the two differ.
  while (second == first)
    second = manager->generate_pairing_code().pairing_code;
  // The first code is refused as incorrect, not as missing, because the second one is pending.
  EXPECT_EQ(redeem(*manager, first).error(), kIncorrect);
  EXPECT_TRUE(redeem(*manager, second));
}

TEST_F(PairingManagerTest, SubmissionsAreComparedWithoutWhiteSpaceAndCase) {
  const auto lower = [](std::string text) {
    for (char& c : text)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  using Variant = std::pair<std::string, std::function<std::string(const std::string&)>>;
  const std::vector<Variant> accepted{
      {"as issued", [](const std::string& c) { return c; }},
      {"lower case", [&](const std::string& c) { return lower(c); }},
      {"blank before, line feed after", [](const std::string& c) { return " " + c + "\n"; }},
      {"Unicode spaces inside",
       [](const std::string& c) {
         // Unicode space characters before, inside and after the code are removed before
         // comparing.
         return "\u3000" + c.substr(0, 2) + "\u00a0" + c.substr(2) + "\u2029";
       }},
  };
  const std::vector<Variant> refused{
      {"without the dash", [](const std::string& c) { return c.substr(0, 4) + c.substr(5); }},
      {"blank for the dash",
       [](const std::string& c) { return c.substr(0, 4) + " " + c.substr(5); }},
      {"one character off",
       [](const std::string& c) { return c.substr(0, 8) + (c[8] == '2' ? "3" : "2"); }},
      {"empty", [](const std::string&) { return std::string(); }},
  };
  for (const auto& [name, submit] : accepted) {
    SCOPED_TRACE(name);
    auto manager = make();
    const std::string code = manager->generate_pairing_code().pairing_code;
    // Wrong tries, however many, leave the code pending.
    for (const auto& [wrong_name, wrong] : refused) {
      SCOPED_TRACE(wrong_name);
      // Each refused form fails the same way, and the code still redeems afterwards.
      EXPECT_EQ(redeem(*manager, wrong(code)).error(), kIncorrect);
    }
    // A success uses the code up, hence a fresh manager for each accepted form.
    const auto device = redeem(*manager, submit(code));
    ASSERT_TRUE(device) << device.error();
  }
}

TEST_F(PairingManagerTest, ALongSIsUpperCasedToS) {
  auto manager = make();
  std::string code;
  // Generate until a code contains 'S'.
  while (code.find('S') == std::string::npos)
    code = manager->generate_pairing_code().pairing_code;
  std::string submitted;
  for (const char c : code)
    submitted += c == 'S' ? std::string("\u017f") : std::string(1, c);
  const auto device = redeem(*manager, submitted);
  EXPECT_TRUE(device) << device.error();
}

TEST_F(PairingManagerTest, ACodeIsUsedUpByItsPairing) {
  auto manager = make();
  const std::string code = manager->generate_pairing_code().pairing_code;
  ASSERT_TRUE(redeem(*manager, code));
  // A redeemed code is cleared, so reusing it reports no pairing rather than an incorrect code.
  EXPECT_EQ(redeem(*manager, code).error(), kNoPairing);
}

TEST_F(PairingManagerTest, ACodeIsValidInTheMillisecondOfItsExpiry) {
  // Any success proves it: the code was checked no earlier than its expiry. A failure may
  // be a reading one millisecond late on a busy machine, so try again with a fresh code.
  bool accepted_at_expiry = false;
  // Up to 200 tries, stopping at the first acceptance.
  for (int attempt = 0; attempt < 200 && !accepted_at_expiry; ++attempt) {
    auto manager = make();
    const PairingCodeView code = manager->generate_pairing_code();
    aim_clock_at(code.expires_at_ms);
    const auto device = redeem(*manager, code.pairing_code);
    if (device) {
      accepted_at_expiry = true;
      // Readings after aim_clock_at are at least the expiry, and acceptance means the check saw no
      // later time, so created_at must be at or after the expiry.
      EXPECT_GE(manager->paired_device_views().at(0).created_at_ms, code.expires_at_ms);
    } else {
      // A refusal here may only be expiry, never any other error.
      ASSERT_EQ(device.error(), kExpired);
    }
  }
  EXPECT_TRUE(accepted_at_expiry);
}

TEST_F(PairingManagerTest, OneMillisecondAfterItsExpiryTheCodeIsGone) {
  auto manager = make();
  const PairingCodeView code = manager->generate_pairing_code();
  aim_clock_at(code.expires_at_ms + 1);
  // The first late try reports expiry and discards the code, so the second finds no pairing.
  EXPECT_EQ(redeem(*manager, code.pairing_code).error(), kExpired);
  EXPECT_EQ(redeem(*manager, code.pairing_code).error(), kNoPairing);
  // A wrong code is refused as expired too: expiry is checked before the code.
  const PairingCodeView next = manager->generate_pairing_code();
  // A minute past expiry, the expiry is reported whatever is submitted.
  aim_clock_at(next.expires_at_ms + 60'000);
  EXPECT_EQ(redeem(*manager, "nope").error(), kExpired);
  // No expired redemption reached the store.
  EXPECT_THAT(store_->save_attempts(), IsEmpty());
}

TEST_F(PairingManagerTest, PairingMakesADeviceAndStoresOnlyItsTokenHash) {
  auto manager = make();
  CapturedLogs logs;
  const std::int64_t before = now_ms();
  const RedeemedDevice device = pair(*manager, std::nullopt, "cafe-1", "shop-2");
  const std::int64_t after = now_ms();

  EXPECT_TRUE(std::regex_match(device.device_id, kUuidV4)) << device.device_id;
  // The token handed out is 64 characters; only its hash is stored.
  EXPECT_EQ(device.token.size(), 64u);
  const auto records = stored();
  ASSERT_EQ(records.size(), 1u);
  const PairedDeviceRecord& record = records[0];
  EXPECT_EQ(record.device_id, device.device_id);
  EXPECT_EQ(record.token_hash, hash_token(device.token));
  EXPECT_EQ(record.label, "Dovrel Web App");
  EXPECT_EQ(record.cafe_id, "cafe-1");
  EXPECT_EQ(record.shop_id, "shop-2");
  EXPECT_GE(record.created_at_ms, before);
  // created_at and last_used_at are both taken during pairing, in that order.
  EXPECT_LE(record.created_at_ms, record.last_used_at_ms);
  EXPECT_LE(record.last_used_at_ms, after);
  // The raw token appears nowhere in the saved text.
  EXPECT_THAT(*store_->text(), Not(HasSubstr(device.token)));

  EXPECT_THAT(untimed_lines(logs),
              ElementsAre(HasSubstr("pairing code generated"),
                          " INFO dovrel_print_agent_lib::pairing: pairing completed, new device "
                          "token issued device_id=" +
                              device.device_id));
  EXPECT_TRUE(manager->is_device_paired(device.device_id));
  EXPECT_EQ(manager->authenticate_token(device.token), device.device_id);
}

TEST_F(PairingManagerTest, ALabelIsKeptAsGivenAndDefaultsOnlyWhenMissing) {
  auto manager = make();
  const RedeemedDevice unnamed = pair(*manager);
  // An empty label is kept as empty; the default applies only when no label is given.
  const RedeemedDevice empty = pair(*manager, "");
  const RedeemedDevice named = pair(*manager, "  Till \"2\" \u2603 ");
  const auto views = manager->paired_device_views();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].device_id, unnamed.device_id);
  EXPECT_EQ(views[0].label, "Dovrel Web App");
  EXPECT_EQ(views[1].device_id, empty.device_id);
  EXPECT_EQ(views[1].label, "");
  EXPECT_EQ(views[2].device_id, named.device_id);
  EXPECT_EQ(views[2].label, "  Till \"2\" \u2603 ");
  EXPECT_EQ(views[2].cafe_id, std::nullopt);
  const auto records = stored();
  ASSERT_EQ(records.size(), 3u);
  // The empty label survives saving too.
  EXPECT_EQ(records[1].label, "");
}

TEST_F(PairingManagerTest, AFailedSaveAfterPairingLeavesTheOldListAndNoCode) {
  const PairedDeviceRecord old{"old", hash_token("t"), "Old", std::nullopt, std::nullopt, 1, 2};
  // The old device is passed in but never saved, which is why the store text stays unset below.
  auto manager = make({old});
  const std::string code = manager->generate_pairing_code().pairing_code;
  store_->fail_save(std::string(kBoom));
  CapturedLogs logs;
  // The caller sees only the generic save error; the store's message goes to the log.
  EXPECT_EQ(redeem(*manager, code).error(), kCouldNotSave);
  EXPECT_THAT(untimed_lines(logs),
              ElementsAre("ERROR dovrel_print_agent_lib::pairing: failed to persist paired-device "
                          "list after pairing error=Platform failure: boom"));
  EXPECT_THAT(manager->paired_device_views(),
              ElementsAre(PairedDeviceView{"old", "Old", std::nullopt, std::nullopt, 1, 2}));
  // The failed save still counts as an attempt, and the store keeps no text.
  ASSERT_EQ(store_->save_attempts().size(), 1u);
  EXPECT_EQ(store_->text(), std::nullopt);

  store_->fail_save(std::nullopt);
  // The code is used up even though pairing failed, so a retry finds no pairing.
  EXPECT_EQ(redeem(*manager, code).error(), kNoPairing);
}

TEST_F(PairingManagerTest, ASixthDefaultDeviceDoesNotFitTheStore) {
  auto manager = make();
  for (int i = 0; i < 5; ++i)
    pair(*manager);
  const auto five = store_->text();
  const std::string code = manager->generate_pairing_code().pairing_code;
  // The store refuses the list with six default devices: the redeem fails, memory keeps five and
  // the stored text is unchanged.
  EXPECT_EQ(redeem(*manager, code).error(), kCouldNotSave);
  EXPECT_EQ(manager->paired_device_views().size(), 5u);
  EXPECT_EQ(store_->text(), five);
}

TEST_F(PairingManagerTest, AuthenticationFindsTheTokensDeviceAndRecordsItsUse) {
  auto manager = make();
  const RedeemedDevice first = pair(*manager);
  const RedeemedDevice second = pair(*manager);
  const std::size_t saves = store_->save_attempts().size();

  // A 5 s shift puts the authentication clearly after both pairings.
  dovrel::testing::set_clock_offset_ms(5'000);
  const std::int64_t before = now_ms();
  CapturedLogs logs;
  // Authentication updates last_used_at and saves once, without logging.
  EXPECT_EQ(manager->authenticate_token(second.token), second.device_id);
  EXPECT_THAT(untimed_lines(logs), IsEmpty());
  const auto records = stored();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_GE(records[1].last_used_at_ms, before);
  // Only the matched record's last_used_at moves.
  EXPECT_LT(records[0].last_used_at_ms, before);
  EXPECT_EQ(store_->save_attempts().size(), saves + 1);

  std::string upper = first.token;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Tokens are compared exactly, so an upper-cased token fails, unlike pairing codes.
  EXPECT_EQ(manager->authenticate_token(upper), std::nullopt);
  EXPECT_EQ(manager->authenticate_token("not a token"), std::nullopt);
  // Failed authentications save nothing.
  EXPECT_EQ(store_->save_attempts().size(), saves + 1);
}

TEST_F(PairingManagerTest, AFailedSaveDoesNotStopAuthentication) {
  auto manager = make();
  const RedeemedDevice device = pair(*manager);
  const auto text = store_->text();
  store_->fail_save(std::string(kBoom));
  dovrel::testing::set_clock_offset_ms(7'000);
  const std::int64_t before = now_ms();
  CapturedLogs logs;
  // A failing save is not logged and does not block authentication; memory is updated while the
  // stored text stays as it was.
  EXPECT_EQ(manager->authenticate_token(device.token), device.device_id);
  EXPECT_THAT(untimed_lines(logs), IsEmpty());
  EXPECT_GE(manager->paired_device_views().at(0).last_used_at_ms, before);
  EXPECT_EQ(store_->text(), text);
}

TEST_F(PairingManagerTest, TwoRecordsWithOneHashAuthenticateAsTheEarlier) {
  const std::string hash = hash_token("shared");
  // Two records may share a hash; the lookup returns the first in list order.
  auto manager = make({{"first", hash, "1", std::nullopt, std::nullopt, 1, 1},
                       {"second", hash, "2", std::nullopt, std::nullopt, 1, 1}});
  EXPECT_EQ(manager->authenticate_token("shared"), "first");
}

TEST_F(PairingManagerTest, RefreshReplacesTheToken) {
  auto manager = make();
  const RedeemedDevice device = pair(*manager);
  dovrel::testing::set_clock_offset_ms(9'000);
  const std::int64_t before = now_ms();
  CapturedLogs logs;
  // Refreshing issues a new token, stores its hash and updates last_used_at; the old token stops
  // working.
  const auto token = manager->refresh_device_token(device.device_id);
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->size(), 64u);
  EXPECT_NE(*token, device.token);
  EXPECT_THAT(untimed_lines(logs),
              ElementsAre(" INFO dovrel_print_agent_lib::pairing: token refreshed device_id=" +
                          device.device_id));
  const auto records = stored();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].token_hash, hash_token(*token));
  EXPECT_GE(records[0].last_used_at_ms, before);
  EXPECT_EQ(manager->authenticate_token(device.token), std::nullopt);
  EXPECT_EQ(manager->authenticate_token(*token), device.device_id);
}

TEST_F(PairingManagerTest, AFailedRefreshKeepsTheCurrentToken) {
  auto manager = make();
  const RedeemedDevice device = pair(*manager);
  const auto view = manager->paired_device_views();
  const auto text = store_->text();
  store_->fail_save(std::string(kBoom));
  dovrel::testing::set_clock_offset_ms(9'000);
  CapturedLogs logs;
  const auto token = manager->refresh_device_token(device.device_id);
  ASSERT_FALSE(token);
  // The error carries the store's message after a fixed prefix.
  EXPECT_EQ(token.error(), "Could not save refreshed token: Platform failure: boom");
  EXPECT_THAT(untimed_lines(logs), IsEmpty());
  // Memory is left as it was, last_used_at included, and the old token keeps working.
  EXPECT_EQ(manager->paired_device_views(), view);
  EXPECT_EQ(store_->text(), text);

  store_->fail_save(std::nullopt);
  EXPECT_EQ(manager->authenticate_token(device.token), device.device_id);
}

TEST_F(PairingManagerTest, OnlyPairedDevicesRefreshOrRevoke) {
  auto manager = make();
  pair(*manager);
  const std::size_t saves = store_->save_attempts().size();
  // An unknown id is refused before any save is attempted.
  EXPECT_EQ(manager->refresh_device_token("nobody").error(), "Unknown device");
  EXPECT_EQ(manager->revoke_paired_device("nobody").error(), "Unknown device");
  EXPECT_EQ(store_->save_attempts().size(), saves);
  EXPECT_FALSE(manager->is_device_paired("nobody"));
}

TEST_F(PairingManagerTest, RevokingRemovesTheDeviceAndItsToken) {
  auto manager = make();
  const RedeemedDevice a = pair(*manager, "a");
  const RedeemedDevice b = pair(*manager, "b");
  const RedeemedDevice c = pair(*manager, "c");
  CapturedLogs logs;
  ASSERT_TRUE(manager->revoke_paired_device(b.device_id));
  EXPECT_THAT(untimed_lines(logs),
              ElementsAre(" INFO dovrel_print_agent_lib::pairing: device revoked device_id=" +
                          b.device_id));
  EXPECT_FALSE(manager->is_device_paired(b.device_id));
  EXPECT_EQ(manager->authenticate_token(b.token), std::nullopt);
  const auto views = manager->paired_device_views();
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].device_id, a.device_id);
  // Revoking keeps the order of the remaining devices.
  EXPECT_EQ(views[1].device_id, c.device_id);
  ASSERT_EQ(stored().size(), 2u);

  ASSERT_TRUE(manager->revoke_paired_device(a.device_id));
  ASSERT_TRUE(manager->revoke_paired_device(c.device_id));
  // Revoking the last device stores an empty list, not nothing.
  EXPECT_EQ(store_->text(), R"({"devices":[]})");
  // A second revoke of the same id finds it unknown.
  EXPECT_EQ(manager->revoke_paired_device(c.device_id).error(), "Unknown device");
}

TEST_F(PairingManagerTest, AFailedRevocationStillEndsTheTokenInMemory) {
  auto manager = make();
  const RedeemedDevice device = pair(*manager);
  const auto text = store_->text();
  store_->fail_save(std::string(kBoom));
  CapturedLogs logs;
  EXPECT_EQ(manager->revoke_paired_device(device.device_id).error(),
            "Could not save after revoke: Platform failure: boom");
  EXPECT_THAT(untimed_lines(logs), IsEmpty());
  EXPECT_FALSE(manager->is_device_paired(device.device_id));
  EXPECT_EQ(manager->authenticate_token(device.token), std::nullopt);
  EXPECT_THAT(manager->paired_device_views(), IsEmpty());
  EXPECT_EQ(store_->text(), text);
}

TEST_F(PairingManagerTest, NoTokenIsEverSavedOrLogged) {
  auto manager = make();
  CapturedLogs logs;
  std::vector<std::string> tokens;
  // Tokens come from pairing and refreshing; then a redeem, a refresh and a revoke each run into a
  // failing save.
  for (int i = 0; i < 3; ++i)
    tokens.push_back(pair(*manager, "d" + std::to_string(i)).token);
  const std::string refreshed_id = manager->paired_device_views().at(1).device_id;
  tokens.push_back(*manager->refresh_device_token(refreshed_id));
  manager->authenticate_token(tokens.back());
  store_->fail_save(std::string(kBoom));
  const std::string code = manager->generate_pairing_code().pairing_code;
  EXPECT_EQ(redeem(*manager, code).error(), kCouldNotSave);  // logged as a failure
  (void)manager->refresh_device_token(refreshed_id);
  manager->revoke_paired_device(manager->paired_device_views().at(0).device_id);

  ASSERT_FALSE(store_->save_attempts().empty());
  // Every save attempt, failed ones included, and every log line are checked against every token.
  for (const std::string& token : tokens) {
    for (const std::string& text : store_->save_attempts())
      EXPECT_THAT(text, Not(HasSubstr(token)));
    for (const std::string& line : logs.lines())
      EXPECT_THAT(line, Not(HasSubstr(token)));
  }
}

TEST_F(PairingManagerTest, OneCodeRedeemsOnceWhateverTheRace) {
  auto manager = make();
  const std::string code = manager->generate_pairing_code().pairing_code;
  std::atomic<int> paired{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads redeem the same code at once.
    threads.emplace_back([&] {
      const auto device = redeem(*manager, code);
      if (device) {
        ++paired;
      } else if (device.error() == kNoPairing) {
        ++refused;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  // Exactly one pairs and the other seven see no pending code, never an incorrect-code or save
  // error: redemption and clearing the code happen as one step.
  EXPECT_EQ(paired.load(), 1);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(manager->paired_device_views().size(), 1u);
}

}  // namespace
}  // namespace dovrel::pairing
