/*
 * Checks handshake origins: an origin passes only on an exact match with the web-app origin or
 * with an entry of a development list. That list is read from an environment variable at each
 * check and split on commas. An allowed check carries three CORS headers, a refused one carries
 * none, and each check writes one handshake line with the origin quoted.
 */
#include "ws_server/origin_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/capture.hpp"
#include "support/log_lines.hpp"
#include "support/scoped_env.hpp"

namespace dovrel::ws_server {
namespace {

using logging::testing::CapturedLogs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr std::string_view kOrigin = "https://app.example-cafe.com";

TEST(SplitDevOrigins, TrimsUnicodeWhiteSpaceAndDropsEmptyPieces) {
  // Pieces are trimmed at both ends only; empty and blank pieces between commas are dropped.
  EXPECT_THAT(split_dev_origins(" http://a.test , http://b.test:8080,, ,"),
              ElementsAre("http://a.test", "http://b.test:8080"));
  // No-break space, ideographic space and a line feed count as white space; inner blanks stay.
  EXPECT_THAT(split_dev_origins("\u00a0http://c.test\u3000,\nhttp://d .test"),
              ElementsAre("http://c.test", "http://d .test"));
  // An empty string or bare commas give no origins.
  EXPECT_THAT(split_dev_origins(""), IsEmpty());
  EXPECT_THAT(split_dev_origins(",,"), IsEmpty());
}

TEST(CheckOrigin, TheWebAppOriginGetsTheThreeHeadersInOrderAndOneInfoLine) {
  // Unsets the development list for this scope, so only the web-app origin can match.
  test::ScopedEnv env(std::string(kDevOriginsVariable), std::nullopt);
  CapturedLogs logs;
  const OriginCheck check = check_origin(kOrigin, kOrigin);
  EXPECT_TRUE(check.allowed);
  EXPECT_EQ(check.origin, kOrigin);
  EXPECT_THAT(check.headers, ElementsAre(Pair("access-control-allow-origin", std::string(kOrigin)),
                                         Pair("access-control-allow-private-network", "true"),
                                         Pair("access-control-allow-credentials", "true")));
  EXPECT_THAT(test::untimed_lines(logs),
              ElementsAre(" INFO dovrel_print_agent_lib::ws_server::handshake: handshake "
                          "accepted: origin allowed origin=\"https://app.example-cafe.com\""));
}

TEST(CheckOrigin, TheBuiltInOriginIsTheDefault) {
  // With one argument, the built-in web-app origin is the one compared against.
  EXPECT_TRUE(check_origin(kWebAppOrigin).allowed);
  EXPECT_EQ(kWebAppOrigin.size(), 26u);
}

TEST(CheckOrigin, RefusesNearMissesOfTheWebAppOrigin) {
  test::ScopedEnv env(std::string(kDevOriginsVariable), std::nullopt);
  // A trailing slash, an explicit default port, a case change, another scheme, a leading space,
  // the literal null and an empty origin are all refused. No normalising happens before comparing.
  for (const std::string_view origin :
       {"https://app.example-cafe.com/", "https://app.example-cafe.com:443",
        "https://APP.example-cafe.com", "http://app.example-cafe.com",
        " https://app.example-cafe.com", "null", ""}) {
    const OriginCheck check = check_origin(origin, kOrigin);
    EXPECT_FALSE(check.allowed) << origin;
    EXPECT_THAT(check.headers, IsEmpty()) << origin;
  }
}

TEST(CheckOrigin, AllowsExactlyTheListedDevOriginsReadAtEveryHandshake) {
  CapturedLogs logs;
  {
    test::ScopedEnv env(std::string(kDevOriginsVariable),
                        "  http://127.0.0.1:5173 ,,  http://localhost:3000  ");
    EXPECT_TRUE(check_origin("http://127.0.0.1:5173", kOrigin).allowed);
    EXPECT_TRUE(check_origin("http://localhost:3000", kOrigin).allowed);
    EXPECT_FALSE(check_origin("http://localhost:3000/", kOrigin).allowed);
    EXPECT_FALSE(check_origin("http://localhost:3001", kOrigin).allowed);
  }
  // Not cached: once the variable is gone, so is the permission.
  EXPECT_FALSE(check_origin("http://localhost:3000", kOrigin).allowed);
  // Two allowed checks and three refused ones, the last made after the variable was restored.
  EXPECT_EQ(logs.count("handshake accepted: origin allowed"), 2u);
  EXPECT_EQ(logs.count("handshake rejected: origin not allowed"), 3u);
}

TEST(CheckOrigin, ADevListThatIsNotUtf8AllowsNothing) {
  // One byte that is not UTF-8 spoils the whole list, so even the valid first entry is refused.
  test::ScopedEnv env(std::string(kDevOriginsVariable), "http://a.test,\xff");
  EXPECT_FALSE(check_origin("http://a.test", kOrigin).allowed);
}

TEST(CheckOrigin, AMissingOrUnprintableOriginIsTheEmptyOriginAndIsRefused) {
  // The list holds the accented origin, yet it is refused. A missing origin, one with non-ASCII
  // bytes and one with a control character are all treated as empty before matching.
  test::ScopedEnv env(std::string(kDevOriginsVariable), "http://caf\xc3\xa9.test");
  CapturedLogs logs;
  const OriginCheck none = check_origin(std::nullopt, kOrigin);
  const OriginCheck high = check_origin("http://caf\xc3\xa9.test", kOrigin);
  const OriginCheck control = check_origin("http://a.test\x01", kOrigin);
  for (const OriginCheck* check : {&none, &high, &control}) {
    EXPECT_FALSE(check->allowed);
    EXPECT_EQ(check->origin, "");
  }
  const std::string refused =
      " WARN dovrel_print_agent_lib::ws_server::handshake: handshake rejected: origin not "
      "allowed origin=\"\"";
  EXPECT_THAT(test::untimed_lines(logs), ElementsAre(refused, refused, refused));
}

TEST(CheckOrigin, ATabIsKeptAndTheOriginIsLoggedAsAText) {
  test::ScopedEnv env(std::string(kDevOriginsVariable), std::nullopt);
  CapturedLogs logs;
  // A tab does not count as unprintable, so the origin is kept. The log escapes the tab and the
  // quotes.
  const OriginCheck check = check_origin("http://a\t\"b\"", kOrigin);
  EXPECT_FALSE(check.allowed);
  EXPECT_EQ(check.origin, "http://a\t\"b\"");
  EXPECT_THAT(test::untimed_lines(logs),
              ElementsAre(" WARN dovrel_print_agent_lib::ws_server::handshake: handshake "
                          "rejected: origin not allowed origin=\"http://a\\t\\\"b\\\"\""));
}

}  // namespace
}  // namespace dovrel::ws_server
