// The results of the printer and pairing commands as the settings page receives them:
// compact JSON, keys in their fixed order, null for the commands without a result.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands_fixture.hpp"
#include "core/clock.hpp"
#include "support/tcp_sink.hpp"

namespace dovrel::app::test {
namespace {

using dovrel::test::read_file;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Pattern for a lowercase UUID, spliced into larger patterns with fmt::format.
constexpr std::string_view kUuid =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// ordered_json keeps keys in text order, so ElementsAre on the result checks the order as sent.
// Only top-level keys are collected.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  const auto object = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  return keys;
}

// Goes through the fixture's ok and error helpers with JSON arguments. The target is sent as port,
// host, type, but the answer orders it type, host, port.
TEST_F(CommandsTest, PrinterCommandsChangeTheFileAndAnswerTheirViews) {
  start();
  const std::string added = ok(
      "add_printer",
      R"({"role":"kitchen","label":"Back","target":{"port":9100,"host":"10.0.0.7","type":"tcp"}})");
  EXPECT_THAT(added,
              MatchesRegex(fmt::format(
                  R"(\{{"id":"{}","role":"kitchen","label":"Back","target":\{{"type":"tcp",)"
                  R"("host":"10\.0\.0\.7","port":9100\}},"status":\{{"state":"unknown"\}}\}})",
                  kUuid)));
  // The generated id, used by every later command in this test.
  const std::string id = nlohmann::json::parse(added)["id"];
  EXPECT_EQ(manager->worker_printer_ids(), std::vector<std::string>{id});

  // A target may also be given in array form, ["usb","Q"]. The duplicate role is refused before
  // the target matters.
  EXPECT_EQ(error("add_printer", R"({"role":"kitchen","label":"Other","target":["usb","Q"]})"),
            "role 'kitchen' is already assigned to a printer");

  // The role key is not an argument of update_printer: id and role never change.
  const std::string updated =
      ok("update_printer", fmt::format(R"({{"id":"{}","role":"bar","label":"Bar",)"
                                       R"("target":["usb","Star TSP100"]}})",
                                       id));
  // The answer keeps role "kitchen", although "bar" was sent.
  EXPECT_EQ(updated, fmt::format(R"({{"id":"{}","role":"kitchen","label":"Bar","target":{{"type":)"
                                 R"("usb","queue_name":"Star TSP100"}},"status":{{"state":)"
                                 R"("unknown"}}}})",
                                 id));
  // The list holds the single updated view, with exactly the same text.
  EXPECT_EQ(ok("list_printers"), "[" + updated + "]");
  // The file uses two-space indentation, the key order id, role, label, target, and no trailing
  // newline.
  EXPECT_EQ(
      read_file(registry_file()),
      fmt::format("{{\n  \"printers\": [\n    {{\n      \"id\": \"{}\",\n      \"role\": "
                  "\"kitchen\",\n      \"label\": \"Bar\",\n      \"target\": {{\n        "
                  "\"type\": \"usb\",\n        \"queue_name\": \"Star TSP100\"\n      }}\n    "
                  "}}\n  ]\n}}",
                  id));
  EXPECT_EQ(error("update_printer", R"({"id":"nope","label":"x","target":["usb","Q"]})"),
            "Unknown printer");

  // A command without a result answers null. Removing the same id again answers "Unknown printer".
  EXPECT_EQ(ok("remove_printer", fmt::format(R"({{"id":"{}"}})", id)), "null");
  EXPECT_EQ(error("remove_printer", fmt::format(R"({{"id":"{}"}})", id)), "Unknown printer");
  EXPECT_EQ(ok("list_printers"), "[]");
  EXPECT_EQ(read_file(registry_file()), "{\n  \"printers\": []\n}");
  // Removing the last printer also stopped its worker.
  EXPECT_TRUE(manager->worker_printer_ids().empty());
}

// TcpSink accepts connections, so its printer is online, while RefusingPort's printer is offline.
// check_printer_now answers only the status: state alone when online, state then reason when
// offline.
TEST_F(CommandsTest, CheckPrinterNowAnswersTheProbedStatusInCommandForm) {
  dovrel::test::TcpSink online;
  dovrel::test::RefusingPort refusing;
  start({dovrel::test::tcp_printer("p-on", "receipt", online.port()),
         dovrel::test::tcp_printer("p-off", "kitchen", refusing.port())});

  EXPECT_EQ(ok("check_printer_now", R"({"id":"p-on"})"), R"({"state":"online"})");
  const std::string offline = ok("check_printer_now", R"({"id":"p-off"})");
  EXPECT_THAT(keys_of(offline), ElementsAre("state", "reason"));
  EXPECT_THAT(offline, StartsWith(R"({"state":"offline","reason":"could not connect to )"));
  // Ids are compared exactly, so "P-ON" is unknown.
  EXPECT_EQ(error("check_printer_now", R"({"id":"P-ON"})"), "Unknown printer");

  // The stored statuses are what the printer list shows from now on.
  const auto listed = nlohmann::json::parse(ok("list_printers"));
  // The list is in registry order, p-on then p-off, and each entry shows the status the probe
  // stored.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["status"], nlohmann::json::parse(R"({"state":"online"})"));
  EXPECT_EQ(listed[1]["status"], nlohmann::json::parse(offline));
}

// The pairing commands' answers use camelCase keys.
TEST_F(CommandsTest, PairingCommandsAnswerTheirViews) {
  start();
  EXPECT_EQ(ok("list_paired_devices"), "[]");

  const std::int64_t before = now_ms();
  const std::string started = ok("start_pairing");
  EXPECT_THAT(started, MatchesRegex(R"(\{"pairingCode":"[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}",)"
                                    R"("expiresAtMs":[0-9]+\})"));
  const auto view = nlohmann::json::parse(started);
  // The expiry is 600,000 ms after a moment between the two clock readings around the call.
  EXPECT_GE(view["expiresAtMs"].get<std::int64_t>(), before + 600'000);
  EXPECT_LE(view["expiresAtMs"].get<std::int64_t>(), now_ms() + 600'000);

  // Redeemed through the pairing manager directly. Null cafe, shop and label give the label
  // "Dovrel Web App" and null ids in the list.
  auto device = pairing->redeem_pairing_code(view["pairingCode"].get<std::string>(), std::nullopt,
                                             std::nullopt, std::nullopt);
  ASSERT_TRUE(device.has_value()) << device.error();
  const std::string listed = ok("list_paired_devices");
  EXPECT_THAT(listed,
              MatchesRegex(fmt::format(R"(\[\{{"deviceId":"{}","label":"Dovrel Web App",)"
                                       R"("cafeId":null,"shopId":null,"createdAtMs":[0-9]+,)"
                                       R"("lastUsedAtMs":[0-9]+\}}\])",
                                       device->device_id)));

  // Revoke answers null. A second revoke of the same device answers "Unknown device".
  EXPECT_EQ(ok("revoke_device", fmt::format(R"({{"deviceId":"{}"}})", device->device_id)), "null");
  EXPECT_EQ(error("revoke_device", fmt::format(R"({{"deviceId":"{}"}})", device->device_id)),
            "Unknown device");
  EXPECT_EQ(ok("list_paired_devices"), "[]");

  // A failed save is answered with the manager's text.
  auto code = pairing->generate_pairing_code();
  auto second = pairing->redeem_pairing_code(code.pairing_code, "cafe-1", "shop-1", "Till");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_THAT(ok("list_paired_devices"),
              MatchesRegex(R"(\[\{"deviceId":"[^"]+","label":"Till","cafeId":"cafe-1",)"
                           R"("shopId":"shop-1",.*)"));
  // Makes the credential save fail. The revoke's error is that text after the prefix "Could not
  // save after revoke: ".
  credential->fail_save("the keyring is locked");
  EXPECT_EQ(error("revoke_device", fmt::format(R"({{"deviceId":"{}"}})", second->device_id)),
            "Could not save after revoke: the keyring is locked");
}

// The QR answer is a JSON string holding a base64 PNG data URL.
TEST_F(CommandsTest, ThePairingQrCodeIsAnswered) {
  start();
  const std::string url =
      ok("generate_pairing_qr", R"({"pairingCode":"ABCD-EFGH","expiresAtMs":1700000000000})");
  EXPECT_THAT(url, StartsWith("\"data:image/png;base64,iVBORw0KGgo"));
  // A 3000-character code is refused with "data too long".
  const std::string too_long(3000, 'a');
  EXPECT_EQ(error("generate_pairing_qr",
                  fmt::format(R"({{"pairingCode":"{}","expiresAtMs":1}})", too_long)),
            "data too long");
}

}  // namespace
}  // namespace dovrel::app::test
