// The update run with the real update component against an HTTPS server of the test's own
// on 127.0.0.1, with packages signed by the minisign command. The runs in this process fail
// or find nothing, so the program they would replace must come out of them untouched; the
// runs that install and restart happen in a test agent of their own.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/update_checks.hpp"
#include "logging/capture.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"
#include "support/log_lines.hpp"
#include "support/pipeline_harness.hpp"
#include "support/run_sync.hpp"
#include "update_fixture.hpp"
#include "updater/https_component.hpp"
#include "updater/manifest.hpp"
#include "updater/run.hpp"

namespace dovrel::updater {
namespace {

namespace fs = std::filesystem;
using dovrel::test::read_file;
using dovrel::test::write_file;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The prefix of the updater's info lines once untimed_lines has removed the time stamp; info and
// checking_line build on it.
constexpr std::string_view kInfo = " INFO dovrel_print_agent_lib::updater: ";

// Runs the real HTTPS update component against a test server. The server, certificates and keys
// are shared by all tests, while each test has its own installed program, captured log and
// runtime.
class HttpsUpdateTest : public ::testing::Test {
 protected:
  // Made by the first test that runs, so that a failure to make it fails that test.
  static void TearDownTestSuite() {
    // Runs once after the suite's last test, destroying the server and its folder.
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    if (shared_ == nullptr)
      shared_ = new Shared;
    // Each test starts with a bin folder that holds only the old script, with mode 0751.
    // expect_old_program_untouched checks against exactly this state.
    fs::create_directory(bin_dir());
    write_file(installed(), kOldProgram);
    fs::permissions(installed(), fs::perms(0751));
  }

  // Puts a package and a manifest offering it as `version` on the server, under this
  // test's name; the manifest's address. The package is signed by our key unless a
  // signature is given.
  std::string publish(std::string_view version, const std::string& package,
                      std::optional<std::string> signature = std::nullopt,
                      std::string_view package_mode = "plain") {
    // File names come from the current test's name, so tests sharing the server never read each
    // other's files. A second publish in the same test overwrites the first.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const fs::path package_file = shared_->www / (name + ".bin");
    write_file(package_file, package);
    if (!signature)
      signature = shared_->ours.sign(package_file);
    write_file(
        shared_->www / (name + ".json"),
        test::manifest_text(version, shared_->server.url(package_mode, name + ".bin"), *signature));
    return shared_->server.url("plain", name + ".json");
  }

  HttpsComponentOptions options() const {
    // The component trusts the test CA, and both the program it replaces and the command line it
    // restarts with point at the installed path.
    HttpsComponentOptions options;
    options.ca_file = shared_->certificates.ca_file;
    options.executable = installed();
    options.arguments = {installed().string()};
    return options;
  }

  Status run(const std::string& endpoints, HttpsComponentOptions component_options) {
    // EXPECT rather than ASSERT is used because this helper returns a Status.
    auto component = HttpsUpdateComponent::create(std::move(component_options));
    EXPECT_TRUE(component) << component.error();
    // The running version is 0.1.0, which every published version is compared against, and the
    // public key is ours, so packages signed by `other` fail.
    const AppHandle app{*component, &runtime, shared_->ours.public_base64, endpoints, "0.1.0"};
    // run_sync blocks until the update check ends on the runtime and hands back its Status.
    return dovrel::test::run_sync(runtime,
                                  run_update_check(app, in_flight, UpdateTrigger::tray_menu));
  }
  Status run(const std::string& endpoints) { return run(endpoints, options()); }

  std::vector<std::string> lines() const { return dovrel::test::untimed_lines(logs); }

  // The program the update would replace is whole, with its mode, and alone in its folder.
  void expect_old_program_untouched() const {
    EXPECT_EQ(read_file(installed()), kOldProgram);
    // The mode must still be 0751, so a replace that kept the content but not the mode would also
    // fail here.
    EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0751));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bin_dir()))
      names.push_back(entry.path().filename().string());
    // A single entry named after the program means no temporary or backup file was left next to
    // it.
    EXPECT_THAT(names, ElementsAre("dovrel-print-agent"));
  }

  static std::string checking_line(const std::string& manifest) {
    return fmt::format(
        R"({}checking for signed updates trigger="tray_menu" endpoints=[Url {{ scheme: "https", )"
        R"(user: None, host: "127.0.0.1", port: Some("{}"), path: "{}", query: None, )"
        R"(fragment: None }}])",
        kInfo, shared_->server.port(), manifest.substr(manifest.find('/', 8)));
  }
  static std::string info(std::string_view message, std::string_view fields = "") {
    // Every updater line ends with the tray trigger; `fields` must bring its own leading space, as
    // in " version=0.2.0".
    return fmt::format(R"({}{} trigger="tray_menu"{})", kInfo, message, fields);
  }

  // The test agent as the program that updates itself.
  void install_agent() const {
    // Puts the built test agent in the old program's place with mode 0750, unlike the 0751 of the
    // old script, so later checks can tell which mode was kept.
    fs::copy_file(DOVREL_TEST_AGENT, installed(), fs::copy_options::overwrite_existing);
    fs::permissions(installed(), fs::perms(0750));
  }
  // The test agent's command line for one update check against `manifest`.
  std::vector<std::string> agent_arguments(const fs::path& log_dir,
                                           const std::string& manifest) const {
    // Runs one update check against `manifest`, trusting the test CA and our public key. Callers
    // append options such as --proof or --runs.
    return {installed().string(),
            "--log-dir",
            log_dir.string(),
            "--ca",
            shared_->certificates.ca_file.string(),
            "--key",
            shared_->ours.public_base64,
            "--manifest",
            manifest};
  }
  // The lines of the test agent's log, without their time stamps.
  static std::vector<std::string> agent_log(const fs::path& log_dir) {
    std::vector<std::string> logged;
    for (const auto& entry : fs::directory_iterator(log_dir)) {
      std::istringstream text(read_file(entry.path()));
      for (std::string line; std::getline(text, line);) {
        // The stamp width is the sample's length without its terminating zero, 28 characters,
        // removed from the front of every line.
        constexpr std::size_t stamp = sizeof("2024-01-02T03:04:05.123456Z ") - 1;
        logged.push_back(line.substr(stamp));
      }
    }
    return logged;
  }

  // How many requests the server was sent for `name` of this test's files, in any mode.
  static std::size_t requests_for(std::string_view suffix) {
    const std::string name =
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::string(suffix);
    std::istringstream lines(read_file(shared_->requests));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
      count += line.ends_with("/" + name) ? 1 : 0;
    return count;
  }

  fs::path bin_dir() const { return dir_ / "bin"; }
  fs::path installed() const { return bin_dir() / "dovrel-print-agent"; }

  static constexpr std::string_view kOldProgram = "#!/bin/sh\necho the old agent\n";

  // Members are built in declaration order: the folder first, then certificates and keys inside
  // it, then www, and only then the server that serves www and logs to `requests`.
  struct Shared {
    dovrel::test::TempDir dir;
    test::TestCertificates certificates = test::TestCertificates::make(dir.path());
    test::SigningKey ours = test::SigningKey::make(dir.path(), "ours");
    test::SigningKey other = test::SigningKey::make(dir.path(), "other");
    // The lambda runs at once, so www exists before the server is constructed.
    fs::path www = [this] {
      fs::create_directory(dir / "www");
      return dir / "www";
    }();
    fs::path requests = dir / "requests";
    test::HttpsServer server{certificates, www, requests};
  };
  // Created by the first SetUp and deleted in TearDownTestSuite, so it lives across all the
  // suite's tests.
  static inline Shared* shared_ = nullptr;

  dovrel::test::TempDir dir_;
  logging::testing::CapturedLogs logs{"info"};
  runtime::Runtime runtime{2, 2};
  // The flag that marks a run in progress. Every failing or empty run is expected to leave it
  // false again.
  std::shared_ptr<UpdateInFlight> in_flight = std::make_shared<UpdateInFlight>(false);
};

TEST_F(HttpsUpdateTest, AReleaseNoNewerThanTheRunningVersionIsNoUpdate) {
  // Equal, older, a pre-release of 0.1.0 (which ranks below it), and 0.1.0 with build metadata
  // (which does not change its rank). None is newer than the running 0.1.0.
  for (std::string_view version : {"0.1.0", "0.0.9", "0.1.0-rc.1", "0.1.0+build.7"}) {
    // Remembers how long the log was, so that each round checks only the lines it added.
    const std::size_t before = lines().size();
    const std::string manifest = publish(version, test::program_bytes("same"));
    EXPECT_TRUE(run(manifest)) << version;
    const auto logged = lines();
    EXPECT_EQ(std::vector<std::string>(logged.begin() + static_cast<std::ptrdiff_t>(before),
                                       logged.end()),
              (std::vector<std::string>{checking_line(manifest), info("no update available")}))
        << version;
  }
  expect_old_program_untouched();
}

TEST_F(HttpsUpdateTest, APackageThatFailsItsSignatureCheckIsNeverInstalled) {
  const std::string package = test::program_bytes("new", 50'000);
  const fs::path signed_file = shared_->dir / "signed.bin";
  write_file(signed_file, package);
  std::string tampered = package;
  // Flips one bit in the middle of a copy. The signature used with it is still of the original
  // file, so the check must find a mismatch.
  tampered[20'000] ^= 0x20;

  struct Case {
    const char* what;
    std::string published;
    std::string signature;
    std::string error;
  };
  // A damaged signature and a changed package give the same mismatch error, while a valid
  // signature by the other key is reported as a wrong key.
  const std::vector<Case> cases{
      {"bad signature", package, test::with_signature_bit_flipped(shared_->ours.sign(signed_file)),
       "the package does not match its signature"},
      {"tampered package", tampered, shared_->ours.sign(signed_file),
       "the package does not match its signature"},
      {"wrong key", package, shared_->other.sign(signed_file),
       "the package was signed with another key"},
  };
  for (const Case& c : cases) {
    const std::size_t before = lines().size();
    const std::string manifest = publish("0.2.0", c.published, c.signature);
    const Status ran = run(manifest);
    ASSERT_FALSE(ran) << c.what;
    EXPECT_THAT(
        ran.error(),
        StartsWith(fmt::format(
            "the update package from {} failed its signature check: ",
            shared_->server.url(
                "plain",
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                    ".bin"))))
        << c.what;
    EXPECT_THAT(ran.error(), HasSubstr(c.error)) << c.what;

    auto logged = lines();
    logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(before));
    // At least the check, the offer, one progress line, the final progress line and the finish
    // line must be there.
    ASSERT_GE(logged.size(), 5u) << c.what;
    EXPECT_EQ(logged[0], checking_line(manifest));
    EXPECT_EQ(logged[1], info("update available; downloading and installing", " version=0.2.0"));
    // The last progress line shows the whole package arrived. The signature is checked only after
    // the download, and only the install step is skipped.
    EXPECT_THAT(logged[logged.size() - 2], EndsWith(fmt::format("downloaded={} content_length={}",
                                                                package.size(), package.size())));
    EXPECT_EQ(logged.back(), info("update download finished"));
    expect_old_program_untouched();
    // A failed run must still clear the in-flight flag, or the next check could not start.
    EXPECT_FALSE(in_flight->load());
  }
}

TEST_F(HttpsUpdateTest, ASignedPackageThatIsNoProgramForThisSystemIsNotInstalled) {
  // Signed correctly with our key but not a program this system runs, so it fails after the
  // download and before any install.
  const std::string manifest = publish("0.2.0", "MZ\x90 an installer for another system");
  const Status ran = run(manifest);
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error(), EndsWith(".bin is not a program for this system"));
  EXPECT_EQ(lines().back(), info("update download finished"));
  expect_old_program_untouched();
}

// In unsized mode the server sends no length, so progress lines carry no content_length and can
// count only what has arrived.
TEST_F(HttpsUpdateTest, WithoutAnAnnouncedLengthProgressCountsEveryChunkUpToThePackageSize) {
  const std::string package = test::program_bytes("unsized", 12'345);
  const fs::path signed_file = shared_->dir / "unsized.bin";
  write_file(signed_file, package);
  // Signed by the other key, so that the run ends after the download.
  const std::string manifest =
      publish("0.2.0", package, shared_->other.sign(signed_file), "unsized");
  EXPECT_FALSE(run(manifest));

  std::vector<std::uint64_t> counts;
  for (const std::string& line : lines()) {
    if (!line.starts_with(info("update download progress")))
      continue;
    EXPECT_THAT(line, Not(HasSubstr("content_length")));
    // 11 is the length of "downloaded=", so the number right after it is parsed.
    counts.push_back(std::stoull(line.substr(line.find("downloaded=") + 11)));
  }
  // The server writes 1,000 bytes at a time, so there are several chunks.
  ASSERT_GE(counts.size(), 2u);
  // The counts never go down and end at the package size, so each chunk was added once.
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(counts.back(), package.size());
  EXPECT_EQ(lines().back(), info("update download finished"));
  expect_old_program_untouched();
}

// In stall mode the server stops sending partway. With a 500 ms stall limit the run gives up, and
// no finish line follows the last progress line.
TEST_F(HttpsUpdateTest, AStalledDownloadIsGivenUp) {
  const std::string package = test::program_bytes("stalled", 100'000);
  const std::string manifest = publish("0.2.0", package, std::nullopt, "stall");
  auto component_options = options();
  component_options.stall_timeout = std::chrono::milliseconds(500);
  const Status ran = run(manifest, component_options);
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error(), EndsWith(": the transfer stalled: nothing arrived for 500 ms"));
  const auto logged = lines();
  EXPECT_THAT(logged.back(), HasSubstr("update download progress"));
  EXPECT_THAT(logged.back(), EndsWith(fmt::format(" content_length={}", package.size())));
  EXPECT_EQ(
      std::count_if(logged.begin(), logged.end(),
                    [](const std::string& l) { return l.find("finished") != std::string::npos; }),
      0);
  expect_old_program_untouched();
  EXPECT_FALSE(in_flight->load());
}

TEST_F(HttpsUpdateTest, ARefusedConnectionEndsTheRunWithItsErrorAndTheTriggersWarning) {
  // RefusingPort gives an address whose connections are refused.
  dovrel::test::RefusingPort refusing;
  auto component = HttpsUpdateComponent::create(options());
  ASSERT_TRUE(component);
  const std::string endpoint =
      fmt::format("https://127.0.0.1:{}/downloads/latest.json", refusing.port());
  const AppHandle app{*component, &runtime, shared_->ours.public_base64, endpoint, "0.1.0"};
  // tray_update_check reports the failure as a warning in the log instead of returning it, which
  // is why the log is checked here and not a Status.
  dovrel::test::run_sync(runtime, app::tray_update_check(app, in_flight));

  const auto logged = lines();
  // Two lines: the check and the warning. Nothing was downloaded.
  ASSERT_EQ(logged.size(), 2u);
  // Only the first 60 characters are compared, which end inside the message, so the endpoint list
  // after it does not matter.
  EXPECT_THAT(logged[0], StartsWith(info("checking for signed updates").substr(0, 60)));
  EXPECT_THAT(logged[1],
              StartsWith(fmt::format(" WARN dovrel_print_agent_lib: manual update check failed "
                                     "error=could not download {}: ",
                                     endpoint)));
  EXPECT_THAT(logged[1], HasSubstr("Couldn't connect to server"));
  expect_old_program_untouched();
  EXPECT_FALSE(in_flight->load());
}

TEST_F(HttpsUpdateTest, AManifestThatCannotBeFetchedOrReadEndsTheRun) {
  const std::string package = test::program_bytes("new");
  const std::string good = publish("0.2.0", package);
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // 600 << 10 is 614400 spaces plus "{}", 614402 bytes in all, over the 524288 allowed. In plain
  // mode the announced length is refused up front; unsized, it is refused as the body grows past
  // the limit.
  write_file(shared_->www / "large.json", std::string(600 << 10, ' ') + "{}");
  // The closing brace is missing, so the manifest is not valid JSON.
  write_file(shared_->www / "broken.json", R"({"version":"0.2.0","platforms":{"x":1})");
  // Valid, but with no package for this platform.
  write_file(shared_->www / "elsewhere.json", R"({"version":"0.2.0","platforms":{}})");
  // The same manifest over plain HTTP, which must be refused before any request is made.
  const std::string http =
      fmt::format("http://127.0.0.1:{}/plain/{}.json", shared_->server.port(), name);

  struct Case {
    std::string endpoint;
    std::string error;
    bool trusted_ca = true;
    std::uint64_t max_package_bytes = kMaxPackageBytes;
  };
  // Each case expects a part of the error text. The first drops the test CA so the server's
  // certificate is not trusted, and the last limits packages to 100 bytes so that a good package
  // is refused.
  const std::vector<Case> cases{
      {good, "could not download " + good + ": SSL certificate problem", false},
      {http, "the update endpoint " + http + " is not an HTTPS address"},
      {shared_->server.url("redirect-http", name + ".json"), "not supported"},
      {shared_->server.url("redirect-loop", name + ".json"), "Maximum (5) redirects followed"},
      {shared_->server.url("plain", "missing.json"), "the server answered HTTP 404"},
      {shared_->server.url("plain", "large.json"),
       fmt::format("the server announced {} bytes, more than the 524288 allowed", (600 << 10) + 2)},
      {shared_->server.url("unsized", "large.json"),
       "the response is larger than the 524288 bytes allowed"},
      {shared_->server.url("plain", "broken.json"),
       "the update manifest from " + shared_->server.url("plain", "broken.json") +
           " is not valid: "},
      {shared_->server.url("plain", "elsewhere.json"),
       "offers version 0.2.0 but no package for " + std::string(platform_key())},
      {good,
       fmt::format("the server announced {} bytes, more than the 100 allowed", package.size()),
       true, 100},
  };
  for (const Case& c : cases) {
    auto component_options = options();
    if (!c.trusted_ca)
      component_options.ca_file.reset();
    component_options.max_package_bytes = c.max_package_bytes;
    const Status ran = run(c.endpoint, component_options);
    ASSERT_FALSE(ran) << c.endpoint;
    EXPECT_THAT(ran.error(), HasSubstr(c.error)) << c.endpoint;
    EXPECT_FALSE(in_flight->load());
  }
  expect_old_program_untouched();
}

// The test agent updates itself to the proof program, which writes down how it was started.
TEST_F(HttpsUpdateTest, AnInstalledUpdateReplacesTheProgramAndRunsWithTheSameArguments) {
  // The proof program records how it was started. Both the sized and the unsized download must end
  // in a working restart.
  const std::string package = read_file(DOVREL_TEST_PROOF);
  for (std::string_view mode : {"plain", "unsized"}) {
    SCOPED_TRACE(mode);
    install_agent();
    const fs::path log_dir = dir_ / fmt::format("logs-{}", mode);
    const fs::path proof = dir_ / fmt::format("proof-{}", mode);
    const std::string manifest = publish("0.2.0", package, std::nullopt, mode);
    std::vector<std::string> arguments = agent_arguments(log_dir, manifest);
    // An argument with two blanks in a row checks that arguments reach the new program unsplit and
    // unchanged.
    arguments.insert(arguments.end(), {"--proof", proof.string(), "an argument with  blanks"});
    const dovrel::test::CommandOutput agent =
        dovrel::test::run_command(arguments, std::chrono::seconds(60));
    ASSERT_EQ(agent.exit_code, 0) << agent.output;

    // The new program ran in the agent's place, with its arguments and none of its
    // descriptors beyond the standard three.
    std::string expected_arguments = "arguments:";
    for (const std::string& argument : arguments)
      expected_arguments += " " + argument;
    // The proof lists its arguments, its open descriptors and its child processes; only the
    // standard three descriptors and no children may show.
    EXPECT_EQ(read_file(proof), expected_arguments + "\ndescriptors: 0 1 2\nchildren:\n");
    EXPECT_EQ(read_file(installed()), package);
    EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0750));
    // Exactly one file in bin means the install left no temporary or backup copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(bin_dir()), fs::directory_iterator()), 1);

    // Its log, written to the end before the process image was replaced.
    std::vector<std::string> logged = agent_log(log_dir);
    // Only the updater's own lines are kept, so the sequence below is the update's whole story.
    std::erase_if(logged, [](const std::string& line) {
      return line.find("::updater: ") == std::string::npos;
    });
    ASSERT_GE(logged.size(), 6u);
    EXPECT_EQ(logged[0], checking_line(manifest));
    EXPECT_EQ(logged[1], info("update available; downloading and installing", " version=0.2.0"));
    const std::string length =
        mode == "plain" ? fmt::format(" content_length={}", package.size()) : "";
    std::uint64_t downloaded = 0;
    // Every line between the first two and the last two must be a progress line with a count
    // greater than the one before. In unsized mode `length` is empty, so the EndsWith check always
    // holds.
    for (std::size_t i = 2; i + 2 < logged.size(); ++i) {
      EXPECT_THAT(logged[i], StartsWith(info("update download progress", " downloaded=")));
      EXPECT_THAT(logged[i], EndsWith(length));
      const std::uint64_t count = std::stoull(logged[i].substr(logged[i].find("downloaded=") + 11));
      EXPECT_GT(count, downloaded);
      downloaded = count;
    }
    // The last count must equal the package size, so every byte was counted.
    EXPECT_EQ(downloaded, package.size());
    EXPECT_EQ(logged[logged.size() - 2], info("update download finished"));
    EXPECT_EQ(logged.back(), info("update installed; restarting app"));
  }
}

// The web view's processes end when their connection to the agent closes, which the exec
// does, and stay children of the process: the new program ends and reaps them first thing.
TEST_F(HttpsUpdateTest, TheReplacedProgramsChildProcessesAreNotLeftToTheNewProgram) {
  install_agent();
  const fs::path proof = dir_ / "proof";
  const std::string manifest = publish("0.2.0", read_file(DOVREL_TEST_PROOF));
  std::vector<std::string> arguments = agent_arguments(dir_ / "logs", manifest);
  // --child pipe makes the agent start a child joined to it by a pipe; the proof must list no
  // children.
  arguments.insert(arguments.end(), {"--child", "pipe", "--proof", proof.string()});
  const dovrel::test::CommandOutput agent =
      dovrel::test::run_command(arguments, std::chrono::seconds(60));
  ASSERT_EQ(agent.exit_code, 0) << agent.output;
  EXPECT_THAT(read_file(proof), EndsWith("\nchildren:\n"));
}

// An update installed while the agent ends (a Quit, a stop signal) is not started in its
// place: the end goes on, and the next start runs the installed program.
TEST_F(HttpsUpdateTest, AnUpdateInstalledOnceTheAgentHasBegunToEndIsLeftToTheNextStart) {
  install_agent();
  const fs::path data_dir = dir_ / "data";
  fs::create_directory(data_dir);
  const fs::path proof = dir_ / "proof";
  const std::string package = read_file(DOVREL_TEST_PROOF);
  const std::string manifest = publish("0.2.0", package);
  std::vector<std::string> arguments = agent_arguments(dir_ / "logs", manifest);
  // --ending makes the agent begin to end before the update is installed, so the restart must not
  // happen.
  arguments.insert(arguments.end(),
                   {"--ending", "yes", "--data-dir", data_dir.string(), "--proof", proof.string()});
  const dovrel::test::CommandOutput agent =
      dovrel::test::run_command(arguments, std::chrono::seconds(60));
  ASSERT_EQ(agent.exit_code, 3) << agent.output;
  EXPECT_FALSE(fs::exists(proof)) << "the updated program ran";
  // The newly installed program stays in place for the next start and is not replaced by the old
  // one.
  EXPECT_TRUE(read_file(installed()) == package) << "the installed program was put back";
  EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0750));
  // An empty data folder means the update was not recorded as one that cannot start.
  EXPECT_TRUE(fs::is_empty(data_dir)) << "the update was recorded as one that cannot start";
  std::vector<std::string> logged = agent_log(dir_ / "logs");
  EXPECT_EQ(logged.back(), info("update installed; restarting app"));
}

// A signed package that the system cannot start: the agent goes on as the program it was,
// and the same process does not install that version again.
TEST_F(HttpsUpdateTest, AnUpdateThatCannotStartIsPutBackAndNotInstalledAgain) {
  std::string foreign = read_file(DOVREL_TEST_PROOF);
  constexpr unsigned kVax = 75;  // a machine that no system here runs programs of
  // Stores kVax as a little-endian 16-bit value at offsets 18 and 19 of a copy of the proof
  // program. The package stays signed and well formed, but the exec refuses it with an Exec format
  // error.
  foreign[18] = static_cast<char>(kVax & 0xFF);
  foreign[19] = static_cast<char>(kVax >> 8);
  struct Case {
    const char* what;
    std::string package;
    std::string os_error;
  };
  const std::vector<Case> cases{
      {"interpreter", "#!/nonexistent/dovrel-interpreter\necho never\n",
       "No such file or directory (os error 2)"},
      {"machine", foreign, "Exec format error (os error 8)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    install_agent();
    const fs::path log_dir = dir_ / fmt::format("logs-{}", c.what);
    const std::string manifest = publish("0.2.0", c.package);
    std::vector<std::string> arguments = agent_arguments(log_dir, manifest);
    // --runs 2 makes the agent check twice in one process, so the second check must skip the
    // version that could not start.
    arguments.insert(arguments.end(), {"--runs", "2"});
    const dovrel::test::CommandOutput agent =
        dovrel::test::run_command(arguments, std::chrono::seconds(60));
    ASSERT_EQ(agent.exit_code, 3) << agent.output;

    // Compared without printing: the programs are megabytes long.
    EXPECT_TRUE(read_file(installed()) == read_file(DOVREL_TEST_AGENT))
        << "the agent's program was not put back";
    EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0750));
    EXPECT_EQ(std::distance(fs::directory_iterator(bin_dir()), fs::directory_iterator()), 1);

    std::vector<std::string> logged = agent_log(log_dir);
    // Start-up and progress lines vary in number, so they are removed to leave an exact sequence.
    std::erase_if(logged, [](const std::string& line) {
      return line.find("logging initialized") != std::string::npos ||
             line.find("update download progress") != std::string::npos;
    });
    const std::string error =
        fmt::format("could not start the updated program {}: {}", installed().string(), c.os_error);
    EXPECT_THAT(
        logged,
        ElementsAre(
            checking_line(manifest),
            info("update available; downloading and installing", " version=0.2.0"),
            info("update download finished"), info("update installed; restarting app"),
            info("the updated program could not be started; the previous program was put back",
                 " error=" + error),
            " WARN dovrel_print_agent_lib: manual update check failed error=" + error,
            checking_line(manifest),
            info("update skipped: this version was installed and could not be started",
                 " version=0.2.0")));
  }
}

// What the agent learnt in one process holds in the next: the version is not fetched
// again, and a newer one is installed as usual.
TEST_F(HttpsUpdateTest, AVersionThatCouldNotStartIsNotFetchedByALaterProcessUntilANewerOne) {
  install_agent();
  const fs::path data_dir = dir_ / "data";
  // The data folder is shared by all three processes, so the record written by the first is read
  // by the later ones.
  fs::create_directory(data_dir);
  const auto start_agent = [&](const std::string& manifest, std::string_view logs,
                               std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = agent_arguments(dir_ / logs, manifest);
    arguments.insert(arguments.end(), {"--data-dir", data_dir.string()});
    arguments.insert(arguments.end(), more.begin(), more.end());
    return dovrel::test::run_command(arguments, std::chrono::seconds(60));
  };
  const auto updater_log = [](const fs::path& log_dir) {
    std::vector<std::string> logged = agent_log(log_dir);
    std::erase_if(logged, [](const std::string& line) {
      return line.find("::updater: ") == std::string::npos ||
             line.find("update download progress") != std::string::npos;
    });
    return logged;
  };

  const std::string broken = publish("0.2.0", "#!/nonexistent/dovrel-interpreter\necho never\n");
  const auto first = start_agent(broken, "logs-1");
  ASSERT_EQ(first.exit_code, 3) << first.output;
  EXPECT_TRUE(read_file(installed()) == read_file(DOVREL_TEST_AGENT));
  // The first process records the version that could not start in a file of its own, with mode
  // 0600, and nothing else in the folder. The package was fetched once.
  EXPECT_EQ(read_file(data_dir / "unstartable_update"), "0.2.0\n");
  EXPECT_EQ(fs::status(data_dir / "unstartable_update").permissions(), fs::perms(0600));
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()), 1);
  ASSERT_EQ(requests_for(".bin"), 1u);

  // The second process fetches the manifest again (two manifest requests in all), finds the
  // recorded version and skips it without fetching the package.
  const auto second = start_agent(broken, "logs-2");
  ASSERT_EQ(second.exit_code, 3) << second.output;
  EXPECT_THAT(
      updater_log(dir_ / "logs-2"),
      ElementsAre(checking_line(broken),
                  info("update skipped: this version was installed and could not be started",
                       " version=0.2.0")));
  EXPECT_EQ(requests_for(".json"), 2u);
  EXPECT_EQ(requests_for(".bin"), 1u) << "the package was fetched again";
  EXPECT_TRUE(read_file(installed()) == read_file(DOVREL_TEST_AGENT));

  const fs::path proof = dir_ / "proof";
  // 0.3.0 is not the recorded version, so it is downloaded and installed, and the proof program
  // runs in the agent's place.
  const std::string good = publish("0.3.0", read_file(DOVREL_TEST_PROOF));
  const auto third = start_agent(good, "logs-3", {"--proof", proof.string()});
  ASSERT_EQ(third.exit_code, 0) << third.output;
  EXPECT_TRUE(fs::exists(proof));
  EXPECT_EQ(read_file(installed()), read_file(DOVREL_TEST_PROOF));
  EXPECT_EQ(updater_log(dir_ / "logs-3").back(), info("update installed; restarting app"));
}

TEST_F(HttpsUpdateTest, TextsOfTheUpdateServerAreCutInTheLog) {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The expected form of a cut text: its first kOutsideValueLimit bytes, an ellipsis, and how many
  // bytes were dropped.
  const auto cut = [](const std::string& text) {
    return text.substr(0, logging::kOutsideValueLimit) +
           fmt::format("\u2026(+{} bytes)", text.size() - logging::kOutsideValueLimit);
  };
  // A version of 1006 characters, far beyond the cut limit.
  const std::string version = "0.2.0-" + std::string(1000, 'a');
  // The server does not look at the folders of an address.
  std::string folders;
  // 300 "d/" folders make the package address 600 characters longer, while the server still finds
  // the file by its last part.
  for (int i = 0; i < 300; ++i)
    folders += "d/";
  const std::string package_url = shared_->server.url("plain", folders + name + ".bin");
  const fs::path package = shared_->www / (name + ".bin");
  write_file(package, test::program_bytes("long"));
  // Signed by the other key, so the run fails at the signature check and the error names the long
  // address.
  write_file(shared_->www / (name + "-signed.json"),
             test::manifest_text(version, package_url, shared_->other.sign(package)));
  // A version that cannot be read, so the parser's error repeats its text and has to be cut.
  const std::string not_a_version(1000, 'x');
  write_file(shared_->www / (name + "-unreadable.json"),
             R"({"version":")" + not_a_version + R"(","platforms":{}})");
  write_file(shared_->www / (name + "-elsewhere.json"),
             R"({"version":")" + version + R"(","platforms":{}})");
  const std::string signed_manifest = shared_->server.url("plain", name + "-signed.json");
  const std::string unreadable = shared_->server.url("plain", name + "-unreadable.json");
  const std::string elsewhere = shared_->server.url("plain", name + "-elsewhere.json");
  const std::string warning = " WARN dovrel_print_agent_lib: manual update check failed error=";

  auto component = HttpsUpdateComponent::create(options());
  ASSERT_TRUE(component);
  const auto run_tray_check = [&](const std::string& manifest) {
    const std::size_t before = lines().size();
    const AppHandle app{*component, &runtime, shared_->ours.public_base64, manifest, "0.1.0"};
    dovrel::test::run_sync(runtime, app::tray_update_check(app, in_flight));
    auto logged = lines();
    logged.erase(logged.begin(), logged.begin() + static_cast<std::ptrdiff_t>(before));
    for (const std::string& line : logged)
      EXPECT_LT(line.size(), 1024u) << line;
    return logged;
  };

  auto logged = run_tray_check(signed_manifest);
  ASSERT_GE(logged.size(), 3u);
  EXPECT_EQ(logged[1],
            info("update available; downloading and installing", " version=" + cut(version)));
  EXPECT_THAT(logged.back(), StartsWith(warning + "the update package from " + cut(package_url) +
                                        " failed its signature check: the package was signed "
                                        "with another key"));

  logged = run_tray_check(unreadable);
  ASSERT_FALSE(logged.empty());
  // The parser's message is cut as a whole, so only its first kOutsideValueLimit bytes are
  // compared, followed by the ellipsis.
  const std::string parser_words = "invalid value: string \"" + not_a_version;
  EXPECT_THAT(logged.back(),
              StartsWith(warning + "the update manifest from " + unreadable + " is not valid: " +
                         parser_words.substr(0, logging::kOutsideValueLimit) + "\u2026(+"));
  EXPECT_THAT(logged.back(), EndsWith(" bytes)"));

  logged = run_tray_check(elsewhere);
  ASSERT_FALSE(logged.empty());
  // The version is cut inside the message, while the short manifest address is logged whole.
  EXPECT_EQ(logged.back(), warning + "the update manifest from " + elsewhere + " offers version " +
                               cut(version) + " but no package for " + std::string(platform_key()));
  expect_old_program_untouched();
}

TEST_F(HttpsUpdateTest, TheNextAddressIsAskedWhenOneFails) {
  dovrel::test::RefusingPort refusing;
  const std::string manifest = publish("0.1.0", test::program_bytes("same"));
  // Endpoints are separated by ';'. The first refuses the connection and the second offers 0.1.0,
  // so the run goes on to the second and ends with no update.
  const std::string endpoints =
      fmt::format("https://127.0.0.1:{}/latest.json;{}", refusing.port(), manifest);
  EXPECT_TRUE(run(endpoints));
  EXPECT_EQ(lines().back(), info("no update available"));
}

}  // namespace
}  // namespace dovrel::updater
