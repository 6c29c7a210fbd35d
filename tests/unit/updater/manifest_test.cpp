/*
 * Tests SemanticVersion parsing and ordering, and read_manifest. The ordering list covers the
 * precedence of pre-release versions and shows that build metadata does not take part in
 * comparison. The refusal list shows that only the strict form is accepted. read_manifest must
 * take the version and only the requested platform's package, and must reject malformed documents
 * with a message containing the expected problem.
 */
#include "updater/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/semver.hpp"

namespace dovrel::updater {
namespace {

using ::testing::HasSubstr;

// On a parse failure this records a failed expectation but still returns a default
// SemanticVersion, so the calling comparison can run.
SemanticVersion version(std::string_view text) {
  auto parsed = SemanticVersion::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemanticVersion{});
}

TEST(SemanticVersion, OrdersByPrecedence) {
  // Each is older than the next.
  const std::vector<std::string_view> ascending{"0.1.0-alpha", "0.1.0-alpha.1", "0.1.0-alpha.beta",
                                                "0.1.0-beta",  "0.1.0-beta.2",  "0.1.0-beta.11",
                                                "0.1.0-rc.1",  "0.1.0",         "0.1.1",
                                                "0.9.0",       "0.10.0",        "1.0.0",
                                                "2.0.0",       "10.0.0"};
  // Each adjacent pair is checked with both < and >, so the two operators are tested separately.
  // Examples: beta.2 sorts below beta.11 because numeric identifiers compare as numbers, and
  // 0.1.0-rc.1 sorts below 0.1.0 because a pre-release ranks below its release.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(version(ascending[i]), version(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(version(ascending[i + 1]), version(ascending[i]));
  }
  // Text after + is build metadata and is ignored, both against a plain version and between two
  // differing builds.
  EXPECT_EQ(version("1.2.3+build.5"), version("1.2.3"));
  EXPECT_EQ(version("1.2.3-rc.1+a"), version("1.2.3-rc.1+b"));
}

TEST(SemanticVersion, RefusesAnythingButTheStrictForm) {
  // The rejected forms include leading zeros, empty or missing parts, a v prefix, whitespace, a
  // trailing - or + with nothing after it, empty identifiers, an underscore, a sign, a letter in
  // place of a number, and a major number one above the largest 64-bit unsigned value.
  for (std::string_view text :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ",
        "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", "1.-2.3",
        "18446744073709551616.0.0", "1.2.x"}) {
    EXPECT_FALSE(SemanticVersion::parse(text)) << '"' << text << '"';
  }
  // The largest 64-bit unsigned value is accepted as the major number. A hyphen inside an
  // identifier is allowed, and a lone 0 is not treated as a leading zero.
  const auto parsed = SemanticVersion::parse("18446744073709551615.0.0-x-y.0+z");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->major, 18446744073709551615u);
  EXPECT_EQ(parsed->pre_release, (std::vector<std::string>{"x-y", "0"}));
  EXPECT_EQ(parsed->build, "z");
}

TEST(ReleaseManifest, ReadsTheVersionAndOnlyThisPlatformsPackage) {
  // The windows-x86_64 entry has an integer url and is still accepted, so only the requested
  // platform's entry is checked.
  const auto manifest =
      read_manifest(R"({"version":"0.2.0","notes":"n","platforms":{"windows-x86_64":{"url":1},)"
                    R"("linux-test":{"url":"https://h/p","signature":"sig"}}})",
                    "linux-test");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->version_text, "0.2.0");
  EXPECT_EQ(manifest->version, version("0.2.0"));
  ASSERT_TRUE(manifest->package);
  EXPECT_EQ(manifest->package->url, "https://h/p");
  EXPECT_EQ(manifest->package->signature, "sig");

  // A manifest without the requested platform is still read successfully, but it has no package.
  const auto elsewhere = read_manifest(R"({"version":"0.2.0","platforms":{}})", "linux-test");
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_FALSE(elsewhere->package);
}

TEST(ReleaseManifest, RefusesDocumentsNotOfItsForm) {
  // The last case nests 40 arrays, which must be refused as too deep rather than parsed
  // recursively.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"version":"0.2.0"})", "missing field `platforms`"},
      {R"({"version":2,"platforms":{}})", "invalid type: integer `2`, expected a string"},
      {R"({"version":"0.2","platforms":{}})", "expected a semantic version"},
      {R"({"version":"0.2.0","platforms":[]})", "invalid type: a sequence, expected a map"},
      {R"({"version":"0.2.0","platforms":{"linux-test":{"url":"u"}}})",
       "missing field `signature`"},
      {R"({"version":"0.2.0","platforms":{"linux-test":{"url":"u","signature":"s"},)"
       R"("linux-test":{"url":"v","signature":"t"}}})",
       "duplicate field `linux-test`"},
      {std::string(40, '[') + std::string(40, ']'), "recursion limit exceeded"},
  };
  for (const auto& [text, problem] : cases) {
    const auto manifest = read_manifest(text, "linux-test");
    ASSERT_FALSE(manifest) << text;
    EXPECT_THAT(manifest.error(), HasSubstr(problem)) << text;
  }
}

}  // namespace
}  // namespace dovrel::updater
