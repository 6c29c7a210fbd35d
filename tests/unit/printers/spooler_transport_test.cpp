/*
 * Tests SpoolerTransport against a private CUPS server started for each test with one raw queue
 * named Kitchen. send must deliver bytes unchanged and pass on the server's refusal text; probe
 * must report a queue as reachable or give a reason. Each failure text names the spooler call that
 * failed and ends with a hex status code. Jobs are read back with take_job, and backend state
 * messages set on the queue drive the probe's reasons. unreachable_reason is then checked on its
 * own against queue states and reason keywords.
 */
#include "printers/spooler_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/private_cupsd.hpp"

namespace dovrel::printers {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The probe's reason for a printer it cannot reach; nothing when it can.
std::optional<std::string> reason_of(const Status& probed) {
  return probed ? std::nullopt : std::optional<std::string>(probed.error());
}

// The reason texts the tests expect, compared verbatim.
constexpr const char* kOffline = "Windows reports this printer as offline/not available";
constexpr const char* kError = "Windows reports a printer error state";
constexpr const char* kPaper = "Printer needs attention (paper out or jam)";
constexpr const char* kIntervention = "Printer needs user intervention";

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// SetUp starts a new private server for each test and adds the Kitchen raw queue the tests print
// to.
class SpoolerTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cupsd_ = std::make_unique<test::PrivateCupsd>();
    cupsd_->add_raw_queue("Kitchen");
  }

  // Probes until the reason is the expected one: the server takes in a backend's state
  // messages a moment after the backend writes them.
  std::optional<std::string> probe_until(SpoolerTransport& transport,
                                         const std::optional<std::string>& expected) {
    // Gives up after 30 seconds and returns the last reason, so a wrong state fails the comparison
    // instead of hanging. Probes are spaced 50 ms apart.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto reason = reason_of(transport.probe());
    while (reason != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reason = reason_of(transport.probe());
    }
    return reason;
  }

  std::unique_ptr<test::PrivateCupsd> cupsd_;
};

TEST_F(SpoolerTransportTest, RawJobReachesThePrinterUntouched) {
  // Uses three payloads: a short command string, all 256 byte values, and 2 MiB of a varying
  // pattern. A lost, changed or truncated byte shows up in the comparison.
  std::vector<std::uint8_t> every_byte(256);
  for (int i = 0; i < 256; ++i)
    every_byte[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> large(2 * 1024 * 1024);
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<std::uint8_t>(i * 7 + 3);
  SpoolerTransport transport("Kitchen");
  for (const auto& payload : {bytes_of("\x1b@Receipt\n\x1dV\x41\x03"), every_byte, large}) {
    const auto sent = transport.send(payload);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    const auto job = cupsd_->take_job("Kitchen");
    ASSERT_TRUE(job.has_value()) << payload.size() << " bytes";
    // Compared with == inside EXPECT_TRUE, so a mismatch reports only the payload size rather than
    // both buffers.
    EXPECT_TRUE(*job == text_of(payload)) << payload.size() << " bytes";
  }
}

TEST_F(SpoolerTransportTest, EmptyBufferIsAnEmptyDocumentWhichCupsRefuses) {
  // Still a job with one zero-length write; cupsd refuses a document without data when it
  // is closed, and that refusal is what the caller sees.
  SpoolerTransport transport("Kitchen");
  const auto sent = transport.send({});
  ASSERT_FALSE(sent.has_value());
  // The failure surfaces at EndDocPrinter, not at StartDocPrinter.
  EXPECT_EQ(sent.error(), "EndDocPrinter failed: No file in print request. (0x00000400)");
}

// An unknown queue name makes both probe and send fail with the same OpenPrinter text.
TEST_F(SpoolerTransportTest, UnknownQueueFailsBothOperationsNamingTheQueue) {
  SpoolerTransport transport("Bar");
  const std::string expected =
      "OpenPrinter('Bar') failed: The printer or class does not exist. (0x00000406)";
  EXPECT_EQ(reason_of(transport.probe()), expected);
  const auto sent = transport.send(bytes_of("x"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), expected);
}

TEST_F(SpoolerTransportTest, ServerThatCannotBeReachedIsNotTakenForAnUnknownQueue) {
  // libcups 2.4 says "Host is down (0x00000502)" here; only the form is pinned.
  cupsd_->stop();
  SpoolerTransport transport("Kitchen");
  const auto reason = reason_of(transport.probe());
  ASSERT_TRUE(reason.has_value());
  EXPECT_THAT(*reason, StartsWith("OpenPrinter('Kitchen') failed: "));
  EXPECT_THAT(*reason, MatchesRegex(R"(.* \(0x[0-9A-F]{8}\))"));
  EXPECT_THAT(*reason, Not(HasSubstr("does not exist")));
  const auto sent = transport.send(bytes_of("x"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), *reason);
}

TEST_F(SpoolerTransportTest, IdleQueueIsReachable) {
  SpoolerTransport transport("Kitchen");
  EXPECT_EQ(reason_of(transport.probe()), std::nullopt);
}

// A disabled queue still probes as reachable and accepts the job. The 500 ms take_job shows
// nothing prints until cupsenable.
TEST_F(SpoolerTransportTest, PausedQueueIsReachableAndPrintsOnceResumed) {
  cupsd_->admin({"cupsdisable", "Kitchen"});
  SpoolerTransport transport("Kitchen");
  EXPECT_EQ(reason_of(transport.probe()), std::nullopt);
  ASSERT_TRUE(transport.send(bytes_of("held")).has_value());
  EXPECT_EQ(cupsd_->take_job("Kitchen", std::chrono::milliseconds(500)), std::nullopt);
  cupsd_->admin({"cupsenable", "Kitchen"});
  EXPECT_EQ(cupsd_->take_job("Kitchen"), "held");
}

// A queue rejecting jobs is reported as offline by probe, and send fails at StartDocPrinter with
// the server's text.
TEST_F(SpoolerTransportTest, QueueRejectingJobsIsOfflineAndRefusesTheDocument) {
  cupsd_->admin({"cupsreject", "Kitchen"});
  SpoolerTransport transport("Kitchen");
  EXPECT_EQ(reason_of(transport.probe()), kOffline);
  const auto sent = transport.send(bytes_of("x"));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(),
            "StartDocPrinter failed: Destination \"Kitchen\" is not accepting jobs. (0x00000506)");
}

TEST_F(SpoolerTransportTest, PaperOutReportedByTheBackendNeedsAttention) {
  // A job is sent after each set_backend_messages call so the backend runs and writes the state
  // line. probe_until then waits for the server to pick it up.
  cupsd_->set_backend_messages("Kitchen", "STATE: +media-empty\n");
  SpoolerTransport transport("Kitchen");
  ASSERT_TRUE(transport.send(bytes_of("last receipt")).has_value());
  ASSERT_EQ(cupsd_->take_job("Kitchen"), "last receipt");
  EXPECT_EQ(probe_until(transport, kPaper), kPaper);

  // The minus form clears the state, and the probe returns to reachable.
  cupsd_->set_backend_messages("Kitchen", "STATE: -media-empty\n");
  ASSERT_TRUE(transport.send(bytes_of("paper back")).has_value());
  ASSERT_EQ(cupsd_->take_job("Kitchen"), "paper back");
  EXPECT_EQ(probe_until(transport, std::nullopt), std::nullopt);
}

TEST_F(SpoolerTransportTest, OperationsOnSeveralThreadsEachUseTheirOwnConnection) {
  // Threads started after the server was set read CUPS_SERVER themselves.
  constexpr int kThreads = 4;
  constexpr int kJobsEach = 3;
  // Each thread writes only its own failures slot. Job names are t*10+j, giving 0, 1, 2, 10, 11,
  // 12 and so on, which stay distinct while each thread sends fewer than ten jobs.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      SpoolerTransport transport("Kitchen");
      for (int j = 0; j < kJobsEach; ++j) {
        if (auto reason = reason_of(transport.probe()))
          failures[t] += *reason + "\n";
        const auto sent = transport.send(bytes_of("job " + std::to_string(t * 10 + j)));
        if (!sent)
          failures[t] += sent.error() + "\n";
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  for (const auto& failure : failures)
    EXPECT_EQ(failure, "");
  // Jobs from different threads may arrive in any order, so they are compared as multisets.
  std::multiset<std::string> received;
  for (int i = 0; i < kThreads * kJobsEach; ++i) {
    const auto job = cupsd_->take_job("Kitchen");
    ASSERT_TRUE(job.has_value()) << "job " << i << " did not arrive";
    received.insert(*job);
  }
  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int j = 0; j < kJobsEach; ++j)
      expected.insert("job " + std::to_string(t * 10 + j));
  }
  EXPECT_EQ(received, expected);
}

// Each queue is a state number, a list of reason keywords and an accepting-jobs flag; the case
// labels name the states.
struct MappingCase {
  const char* what;
  SpoolerQueueState queue;
  std::optional<std::string> reason;
};

TEST(UnreachableReason, MapsQueueStatesOntoTheRulesInOrder) {
  // Offline comes first: not accepting, offline-report, shutdown or timed-out-error. Next, any
  // other -error reason or a missing-filter warning gives the error text, except that media
  // reasons count as paper. Media-empty, media-needed or media-jam give paper, then cover, door or
  // interlock open give intervention. Other -warning and -report keywords, paused and unknown
  // keywords leave the queue reachable.
  const std::vector<MappingCase> cases{
      {"idle", {3, {}, true}, std::nullopt},
      {"printing", {4, {}, true}, std::nullopt},
      {"paused by cupsdisable", {5, {"paused"}, true}, std::nullopt},
      {"warnings and reports",
       {3,
        {"toner-low-report", "media-low-warning", "media-empty-warning", "cover-open-warning",
         "connecting-to-device"},
        true},
       std::nullopt},
      {"not accepting jobs", {3, {}, false}, kOffline},
      {"paused and rejecting", {5, {"paused"}, false}, kOffline},
      {"backend cannot reach the printer", {4, {"offline-report"}, true}, kOffline},
      {"offline wins over error",
       {5, {"offline-report", "other-error", "media-jam"}, true},
       kOffline},
      {"shut down", {3, {"shutdown"}, true}, kOffline},
      {"not answering", {4, {"timed-out-error"}, true}, kOffline},
      {"generic error", {3, {"other-error"}, true}, kError},
      {"stopped by a failing filter", {5, {"paused", "cups-missing-filter-warning"}, true}, kError},
      {"error wins over paper", {3, {"media-empty", "fuser-over-temp-error"}, true}, kError},
      {"paper out", {3, {"media-empty"}, true}, kPaper},
      {"paper out as an error", {4, {"media-empty-error"}, true}, kPaper},
      {"paper needed", {3, {"media-needed"}, true}, kPaper},
      {"paper jam", {3, {"media-jam-error"}, true}, kPaper},
      {"paper wins over an open cover", {3, {"cover-open", "media-jam"}, true}, kPaper},
      {"cover open", {3, {"cover-open"}, true}, kIntervention},
      {"door open as an error", {4, {"door-open-error"}, true}, kIntervention},
      {"interlock open", {3, {"interlock-open"}, true}, kIntervention},
      {"something else", {3, {"other"}, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unreachable_reason(c.queue), c.reason) << c.what;
  }
}

}  // namespace
}  // namespace dovrel::printers
