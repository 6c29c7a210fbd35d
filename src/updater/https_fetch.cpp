/*
 * Downloads one URL through a libcurl easy handle and returns the body, refusing any protocol but
 * HTTPS and bodies above max_bytes. libcurl drives two callbacks that share a Transfer: on_write
 * checks the status and announced size on the first chunk, then appends and reports each chunk;
 * on_progress gives up on a stalled transfer once the secure connection stands. A callback that
 * stops the transfer leaves its reason in refusal, which is reported ahead of libcurl's own abort
 * error.
 */
#include "updater/https_fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "updater/server_text.hpp"

namespace dovrel::updater {

namespace {

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// curl_global_init must run once before any handle and is not thread-safe; call_once makes
// concurrent first fetches wait for the one call.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks share with the transfer that calls them.
struct Transfer {
  CURL* easy = nullptr;
  const FetchOptions* options = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  std::string body;
  bool status_checked = false;
  // Empty when the server sent no Content-Length.
  std::optional<std::uint64_t> announced;
  std::string refusal;  // why a callback stopped the transfer
  bool connected = false;
  // The byte count at the last check; any change restarts the stall clock.
  curl_off_t received = 0;
  std::chrono::steady_clock::time_point last_arrival;
};

// Called by the transfer every little while, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (!transfer.connected) {
    // Until the secure connection stands, the connect time-out is the one that counts.
    curl_off_t connected_after = 0;
    // The time until the TLS handshake ended stays 0 until it has.
    curl_easy_getinfo(transfer.easy, CURLINFO_APPCONNECT_TIME_T, &connected_after);
    if (connected_after == 0)
      return 0;
    transfer.connected = true;
    transfer.last_arrival = now;
  }
  // With stall_timeout 30 s, bytes at 10 s and none after, the transfer stops at about 40 s.
  if (received != transfer.received) {
    transfer.received = received;
    transfer.last_arrival = now;
    return 0;
  }
  if (now - transfer.last_arrival < transfer.options->stall_timeout)
    return 0;
  transfer.refusal = fmt::format(
      "the transfer stalled: nothing arrived for {} ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(transfer.options->stall_timeout)
          .count());
  // A non-zero return makes libcurl abort the transfer.
  return 1;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.status_checked) {
    // Only the body of the final answer reaches here; look at it once, before taking any.
    transfer.status_checked = true;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      transfer.refusal = fmt::format("the server answered HTTP {}", status);
      // Returning less than the chunk's length makes libcurl abort with a write error.
      return 0;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced >= 0)
      transfer.announced = static_cast<std::uint64_t>(announced);
    if (transfer.announced && *transfer.announced > transfer.options->max_bytes) {
      transfer.refusal = fmt::format("the server announced {} bytes, more than the {} allowed",
                                     *transfer.announced, transfer.options->max_bytes);
      return 0;
    }
    // Reserve is taken only after the announced size passed the limit above.
    if (transfer.announced)
      transfer.body.reserve(static_cast<std::size_t>(*transfer.announced));
  }
  // Checked on every chunk, since a server may send more than it announced: max_bytes 512 KiB, 500
  // KiB held and a 16 KiB chunk gives 516 KiB, refused.
  if (transfer.body.size() + length > transfer.options->max_bytes) {
    transfer.refusal = fmt::format("the response is larger than the {} bytes allowed",
                                   transfer.options->max_bytes);
    return 0;
  }
  transfer.body.append(data, length);
  // An empty ChunkCallback, the default, means nobody listens.
  if (*transfer.on_chunk)
    (*transfer.on_chunk)(length, transfer.announced);
  return length;
}

}  // namespace

Result<std::string> fetch_https(const std::string& url, const FetchOptions& options,
                                const ChunkCallback& on_chunk) {
  init_curl_once();
  // The package's address is the update server's choice.
  const std::string shown_url = server_text(url);
  const std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy)
    return fail(
        fmt::format("could not download {}: the HTTP client could not be set up", shown_url));
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.options = &options;
  transfer.on_chunk = &on_chunk;
  char error[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for time-outs, which a multi-threaded program needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Both lists hold only https, so a redirect to plain HTTP fails too.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // Value 2 makes libcurl check that the certificate names the host.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.ca_file)
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // Without this libcurl never calls on_progress, and no stall is caught.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(e);
  // Checked first: a callback's refusal also leaves an abort code in code, whose text says less.
  if (!transfer.refusal.empty())
    return fail(fmt::format("could not download {}: {}", shown_url, transfer.refusal));
  if (code != CURLE_OK)
    return fail(fmt::format("could not download {}: {}", shown_url,
                            error[0] != '\0' ? error : curl_easy_strerror(code)));
  if (!transfer.status_checked) {
    // An empty body: the write callback never ran.
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
      return fail(
          fmt::format("could not download {}: the server answered HTTP {}", shown_url, status));
  }
  return std::move(transfer.body);
}

}  // namespace dovrel::updater
