#include "printers/spooler_transport.hpp"

#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

namespace dovrel::printers {

// How the spooler's steps map onto CUPS (one IPP connection per operation):
//   OpenPrinter       connect to cupsServer(), then cupsGetNamedDest for the queue; a
//                     server that cannot be reached fails here with the connect's own
//                     error, so it does not read as an unknown queue
//   StartDocPrinter   cupsCreateJob titled "Dovrel receipt"
//   StartPagePrinter  cupsStartDocument (raw format, the job's only document): it opens the
//                     request body, the last step before bytes can flow, as a page does
//   WritePrinter      cupsWriteRequestData with the whole buffer; it writes everything or
//                     fails, so there is no short count to report
//   EndPagePrinter    nothing: a raw document has no pages
//   EndDocPrinter     cupsFinishDocument, where the server accepts or refuses the document
//   ClosePrinter      cupsFreeDests and httpClose, on every path
//   GetPrinter (2)    the printer-state, printer-state-reasons and
//                     printer-is-accepting-jobs attributes cupsGetNamedDest fetches
// A failing step skips those after it, so a job left without its document is the
// server's to expire. Error texts are CUPS's message for its last IPP status followed by
// the status as "(0x%08X)".

namespace {

constexpr const char* kDocumentName = "Dovrel receipt";
constexpr int kConnectTimeoutMs = 30000;

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using HttpConnection = std::unique_ptr<http_t, HttpCloser>;

struct DestFreer {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using Destination = std::unique_ptr<cups_dest_t, DestFreer>;

// The calling thread's last CUPS error, e.g. "The printer or class does not exist.
// (0x00000406)".
std::string last_error_text() {
  const ipp_status_t status = cupsLastError();
  const char* message = cupsLastErrorString();
  std::string_view text =
      (message != nullptr && *message != '\0') ? message : ippErrorString(status);
  while (!text.empty() &&
         std::string_view(" \t\n\v\f\r").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return fmt::format("{} (0x{:08X})", text, static_cast<unsigned>(status));
}

bool succeeded(ipp_status_t status) {
  return status <= IPP_STATUS_OK_CONFLICTING;
}

struct OpenQueue {
  HttpConnection http;
  Destination dest;
};

Result<OpenQueue> open_printer(const std::string& queue_name) {
  // The server's name first: it sets the port that ippPort() reports for "host:port".
  const char* server = cupsServer();
  const int port = ippPort();
  HttpConnection http(httpConnect2(server, port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                                   1, kConnectTimeoutMs, nullptr));
  if (!http)
    return fail(fmt::format("OpenPrinter('{}') failed: {}", queue_name, last_error_text()));
  Destination dest(cupsGetNamedDest(http.get(), queue_name.c_str(), nullptr));
  if (!dest)
    return fail(fmt::format("OpenPrinter('{}') failed: {}", queue_name, last_error_text()));
  return OpenQueue{std::move(http), std::move(dest)};
}

std::string_view option(const cups_dest_t& dest, const char* name) {
  const char* value = cupsGetOption(name, dest.num_options, dest.options);
  return value != nullptr ? value : "";
}

SpoolerQueueState state_of(const cups_dest_t& dest) {
  SpoolerQueueState queue;
  const std::string_view state = option(dest, "printer-state");
  int value = 0;
  if (std::from_chars(state.data(), state.data() + state.size(), value).ec == std::errc{}) {
    queue.printer_state = value;
  }
  std::string_view reasons = option(dest, "printer-state-reasons");
  while (!reasons.empty()) {
    const std::size_t comma = reasons.find(',');
    const std::string_view reason = reasons.substr(0, comma);
    if (!reason.empty() && reason != "none")
      queue.reasons.emplace_back(reason);
    reasons = comma == std::string_view::npos ? std::string_view{} : reasons.substr(comma + 1);
  }
  queue.accepting_jobs = option(dest, "printer-is-accepting-jobs") != "false";
  return queue;
}

// A printer-state-reasons keyword split into what it is about and how bad it is.
struct Reason {
  std::string_view keyword;
  std::string_view severity;  // "", "-report", "-warning" or "-error"
};

Reason split_reason(std::string_view reason) {
  for (std::string_view suffix : {"-report", "-warning", "-error"}) {
    if (reason.size() > suffix.size() && reason.ends_with(suffix)) {
      return {reason.substr(0, reason.size() - suffix.size()), suffix};
    }
  }
  return {reason, ""};
}

template <std::size_t N>
bool is_one_of(std::string_view keyword, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), keyword) != set.end();
}

constexpr std::array<std::string_view, 3> kOfflineKeywords{"offline", "shutdown", "timed-out"};
constexpr std::array<std::string_view, 3> kPaperKeywords{"media-empty", "media-needed",
                                                         "media-jam"};
constexpr std::array<std::string_view, 3> kInterventionKeywords{"door-open", "cover-open",
                                                                "interlock-open"};

constexpr int kPrinterStopped = 5;

}  // namespace

// CUPS has no status bits; its reasons carry the condition in the keyword and the
// severity in the suffix ("-warning" and "-report" mean the printer can still print). In
// order, the first that holds decides:
//   1. offline/not available: the queue refuses new jobs (cupsreject), or any reason
//      about the device being offline, shut down or not answering (offline-report from a
//      backend that cannot reach it, shutdown, timed-out), whatever its severity;
//   2. error state: an "-error" reason about anything but paper or an open cover, or a
//      stopped queue with any reason beside "paused" (cupsd stops a queue whose backend
//      or filters fail and keeps it stopped);
//   3. paper out or jam: media-empty, media-needed or media-jam, bare or as "-error";
//   4. user intervention: door-open, cover-open or interlock-open, bare or as "-error";
//   5. reachable: idle, printing, a queue paused by cupsdisable (stopped with "paused"
//      alone still takes jobs and prints them once enabled), and every warning or report.
std::optional<std::string> unreachable_reason(const SpoolerQueueState& queue) {
  const auto any = [&](auto&& predicate) {
    return std::any_of(queue.reasons.begin(), queue.reasons.end(),
                       [&](const std::string& reason) { return predicate(split_reason(reason)); });
  };
  const auto blocks = [](const Reason& r) { return r.severity.empty() || r.severity == "-error"; };

  if (!queue.accepting_jobs ||
      any([](const Reason& r) { return is_one_of(r.keyword, kOfflineKeywords); })) {
    return "Windows reports this printer as offline/not available";
  }
  const auto is_paper_or_cover = [](const Reason& r) {
    return is_one_of(r.keyword, kPaperKeywords) || is_one_of(r.keyword, kInterventionKeywords);
  };
  if (any([&](const Reason& r) { return r.severity == "-error" && !is_paper_or_cover(r); }) ||
      (queue.printer_state == kPrinterStopped &&
       any([](const Reason& r) { return r.keyword != "paused" || !r.severity.empty(); }))) {
    return "Windows reports a printer error state";
  }
  if (any([&](const Reason& r) { return blocks(r) && is_one_of(r.keyword, kPaperKeywords); })) {
    return "Printer needs attention (paper out or jam)";
  }
  if (any([&](const Reason& r) {
        return blocks(r) && is_one_of(r.keyword, kInterventionKeywords);
      })) {
    return "Printer needs user intervention";
  }
  return std::nullopt;
}

SpoolerTransport::SpoolerTransport(std::string queue_name) : queue_name_(std::move(queue_name)) {}

Status SpoolerTransport::send(std::span<const std::uint8_t> bytes) {
  const auto queue = DOVREL_TRY(open_printer(queue_name_));
  http_t* http = queue.http.get();
  const char* name = queue.dest->name;

  const int job_id = cupsCreateJob(http, name, kDocumentName, 0, nullptr);
  if (job_id == 0)
    return fail("StartDocPrinter failed: " + last_error_text());

  if (cupsStartDocument(http, name, job_id, kDocumentName, CUPS_FORMAT_RAW, 1) !=
      HTTP_STATUS_CONTINUE) {
    return fail("StartPagePrinter failed: " + last_error_text());
  }

  // An empty buffer is still written, once, with a length of zero.
  static constexpr char kNothing = '\0';
  const char* data = bytes.empty() ? &kNothing : reinterpret_cast<const char*>(bytes.data());
  if (cupsWriteRequestData(http, data, bytes.size()) != HTTP_STATUS_CONTINUE) {
    return fail("WritePrinter failed: " + last_error_text());
  }

  if (!succeeded(cupsFinishDocument(http, name))) {
    return fail("EndDocPrinter failed: " + last_error_text());
  }
  return {};
}

Status SpoolerTransport::probe() {
  const auto queue = DOVREL_TRY(open_printer(queue_name_));
  if (auto reason = unreachable_reason(state_of(*queue.dest)))
    return fail(std::move(*reason));
  return {};
}

}  // namespace dovrel::printers
