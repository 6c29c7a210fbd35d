// The print pipeline at run time. First the idle cost of an agent with 10 registered
// printers (their workers claiming once a second, the status loop probing every 10 s):
// resident memory and CPU time over a period, 60 s unless the first argument gives
// another number of seconds. Then the latency of one job from `enqueue` to the last byte
// arriving at a TCP sink on 127.0.0.1, over 1,000 jobs across 4 printers, next to its
// floor measured in the same run: the job store's three commits with bare SQLite calls
// plus one bare TCP connect/send/close to the same kind of sink.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/agent.hpp"
#include "app/status_broadcast.hpp"
#include "logging/setup.hpp"
#include "printers/registry.hpp"
#include "queue/manager.hpp"
#include "runtime/runtime.hpp"
#include "sqlite_floor.hpp"
#include "support/run_sync.hpp"
#include "support/test_agent.hpp"

namespace {

using dovrel::bench::Bare;
using dovrel::bench::die;
using dovrel::bench::make_temp_dir;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr int kJobs = 1000;
constexpr int kPrinters = 4;
constexpr int kWarmUpJobs = 40;
constexpr int kIdlePrinters = 10;
constexpr std::size_t kReceiptSize = 600;  // a typical ESC/POS receipt
constexpr std::uint32_t kFloorSeqBase = 1'000'000;

// A stand-in printer on 127.0.0.1: accepts every connection, reads it to its end and notes
// when its last byte came (the peer closed). Each payload starts with its sequence number
// (4 bytes, little-endian), so that arrivals can be matched to what was sent.
class ArrivalSink {
 public:
  ArrivalSink() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 128) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      die("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~ArrivalSink() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(wake_, &one, sizeof(one));
    thread_.join();
    ::close(wake_);
    ::close(listener_);
  }
  ArrivalSink(const ArrivalSink&) = delete;
  ArrivalSink& operator=(const ArrivalSink&) = delete;

  std::uint16_t port() const { return port_; }

  // When the last byte of the payload numbered `seq` arrived.
  Clock::time_point wait_for(std::uint32_t seq) {
    std::unique_lock lock(mutex_);
    if (!arrived_cv_.wait_for(lock, std::chrono::seconds(60),
                              [&] { return arrivals_.contains(seq); })) {
      die(fmt::format("payload {} never arrived", seq));
    }
    const Clock::time_point at = arrivals_[seq];
    arrivals_.erase(seq);
    return at;
  }

 private:
  void run() {
    std::map<int, std::string> open;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& [fd, bytes] : open)
        fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR)
          continue;
        die("poll failed");
      }
      if (fds[0].revents != 0)
        break;
      if ((fds[1].revents & POLLIN) != 0) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
          open[fd];
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
          continue;
        const int fd = fds[i].fd;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
          open[fd].append(buffer.data(), static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR)
          continue;
        const Clock::time_point at = Clock::now();
        const std::string bytes = std::move(open[fd]);
        open.erase(fd);
        ::close(fd);
        if (bytes.size() < 4)
          continue;
        std::uint32_t seq = 0;
        for (int b = 3; b >= 0; --b)
          seq = (seq << 8) | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(b)]);
        {
          std::lock_guard lock(mutex_);
          arrivals_[seq] = at;
        }
        arrived_cv_.notify_all();
      }
    }
    for (const auto& [fd, bytes] : open)
      ::close(fd);
  }

  int listener_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_cv_;
  std::map<std::uint32_t, Clock::time_point> arrivals_;
  std::thread thread_;
};

std::vector<std::uint8_t> payload(std::uint32_t seq) {
  std::vector<std::uint8_t> bytes(kReceiptSize);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  for (int b = 0; b < 4; ++b)
    bytes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(seq >> (8 * b));
  return bytes;
}

dovrel::printers::PrinterEntry bench_printer(int index, std::uint16_t port) {
  return {fmt::format("bench-printer-{}", index), fmt::format("role-{}", index),
          fmt::format("Bench printer {}", index), dovrel::printers::TcpTarget{"127.0.0.1", port}};
}

// The agent's shared objects, wired as the set-up sequence wires them, on `dir` with these
// printers; the log is the bench's own (started once in main) and paired devices stay in memory.
dovrel::app::Agent build_or_die(dovrel::runtime::Runtime& runtime, const std::filesystem::path& dir,
                                dovrel::printers::PrinterList printers) {
  std::filesystem::create_directories(dir);
  dovrel::app::AgentOptions options = dovrel::test::test_agent_options(dir);
  options.printers = std::move(printers);
  auto agent = dovrel::app::build_agent(runtime, std::move(options));
  if (!agent)
    die(agent.error());
  return std::move(*agent);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Spread {
  double p50 = 0;
  double p99 = 0;
};

Spread spread(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[index];
  };
  return {at(0.50), at(0.99)};
}

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0)
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void measure_idle(int seconds) {
  const double rss_before = resident_mib();
  const auto dir = make_temp_dir();
  ArrivalSink sink;
  {
    dovrel::runtime::Runtime runtime;
    dovrel::printers::PrinterList printers;
    for (int i = 0; i < kIdlePrinters; ++i)
      printers.push_back(bench_printer(i, sink.port()));
    dovrel::app::Agent agent = build_or_die(runtime, dir, std::move(printers));
    agent.queue->sync_workers();
    auto loop = runtime.spawn(
        dovrel::app::run_status_broadcast(runtime, agent.registry, agent.status, agent.context));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // workers started, first pass done

    const double rss_start = resident_mib();
    const double cpu_start = cpu_seconds();
    const auto wall_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpu_seconds() - cpu_start;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const double rss_end = resident_mib();

    fmt::print(
        "idle: {} registered printers for {:.0f} s (a claim per worker each second, a "
        "status pass every 10 s)\n",
        kIdlePrinters, wall);
    fmt::print(
        "  resident memory:   {:8.1f} MiB before the agent, {:.1f} MiB at the start of "
        "the period, {:.1f} MiB at its end\n",
        rss_before, rss_start, rss_end);
    fmt::print("  CPU time:          {:8.3f} s user+system ({:.3f}% of one core)\n", cpu,
               100.0 * cpu / wall);
    loop.abort();
    agent = {};
  }
  std::filesystem::remove_all(dir);
}

// `submitters` threads share the jobs and the printers round-robin, each with one job in
// flight at a time.
std::vector<double> measure_pipeline(const std::filesystem::path& dir, int submitters) {
  std::vector<std::unique_ptr<ArrivalSink>> sinks;
  dovrel::printers::PrinterList printers;
  for (int i = 0; i < kPrinters; ++i) {
    sinks.push_back(std::make_unique<ArrivalSink>());
    printers.push_back(bench_printer(i, sinks.back()->port()));
  }
  dovrel::runtime::Runtime runtime;
  dovrel::app::Agent agent = build_or_die(runtime, dir, std::move(printers));
  auto& manager = agent.queue;
  manager->sync_workers();

  const int per_submitter = (kWarmUpJobs + kJobs) / submitters;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(submitters));
  std::vector<std::thread> threads;
  for (int s = 0; s < submitters; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < per_submitter; ++i) {
        const auto seq = static_cast<std::uint32_t>(s * per_submitter + i);
        const int printer = (s + i) % kPrinters;
        auto bytes = payload(seq);
        const auto start = Clock::now();
        auto queued = dovrel::test::run_sync(
            runtime, manager->enqueue(fmt::format("role-{}", printer), std::move(bytes),
                                      std::nullopt, std::string("receipt")));
        if (!queued)
          die(queued.error());
        const auto arrived = sinks[static_cast<std::size_t>(printer)]->wait_for(seq);
        if (i >= kWarmUpJobs / submitters)
          latencies[static_cast<std::size_t>(s)].push_back(ms(arrived - start));
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  agent = {};

  std::vector<double> all;
  for (const auto& list : latencies)
    all.insert(all.end(), list.begin(), list.end());
  return all;
}

std::vector<double> measure_bare_sqlite(const std::filesystem::path& dir) {
  Bare bare(dir / "floor.sqlite3");
  const auto bytes = payload(0);
  std::vector<double> samples;
  for (int i = 0; i < kWarmUpJobs + kJobs; ++i) {
    const auto start = Clock::now();
    bare.cycle(bytes);
    if (i >= kWarmUpJobs)
      samples.push_back(ms(Clock::now() - start));
  }
  return samples;
}

// connect, send all, close; then until the sink has the last byte.
std::vector<double> measure_bare_tcp() {
  ArrivalSink sink;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(sink.port());
  std::vector<double> samples;
  for (int i = 0; i < kWarmUpJobs + kJobs; ++i) {
    const auto seq = kFloorSeqBase + static_cast<std::uint32_t>(i);
    const auto bytes = payload(seq);
    const auto start = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      die("bare connect failed");
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        die("bare send failed");
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const auto arrived = sink.wait_for(seq);
    if (i >= kWarmUpJobs)
      samples.push_back(ms(arrived - start));
  }
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60;
  if (argc > 1) {
    idle_seconds = std::atoi(argv[1]);
    if (idle_seconds <= 0)
      die("the argument is the idle period in whole seconds");
  }

  // Log as the agent does: to the day's file in a data directory, through the writer thread.
  const auto log_dir = make_temp_dir();
  dovrel::logging::init_logging(log_dir);

  measure_idle(idle_seconds);

  const auto dir = make_temp_dir();
  const Spread one_at_a_time = spread(measure_pipeline(dir / "sequential", 1));
  const Spread concurrent = spread(measure_pipeline(dir / "concurrent", kPrinters));
  const Spread sqlite = spread(measure_bare_sqlite(dir));
  const Spread tcp = spread(measure_bare_tcp());
  std::filesystem::remove_all(dir);
  const Spread floor{sqlite.p50 + tcp.p50, sqlite.p99 + tcp.p99};

  fmt::print(
      "\nenqueue -> last byte at a TCP sink on 127.0.0.1: {} jobs of {} bytes across {} "
      "printers (round-robin)\n",
      kJobs, kReceiptSize, kPrinters);
  auto line = [](std::string_view name, const Spread& s) {
    fmt::print("  {:<40} p50 {:8.3f} ms   p99 {:8.3f} ms\n", name, s.p50, s.p99);
  };
  auto ratio = [&](std::string_view name, const Spread& s) {
    fmt::print("  {:<40} p50 {:8.2f}      p99 {:8.2f}\n", name, s.p50 / floor.p50,
               s.p99 / floor.p99);
  };
  line("pipeline, one job in flight:", one_at_a_time);
  line(fmt::format("pipeline, {} submitters, one job each:", kPrinters), concurrent);
  line("floor, bare SQLite insert/claim/success:", sqlite);
  line("floor, bare TCP connect/send/close:", tcp);
  line("floor, sum:", floor);
  ratio("pipeline / floor, one in flight:", one_at_a_time);
  ratio(fmt::format("pipeline / floor, {} in flight:", kPrinters), concurrent);
  std::filesystem::remove_all(log_dir);
  return 0;
}
