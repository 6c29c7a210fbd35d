/*
 * Checks the JSON text that holds the paired-device list: how write_pairing_data lays it out,
 * which texts read_pairing_data accepts or refuses and with what message, and that a read followed
 * by a write gives the canonical form. It then checks that persist_devices refuses a list whose
 * text passes the secret store's UTF-16 length limit and leaves the stored text as it was. Last,
 * it checks that load_paired_devices starts from an empty list, with one warning line, when the
 * store fails or holds unreadable text, and that loading never writes. MemorySecretStore's
 * control() is how the tests set and inspect the stored text.
 */
#include "pairing/paired_devices.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "support/log_lines.hpp"
#include "support/memory_secret_store.hpp"

namespace dovrel::pairing {
namespace {

using logging::testing::CapturedLogs;
using test::MemorySecretStore;
using test::untimed_lines;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sixty-four characters, so every default record writes to the same length and the size sums below
// hold.
const std::string kHash(64, 'a');

// The id pads n to twelve digits and both timestamps add n, so for n from 1 to 9 each record
// writes to 249 characters.
PairedDeviceRecord default_device(int n) {
  return PairedDeviceRecord{fmt::format("00000000-0000-4000-8000-{:012}", n),
                            kHash,
                            "Dovrel Web App",
                            std::nullopt,
                            std::nullopt,
                            1'700'000'000'000 + n,
                            1'700'000'000'500 + n};
}

TEST(PairingData, IsWrittenCompactlyWithKeysInFieldOrder) {
  // An empty list still writes its key, with no spaces anywhere in the text.
  EXPECT_EQ(write_pairing_data({}), R"({"devices":[]})");

  const std::string one = write_pairing_data(std::vector{default_device(1)});
  EXPECT_EQ(one,
            R"({"devices":[{"device_id":"00000000-0000-4000-8000-000000000001","token_hash":")" +
                kHash +
                R"(","label":"Dovrel Web App","cafe_id":null,"shop_id":null,)"
                R"("created_at_ms":1700000000001,"last_used_at_ms":1700000000501}]})");
  // The 263 characters are 12 for the opening of the object and list, 249 for the record and 2 for
  // the closing brackets; later size checks build on these numbers.
  EXPECT_EQ(one.size(), 263u);

  // Tab, quote, backslash and a control character must be escaped, while é is written as raw
  // UTF-8; an empty shop_id writes as "" rather than null, and negative or zero times pass
  // through.
  const PairedDeviceRecord odd{"id", "h", "Tab\there \"quoted\" \\ caf\u00e9 \x1f", "c1", "",
                               -5,   0};
  EXPECT_EQ(write_pairing_data(std::vector{odd}),
            R"({"devices":[{"device_id":"id","token_hash":"h",)"
            R"("label":"Tab\there \"quoted\" \\ café \u001f","cafe_id":"c1","shop_id":"",)"
            R"("created_at_ms":-5,"last_used_at_ms":0}]})");
}

TEST(PairingData, ReadingRules) {
  const std::string record =
      R"({"device_id":"d","token_hash":"h","label":"l","cafe_id":"c","shop_id":"s",)"
      R"("created_at_ms":1,"last_used_at_ms":2})";
  // full has both optional ids; bare has neither, which is what an absent key and an explicit null
  // both read as.
  const PairedDeviceRecord full{"d", "h", "l", "c", "s", 1, 2};
  const PairedDeviceRecord bare{"d", "h", "l", std::nullopt, std::nullopt, 1, 2};
  struct Case {
    std::string text;
    std::string_view error_part;  // empty: the text reads as `devices`
    std::vector<PairedDeviceRecord> devices = {};
  };
  // Accepted: surrounding white space, the whole value or a record given as an array of fields in
  // order, unknown keys (even nested ones) skipped, keys in any order, and the full int64 range.
  // Refused: empty or blank text, trailing bytes (a NUL or letter), a leading UTF-8 byte-order
  // mark, duplicate keys, wrong types, floats even with an integer value, out-of-range integers
  // and arrays of the wrong length.
  const Case cases[] = {
      {R"({"devices":[]})", ""},
      {" \t\r\n{\"devices\":[]}\n ", ""},
      {R"([[]])", ""},
      {R"({"devices":[)" + record + "]}", "", {full}},
      {R"({"other":{"x":[1,{}]},"devices":[)" + record + "]}", "", {full}},
      {R"({"devices":[{"device_id":"d","token_hash":"h","label":"l",)"
       R"("created_at_ms":1,"last_used_at_ms":2}]})",
       "",
       {bare}},
      {R"({"devices":[{"device_id":"d","token_hash":"h","label":"l","cafe_id":null,)"
       R"("shop_id":null,"created_at_ms":1,"last_used_at_ms":2,"extra":"x"}]})",
       "",
       {bare}},
      {R"({"devices":[{"last_used_at_ms":2,"shop_id":"s","created_at_ms":1,"label":"l",)"
       R"("cafe_id":"c","token_hash":"h","device_id":"d"}]})",
       "",
       {full}},
      {R"({"devices":[["d","h","l","c","s",1,2],["d","h","l",null,null,1,2]]})", "", {full, bare}},
      {R"({"devices":[{"device_id":"d","token_hash":"h","label":"l","created_at_ms":)"
       R"(-9223372036854775808,"last_used_at_ms":9223372036854775807}]})",
       "",
       {{"d", "h", "l", std::nullopt, std::nullopt, INT64_MIN, INT64_MAX}}},

      {"", "at line"},
      {"  \n ", "at line"},
      {R"({"devices":[]}x)", "at line"},
      {std::string("{\"devices\":[]}\0x", 16), "at line"},
      {"\xEF\xBB\xBF{\"devices\":[]}", "at line"},
      {R"({"devices":[],"devices":[]})", "duplicate field `devices`"},
      {R"({})", "missing field `devices`"},
      {R"({"devices":{}})", "invalid type: a map, expected a sequence"},
      {R"({"devices":null})", "invalid type: null"},
      {R"([[],[]])", "invalid length 2"},
      {R"({"devices":[{"device_id":"d","token_hash":"h","created_at_ms":1,"last_used_at_ms":2}]})",
       "missing field `label`"},
      {R"({"devices":[{"device_id":"d","token_hash":"h","label":"l","created_at_ms":1.5,)"
       R"("last_used_at_ms":2}]})",
       "invalid type: floating point `1.5`"},
      {R"({"devices":[{"device_id":"d","token_hash":"h","label":"l","created_at_ms":1e3,)"
       R"("last_used_at_ms":2}]})",
       "invalid type: floating point `1e3`"},
      {R"({"devices":[{"device_id":"d","token_hash":"h","label":"l","created_at_ms":1,)"
       R"("last_used_at_ms":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`"},
      {R"({"devices":[{"device_id":"d","device_id":"d","token_hash":"h","label":"l",)"
       R"("created_at_ms":1,"last_used_at_ms":2}]})",
       "duplicate field `device_id`"},
      {R"({"devices":[{"device_id":"d","token_hash":"h","label":null,"created_at_ms":1,)"
       R"("last_used_at_ms":2}]})",
       "invalid type: null"},
      {R"({"devices":[{"device_id":"d","token_hash":"h","label":7,"created_at_ms":1,)"
       R"("last_used_at_ms":2}]})",
       "invalid type: integer `7`, expected a string"},
      {R"({"devices":[{"device_id":"d","token_hash":"h","label":"l","cafe_id":5,)"
       R"("created_at_ms":1,"last_used_at_ms":2}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"devices":[{"device_id":"d","token_hash":"h","label":"l","created_at_ms":"1",)"
       R"("last_used_at_ms":2}]})",
       "invalid type: string \"1\""},
      {R"({"devices":[["d","h","l",null,null,1]]})", "invalid length 6"},
      {R"({"devices":[["d","h","l",null,null,1,2,3]]})", "invalid length 8"},
      {R"({"devices":[["d","h",null,null,null,1,2]]})", "invalid type: null"},
      {R"({"devices":["d"]})", "invalid type: string \"d\""},
      // One good record does not save a list with a bad one.
      {R"({"devices":[)" + record + R"(,{"device_id":"d"}]})", "missing field `token_hash`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_pairing_data(c.text);
    // An empty error_part marks a case that must read, and the result is then compared with the
    // expected devices.
    if (c.error_part.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, c.devices);
    } else {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error(), HasSubstr(c.error_part));
      // Every refusal, whatever its kind, carries a position.
      EXPECT_THAT(read.error(), HasSubstr(" at line "));
    }
  }
}

TEST(PairingData, ErrorsSayWhereTheFaultIs) {
  const auto read = read_pairing_data(
      "{\"devices\":[\n  {\"device_id\":\"d\",\"token_hash\":\"h\",\"created_at_ms\":1,"
      "\"last_used_at_ms\":2}\n]}");
  ASSERT_FALSE(read);
  // The second line is 2 spaces and a 72-character record ending at column 74; the missing field
  // is only known at the closing brace, and the message points one column past it.
  EXPECT_EQ(read.error(), "missing field `label` at line 2 column 75");
}

TEST(PairingData, ReadAndWrittenBackTakesTheCanonicalForm) {
  // Keys in another order, an extra key and a missing cafe_id come back in field order,
  // without the extra key and with null for the absent id.
  const auto read = read_pairing_data(
      R"({"devices":[{"label":"Till 2","extra":[1],"last_used_at_ms":20,"shop_id":"s-9",)"
      R"("created_at_ms":10,"token_hash":"h","device_id":"d"}]})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(write_pairing_data(*read),
            R"({"devices":[{"device_id":"d","token_hash":"h","label":"Till 2","cafe_id":null,)"
            R"("shop_id":"s-9","created_at_ms":10,"last_used_at_ms":20}]})");

  // The second record mixes a non-BMP character, a newline, a missing shop_id and a negative time,
  // so the round trip covers escaping and null handling together.
  const std::vector devices{default_device(1), PairedDeviceRecord{"x", "y", "\u00e9\U0001F600\n",
                                                                  "c", std::nullopt, 0, -1}};
  EXPECT_EQ(read_pairing_data(write_pairing_data(devices)), devices);
}

TEST(PersistDevices, FiveDefaultDevicesFitAndASixthDoesNot) {
  MemorySecretStore store;
  std::vector<PairedDeviceRecord> devices;
  for (int n = 1; n <= 5; ++n)
    devices.push_back(default_device(n));
  ASSERT_TRUE(persist_devices(store, devices));
  // Keeps the stored text to show that the refused save below leaves it untouched.
  const std::string five = *store.control()->text();
  // 5 records of 249 characters, 4 commas and 14 characters of framing: 1,263, within the 1,280
  // UTF-16 units that the limit allows.
  EXPECT_EQ(five.size(), 1263u);

  devices.push_back(default_device(6));
  // Six records give 6 × 249 + 5 + 14 = 1,513, past 1,280, so the refusal comes from length alone.
  EXPECT_EQ(write_pairing_data(devices).size(), 1513u);
  const auto six = persist_devices(store, devices);
  ASSERT_FALSE(six);
  EXPECT_EQ(
      six.error(),
      "Value of 'password encoded as UTF-16' is longer than the platform limit of 2560 chars");
  // A refused list keeps the previous text, not a partial or emptied one.
  EXPECT_EQ(store.control()->text(), five);
}

TEST(PersistDevices, CharactersOutsideTheBmpCountTwoUnits) {
  // One default device takes 263 units with its 14-character label; the rest of the limit
  // is 1,017 units, that is 1,031 for the label.
  const auto with_label = [](std::string label) {
    PairedDeviceRecord record = default_device(1);
    record.label = std::move(label);
    return std::vector{record};
  };
  MemorySecretStore store;
  const std::string smile = "\U0001F600";  // 4 bytes of UTF-8, 2 UTF-16 units
  std::string label;
  // 515 smileys take 2,060 bytes of UTF-8 but 1,030 UTF-16 units, one unit short of the label's
  // 1,031.
  for (int i = 0; i < 515; ++i)
    label += smile;
  EXPECT_TRUE(persist_devices(store, with_label(label + "a")));     // 1,031 units
  EXPECT_FALSE(persist_devices(store, with_label(label + smile)));  // 1,032 units
  EXPECT_FALSE(persist_devices(store, with_label(label + "ab")));   // 1,032 units
  // Every character of the BMP counts one unit, whatever its length in UTF-8.
  EXPECT_TRUE(persist_devices(store, with_label(std::string(1031, 'x'))));
  // The euro sign takes 3 bytes of UTF-8 but one UTF-16 unit, so 1,031 of them (3,093 bytes) still
  // fit.
  std::string bmp;
  for (int i = 0; i < 1031; ++i)
    bmp += "\u20ac";
  EXPECT_TRUE(persist_devices(store, with_label(bmp)));
}

TEST(LoadPairedDevices, StartsFromWhatTheStoreHolds) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> load_error;
    std::size_t devices;
    std::vector<std::string> log;
  };
  const std::string two = write_pairing_data(std::vector{default_device(1), default_device(2)});
  const std::string no_label =
      R"({"devices":[{"device_id":"d","token_hash":"h","created_at_ms":1,"last_used_at_ms":2}]})";
  // Nothing stored and an empty list both give no devices and no log; a failing store and an
  // unreadable text also give none, but each logs one warning with the error appended.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, {}},
      {R"({"devices":[]})", std::nullopt, 0, {}},
      {two, std::nullopt, 2, {}},
      {std::nullopt,
       "Platform failure: the keyring is locked",
       0,
       {" WARN dovrel_print_agent_lib::pairing::store: could not access the secret store, "
        "starting with an empty pairing list error=Platform failure: the keyring is locked"}},
      {no_label,
       std::nullopt,
       0,
       {" WARN dovrel_print_agent_lib::pairing::store: paired-device data was unreadable, "
        "starting with an empty list error=missing field `label` at line 1 column 85"}},
      {two + "x",
       std::nullopt,
       0,
       {" WARN dovrel_print_agent_lib::pairing::store: paired-device data was unreadable, "
        "starting with an empty list error=" +
        read_pairing_data(two + "x").error()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(nothing)"));
    MemorySecretStore store;
    // The stored text and the load failure are set before loading; the text stays set even when
    // the load fails, to show it is not read.
    store.control()->set_text(c.stored);
    store.control()->fail_load(c.load_error);
    CapturedLogs logs;
    EXPECT_EQ(load_paired_devices(store).size(), c.devices);
    // Warnings are compared word for word, including the logger target and the error text at its
    // end.
    EXPECT_EQ(untimed_lines(logs), c.log);
    // Loading never writes: an unreadable text stays as it was until the next change.
    EXPECT_THAT(store.control()->save_attempts(), IsEmpty());
    EXPECT_EQ(store.control()->text(), c.stored);
  }
}

}  // namespace
}  // namespace dovrel::pairing
