// The print pipeline at run time, each figure next to its floor measured in the same run:
//  1. idle: an agent with 10 registered printers (their workers claiming once a second, the
//     status loop probing every 10 s): resident memory and CPU time over a period, 60 s
//     unless the first argument gives another number of seconds;
//  2. one job in flight: `enqueue` -> last byte at a TCP sink on 127.0.0.1, and where the
//     time goes, step by step, from the timestamps of the store's own statements (SQLite's
//     trace hook) and of the sink; the floor runs the statements that must run before the
//     last byte (insert, its read-back, the claim transaction) with bare SQLite calls and
//     then one bare TCP connect/send/close to the same kind of sink;
//  3. throughput: 8 submitters enqueueing for 4 printers as fast as `enqueue` returns, in
//     jobs per second from the first enqueue to the last byte of the last job, next to the
//     rate of the same statements run back to back by one thread;
//  4. 4 submitters with one job each in flight: latency as in 2.
// The goals are printed as ratios at the end. `--floor-rate` prints only the floor's rate of 3
// (for bench/ws_bench.mjs); `--idle-floor SECONDS` only the idle floor (run by 1 itself).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/agent.hpp"
#include "app/status_broadcast.hpp"
#include "logging/setup.hpp"
#include "printers/registry.hpp"
#include "queue/manager.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wake_signal.hpp"
#include "sqlite_floor.hpp"
#include "support/run_sync.hpp"
#include "support/test_agent.hpp"

namespace {

using dovrel::bench::die;
using dovrel::bench::Floor;
using dovrel::bench::make_temp_dir;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr int kJobs = 1000;
constexpr int kPrinters = 4;
constexpr int kWarmUpJobs = 40;
constexpr int kIdlePrinters = 10;
constexpr int kThroughputSubmitters = 8;
constexpr std::size_t kReceiptSize = 600;  // a typical ESC/POS receipt
constexpr std::uint32_t kFloorSeqBase = 1'000'000;

// The goals.
constexpr double kLatencyGoal = 1.3;      // one in flight, p50 / floor p50, at most
constexpr double kThroughputGoal = 0.8;   // jobs/s / floor jobs/s, at least
constexpr double kIdleGoalPercent = 0.1;  // % of one core, at most

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> samples) {
  if (samples.empty())
    return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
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

double thread_cpu_seconds(std::thread& thread) {
  clockid_t clock{};
  timespec used{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
      clock_gettime(clock, &used) != 0) {
    die("cannot read a thread's CPU clock");
  }
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// A stand-in printer on 127.0.0.1: accepts every connection, reads it to its end and notes
// when it accepted it and when its last byte came (the peer closed). Each payload starts
// with its sequence number (4 bytes, little-endian), so that arrivals can be matched to what
// was sent.
class ArrivalSink {
 public:
  struct Arrival {
    Clock::time_point accepted;
    Clock::time_point last_byte;
  };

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

  // CPU time of its thread: the printer's, not the agent's.
  double cpu_seconds() { return thread_cpu_seconds(thread_); }

  Arrival wait_for(std::uint32_t seq) {
    std::unique_lock lock(mutex_);
    if (!arrived_cv_.wait_for(lock, std::chrono::seconds(120),
                              [&] { return arrivals_.contains(seq); })) {
      die(fmt::format("payload {} never arrived", seq));
    }
    const Arrival at = arrivals_[seq];
    arrivals_.erase(seq);
    return at;
  }

 private:
  struct Open {
    Clock::time_point accepted;
    std::string bytes;
  };

  void run() {
    std::map<int, Open> open;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const auto& [fd, connection] : open)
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
          open[fd].accepted = Clock::now();
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
          continue;
        const int fd = fds[i].fd;
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
          open[fd].bytes.append(buffer.data(), static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR)
          continue;
        const Clock::time_point at = Clock::now();
        const Open connection = std::move(open[fd]);
        open.erase(fd);
        ::close(fd);
        if (connection.bytes.size() < 4)
          continue;  // a status probe
        std::uint32_t seq = 0;
        for (int b = 3; b >= 0; --b) {
          seq =
              (seq << 8) | static_cast<std::uint8_t>(connection.bytes[static_cast<std::size_t>(b)]);
        }
        {
          std::lock_guard lock(mutex_);
          arrivals_[seq] = Arrival{connection.accepted, at};
        }
        arrived_cv_.notify_all();
      }
    }
    for (const auto& [fd, connection] : open)
      ::close(fd);
  }

  int listener_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_cv_;
  std::map<std::uint32_t, Arrival> arrivals_;
  std::thread thread_;
};

// When the job store's statements ran, seen through SQLite's trace hook on the store's
// connection: an automatic extension installs the hook on every connection opened while
// the clock is armed. Follows one job at a time: insert, read-back, claim, success and the
// read-back of the status published.
class StatementClock {
 public:
  struct Job {
    Clock::time_point insert_begun;  // the insert statement starts
    Clock::time_point inserted;      // its commit is done
    Clock::time_point read_back;     // the insert's read-back is done
    Clock::time_point claim_begun;   // BEGIN of the claim that took the job
    Clock::time_point claimed;       // its COMMIT is done
    Clock::time_point published;     // the status read-back after the success is done
  };

  StatementClock() {
    instance_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&StatementClock::install));
  }
  ~StatementClock() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&StatementClock::install));
    instance_ = nullptr;
  }
  StatementClock(const StatementClock&) = delete;
  StatementClock& operator=(const StatementClock&) = delete;

  // Notified each time a job has been published; `take` then gives its timestamps.
  std::shared_ptr<dovrel::runtime::WakeSignal> published() const { return published_; }

  Job take() {
    std::lock_guard lock(mutex_);
    if (stage_ != Stage::Done)
      die("no job has been published");
    stage_ = Stage::Idle;
    return job_;
  }

 private:
  enum class Stage { Idle, Inserted, ReadBack, Claimed, Succeeded, Done };

  static int install(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &StatementClock::trace,
                     instance_);
    return SQLITE_OK;
  }

  static int trace(unsigned type, void* context, void* statement, void*) {
    const Clock::time_point now = Clock::now();
    const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    static_cast<StatementClock*>(context)->note(type == SQLITE_TRACE_STMT, sql, now);
    return 0;
  }

  void note(bool started, std::string_view sql, Clock::time_point now) {
    auto starts = [&](std::string_view prefix) { return sql.starts_with(prefix); };
    const bool is_get_job = starts("SELECT id, printer_id");
    std::lock_guard lock(mutex_);
    if (started) {
      if (starts("BEGIN") || starts("INSERT"))
        begun_ = now;
      return;
    }
    if (starts("INSERT")) {
      job_ = Job{};
      job_.insert_begun = begun_;
      job_.inserted = now;
      stage_ = Stage::Inserted;
    } else if (is_get_job && stage_ == Stage::Inserted) {
      job_.read_back = now;
      stage_ = Stage::ReadBack;
    } else if (starts("COMMIT") && stage_ == Stage::ReadBack) {
      job_.claim_begun = begun_;
      job_.claimed = now;
      stage_ = Stage::Claimed;
    } else if (sql.find("status = 'success'") != std::string_view::npos &&
               stage_ == Stage::Claimed) {
      stage_ = Stage::Succeeded;
    } else if (is_get_job && stage_ == Stage::Succeeded) {
      job_.published = now;
      stage_ = Stage::Done;
      published_->notify();
    }
  }

  static inline StatementClock* instance_ = nullptr;
  std::mutex mutex_;
  std::shared_ptr<dovrel::runtime::WakeSignal> published_ =
      std::make_shared<dovrel::runtime::WakeSignal>();
  Stage stage_ = Stage::Idle;
  Clock::time_point begun_;
  Job job_;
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

// An agent on `dir` whose kPrinters printers are sinks of their own, its workers running.
struct RunningAgent {
  explicit RunningAgent(const std::filesystem::path& dir) {
    dovrel::printers::PrinterList printers;
    for (int i = 0; i < kPrinters; ++i) {
      sinks.push_back(std::make_unique<ArrivalSink>());
      printers.push_back(bench_printer(i, sinks.back()->port()));
    }
    agent = build_or_die(runtime, dir, std::move(printers));
    agent.queue->sync_workers();
  }

  ArrivalSink::Arrival wait_for(int printer, std::uint32_t seq) {
    return sinks[static_cast<std::size_t>(printer)]->wait_for(seq);
  }

  std::vector<std::unique_ptr<ArrivalSink>> sinks;
  dovrel::runtime::Runtime runtime;
  dovrel::app::Agent agent;
};

asio::awaitable<void> enqueue_or_die(dovrel::queue::QueueManager& manager, int printer,
                                     std::uint32_t seq) {
  auto enqueueing = manager.enqueue(fmt::format("role-{}", printer), payload(seq), std::nullopt,
                                    std::string("receipt"));
  auto queued = co_await std::move(enqueueing);
  if (!queued)
    die(queued.error());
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

// The floor of an idle agent: kIdlePrinters threads, each claiming nothing once a second
// with bare calls on one connection behind a mutex, and a status pass every 10 s that
// connects to each printer and closes again. Percent of one core over `seconds`, its
// printer stand-in not counted. Runs in a process of its own, next to the agent's period.
double idle_floor(int seconds) {
  const auto dir = make_temp_dir();
  ArrivalSink sink;
  double percent = 0;
  {
    Floor floor(dir / "idle-floor.sqlite3");
    std::mutex store_mutex;
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    // Until `period` has passed or the floor stops; false when it stops.
    auto sleep_for = [&](Clock::duration period) {
      std::unique_lock lock(stop_mutex);
      return !stop_cv.wait_for(lock, period, [&] { return stopping; });
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kIdlePrinters; ++i) {
      threads.emplace_back([&, printer = fmt::format("printer-{}", i)] {
        do {
          std::lock_guard lock(store_mutex);
          floor.claim_nothing(printer);
        } while (sleep_for(std::chrono::seconds(1)));
      });
    }
    threads.emplace_back([&] {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(sink.port());
      do {
        for (int i = 0; i < kIdlePrinters; ++i) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            die("the idle floor's probe failed");
          ::close(fd);
        }
      } while (sleep_for(std::chrono::seconds(10)));
    });
    auto floor_cpu = [&] {
      double sum = 0;
      for (auto& thread : threads)
        sum += thread_cpu_seconds(thread);
      return sum;
    };
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu_start = floor_cpu();
    const auto wall_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = floor_cpu() - cpu_start;
    percent = 100.0 * cpu / std::chrono::duration<double>(Clock::now() - wall_start).count();
    {
      std::lock_guard lock(stop_mutex);
      stopping = true;
    }
    stop_cv.notify_all();
    for (auto& thread : threads)
      thread.join();
  }
  std::filesystem::remove_all(dir);
  return percent;
}

struct Idle {
  double agent_percent = 0;
  double floor_percent = 0;
};

// The agent with kIdlePrinters printers and its status loop, for `seconds`, its printer
// stand-in not counted; the idle floor runs meanwhile in a process of its own.
Idle measure_idle(int seconds) {
  const double rss_before = resident_mib();
  const auto dir = make_temp_dir();
  ArrivalSink sink;
  Idle idle;
  {
    dovrel::runtime::Runtime runtime;
    dovrel::printers::PrinterList printers;
    for (int i = 0; i < kIdlePrinters; ++i)
      printers.push_back(bench_printer(i, sink.port()));
    dovrel::app::Agent agent = build_or_die(runtime, dir, std::move(printers));
    agent.queue->sync_workers();
    auto loop = runtime.spawn(dovrel::app::run_status_broadcast(runtime, agent.context));
    FILE* floor =
        ::popen(fmt::format("/proc/{}/exe --idle-floor {}", ::getpid(), seconds).c_str(), "r");
    if (floor == nullptr)
      die("cannot start the idle floor");
    std::this_thread::sleep_for(std::chrono::seconds(1));  // workers started, first pass done

    auto agent_cpu = [&] { return cpu_seconds() - sink.cpu_seconds(); };
    const double rss_start = resident_mib();
    const double cpu_start = agent_cpu();
    const auto wall_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = agent_cpu() - cpu_start;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    const double rss_end = resident_mib();
    idle.agent_percent = 100.0 * cpu / wall;
    if (std::fscanf(floor, "%lf", &idle.floor_percent) != 1 || ::pclose(floor) != 0)
      die("the idle floor failed");

    fmt::print(
        "idle: {} registered printers for {:.0f} s (a claim per worker each second, a "
        "status pass every 10 s)\n",
        kIdlePrinters, wall);
    fmt::print(
        "  resident memory:   {:8.1f} MiB before the agent, {:.1f} MiB at the start of "
        "the period, {:.1f} MiB at its end\n",
        rss_before, rss_start, rss_end);
    fmt::print("  CPU time:          {:8.3f} s user+system ({:.3f}% of one core)\n", cpu,
               idle.agent_percent);
    fmt::print(
        "  floor:             {:8.3f}% of one core ({} threads claiming nothing once a second, "
        "probes every 10 s, bare calls)\n",
        idle.floor_percent, kIdlePrinters);
    loop.abort();
    agent = {};
  }
  std::filesystem::remove_all(dir);
  return idle;
}

struct Breakdown {
  std::vector<double> total;             // enqueue called -> last byte
  std::vector<double> to_insert;         // enqueue called -> the insert statement starts
  std::vector<double> insert;            // -> insert committed
  std::vector<double> read_back;         // -> the insert's read-back done
  std::vector<double> wake;              // -> the worker's claim begins
  std::vector<double> claim;             // -> the claim committed
  std::vector<double> to_connect;        // -> the sink accepted the connection
  std::vector<double> send;              // -> the last byte at the sink
  std::vector<double> enqueue_returned;  // enqueue called -> it returned to its caller
};

struct Sample {
  Clock::time_point start;     // enqueue called
  Clock::time_point returned;  // enqueue returned
  StatementClock::Job job;
};

// One job at a time, each enqueued once the one before has been published (its success
// recorded and read back), so that no job's tail overlaps the next one's start. Runs on the
// runtime, as a page's message handler does.
asio::awaitable<void> submit_one_at_a_time(dovrel::queue::QueueManager& manager,
                                           StatementClock& clock, std::vector<Sample>& samples) {
  const auto published = clock.published();
  for (int i = 0; i < kWarmUpJobs + kJobs; ++i) {
    Sample sample;
    sample.start = Clock::now();
    auto enqueueing = enqueue_or_die(manager, i % kPrinters, static_cast<std::uint32_t>(i));
    co_await std::move(enqueueing);
    sample.returned = Clock::now();
    auto waiting = published->wait();
    co_await std::move(waiting);
    sample.job = clock.take();
    samples.push_back(sample);
  }
}

Breakdown measure_one_in_flight(const std::filesystem::path& dir) {
  // First, so that it outlives the connection it watches: the runtime's blocking pool may
  // hold the store until it is joined.
  StatementClock clock;
  RunningAgent running(dir);
  std::vector<Sample> samples;
  dovrel::test::run_sync(running.runtime,
                         submit_one_at_a_time(*running.agent.queue, clock, samples),
                         std::chrono::minutes(30));

  Breakdown b;
  for (int i = 0; i < kWarmUpJobs + kJobs; ++i) {
    const ArrivalSink::Arrival arrival =
        running.wait_for(i % kPrinters, static_cast<std::uint32_t>(i));
    if (i < kWarmUpJobs)
      continue;
    const Sample& s = samples[static_cast<std::size_t>(i)];
    b.total.push_back(ms(arrival.last_byte - s.start));
    b.to_insert.push_back(ms(s.job.insert_begun - s.start));
    b.insert.push_back(ms(s.job.inserted - s.job.insert_begun));
    b.read_back.push_back(ms(s.job.read_back - s.job.inserted));
    b.wake.push_back(ms(s.job.claim_begun - s.job.read_back));
    b.claim.push_back(ms(s.job.claimed - s.job.claim_begun));
    b.to_connect.push_back(ms(arrival.accepted - s.job.claimed));
    b.send.push_back(ms(arrival.last_byte - arrival.accepted));
    b.enqueue_returned.push_back(ms(s.returned - s.start));
  }
  return b;
}

// `submitters` threads share the jobs and the printers round-robin, each with one job in
// flight at a time; the latencies from enqueue to last byte.
std::vector<double> measure_concurrent(const std::filesystem::path& dir, int submitters) {
  RunningAgent running(dir);
  const int per_submitter = (kWarmUpJobs + kJobs) / submitters;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(submitters));
  std::vector<std::thread> threads;
  for (int s = 0; s < submitters; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < per_submitter; ++i) {
        const auto seq = static_cast<std::uint32_t>(s * per_submitter + i);
        const int printer = (s + i) % kPrinters;
        const auto start = Clock::now();
        dovrel::test::run_sync(running.runtime, enqueue_or_die(*running.agent.queue, printer, seq));
        const auto arrived = running.wait_for(printer, seq);
        if (i >= kWarmUpJobs / submitters)
          latencies[static_cast<std::size_t>(s)].push_back(ms(arrived.last_byte - start));
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  std::vector<double> all;
  for (const auto& list : latencies)
    all.insert(all.end(), list.begin(), list.end());
  return all;
}

// One submitter's share of the throughput run: enqueue after enqueue, on the runtime.
asio::awaitable<void> submit_back_to_back(dovrel::queue::QueueManager& manager, int submitter,
                                          int count) {
  for (int i = 0; i < count; ++i) {
    const auto seq = static_cast<std::uint32_t>(submitter * count + i);
    auto enqueueing = enqueue_or_die(manager, static_cast<int>(seq) % kPrinters, seq);
    co_await std::move(enqueueing);
  }
}

// Jobs per second with `submitters` tasks each enqueueing its share as fast as enqueue
// returns, from the first enqueue to the last byte of the last job.
double measure_throughput(const std::filesystem::path& dir, int submitters) {
  RunningAgent running(dir);
  for (int i = 0; i < kWarmUpJobs; ++i) {
    const auto seq = kFloorSeqBase * 2 + static_cast<std::uint32_t>(i);
    dovrel::test::run_sync(running.runtime,
                           enqueue_or_die(*running.agent.queue, i % kPrinters, seq));
    (void)running.wait_for(i % kPrinters, seq);
  }

  const int per_submitter = kJobs / submitters;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < submitters; ++s) {
    threads.emplace_back([&, s] {
      dovrel::test::run_sync(running.runtime,
                             submit_back_to_back(*running.agent.queue, s, per_submitter),
                             std::chrono::minutes(30));
    });
  }
  for (auto& thread : threads)
    thread.join();
  Clock::time_point last = start;
  for (int seq = 0; seq < per_submitter * submitters; ++seq)
    last = std::max(last,
                    running.wait_for(seq % kPrinters, static_cast<std::uint32_t>(seq)).last_byte);
  return per_submitter * submitters / std::chrono::duration<double>(last - start).count();
}

struct FloorTimes {
  std::vector<double> total;  // insert -> last byte at the sink
  std::vector<double> sql;    // insert, read-back, claim
  std::vector<double> tcp;    // connect, send, close -> last byte at the sink
};

// The floor of one job in flight: the statements before the last byte, then the TCP send;
// the job's tail (success, status read-back) runs after its time is taken.
FloorTimes measure_floor(const std::filesystem::path& dir) {
  Floor floor(dir / "floor.sqlite3");
  ArrivalSink sink;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(sink.port());
  FloorTimes times;
  for (int i = 0; i < kWarmUpJobs + kJobs; ++i) {
    const auto seq = kFloorSeqBase + static_cast<std::uint32_t>(i);
    const auto bytes = payload(seq);
    const auto start = Clock::now();
    const Floor::Claimed claimed = floor.before_send(bytes);
    const auto sending = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      die("bare connect failed");
    std::size_t sent = 0;
    while (sent < claimed.bytes.size()) {
      const ssize_t n =
          ::send(fd, claimed.bytes.data() + sent, claimed.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        die("bare send failed");
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const auto arrived = sink.wait_for(seq).last_byte;
    floor.after_send(claimed.id);
    if (i < kWarmUpJobs)
      continue;
    times.total.push_back(ms(arrived - start));
    times.sql.push_back(ms(sending - start));
    times.tcp.push_back(ms(arrived - sending));
  }
  return times;
}

// Jobs per second of every statement of a job, run back to back by one thread.
double measure_floor_rate(const std::filesystem::path& dir) {
  Floor floor(dir / "floor-rate.sqlite3");
  const auto bytes = payload(0);
  for (int i = 0; i < kWarmUpJobs; ++i)
    floor.cycle(bytes);
  const auto start = Clock::now();
  for (int i = 0; i < kJobs; ++i)
    floor.cycle(bytes);
  return kJobs / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Single figures for other benchmarks, which run them next to their own.
  if (argc == 3 && std::string_view(argv[1]) == "--idle-floor") {
    fmt::print("{}\n", idle_floor(std::atoi(argv[2])));
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--floor-rate") {
    const auto dir = make_temp_dir();
    fmt::print("{}\n", measure_floor_rate(dir));
    std::filesystem::remove_all(dir);
    return 0;
  }
  int idle_seconds = 60;
  if (argc > 1) {
    idle_seconds = std::atoi(argv[1]);
    if (idle_seconds <= 0)
      die("the argument is the idle period in whole seconds");
  }

  // Log as the agent does: to the day's file in a data directory, through the writer thread.
  const auto log_dir = make_temp_dir();
  dovrel::logging::init_logging(log_dir);

  const Idle idle = measure_idle(idle_seconds);

  const auto dir = make_temp_dir();
  // Agent and floor alternate, so that a change in the disk's mood meets both.
  const Breakdown one = measure_one_in_flight(dir / "one");
  const FloorTimes floor = measure_floor(dir);
  const double throughput = measure_throughput(dir / "throughput", kThroughputSubmitters);
  const double floor_rate = measure_floor_rate(dir);
  const Spread concurrent = spread(measure_concurrent(dir / "concurrent", kPrinters));
  std::filesystem::remove_all(dir);

  const Spread one_spread = spread(one.total);
  const Spread floor_spread = spread(floor.total);
  fmt::print(
      "\none job in flight, enqueue -> last byte at a TCP sink on 127.0.0.1: {} jobs of {} "
      "bytes across {} printers (round-robin)\n",
      kJobs, kReceiptSize, kPrinters);
  auto line = [](std::string_view name, const Spread& s) {
    fmt::print("  {:<44} p50 {:8.3f} ms   p99 {:8.3f} ms\n", name, s.p50, s.p99);
  };
  line("pipeline:", one_spread);
  line("floor (insert, read-back, claim; TCP send):", floor_spread);
  fmt::print("  where the time goes, median of each step (ms):\n");
  auto step = [](std::string_view name, const std::vector<double>& agent, double floor_ms) {
    if (floor_ms < 0) {
      fmt::print("    {:<52} {:8.3f}\n", name, median(agent));
    } else {
      fmt::print("    {:<52} {:8.3f}   floor {:8.3f}\n", name, median(agent), floor_ms);
    }
  };
  step("enqueue called -> insert statement starts", one.to_insert, -1);
  step("  -> insert committed", one.insert, -1);
  step("  -> insert read back", one.read_back, -1);
  step("  -> worker woken, claim begins", one.wake, -1);
  step("  -> claim committed", one.claim, -1);
  step("enqueue called -> claim committed (sum of the above)",
       {median(one.to_insert) + median(one.insert) + median(one.read_back) + median(one.wake) +
        median(one.claim)},
       median(floor.sql));
  step("claim committed -> connection accepted at the sink", one.to_connect, -1);
  step("  -> last byte at the sink", one.send, -1);
  step("claim committed -> last byte (sum of the above)",
       {median(one.to_connect) + median(one.send)}, median(floor.tcp));
  step("(enqueue called -> enqueue returned to its caller)", one.enqueue_returned, -1);

  fmt::print(
      "\nthroughput: {} jobs, {} submitters enqueueing as fast as enqueue returns, {} printers\n",
      kJobs, kThroughputSubmitters, kPrinters);
  fmt::print("  pipeline:                                    {:8.0f} jobs/s\n", throughput);
  fmt::print("  floor (every statement of a job, one thread): {:8.0f} jobs/s\n", floor_rate);

  fmt::print("\n{} submitters, one job each in flight, enqueue -> last byte\n", kPrinters);
  line("pipeline:", concurrent);

  fmt::print("\ngoals\n");
  auto goal = [](std::string_view name, double value, std::string_view op, double target) {
    const bool met = op == "<=" ? value <= target : value >= target;
    fmt::print("  {:<52} {:8.2f}   goal {} {:.2f}   {}\n", name, value, op, target,
               met ? "met" : "NOT MET");
  };
  goal("one in flight, p50 / floor p50", one_spread.p50 / floor_spread.p50, "<=", kLatencyGoal);
  goal(fmt::format("throughput, {} submitters / floor rate", kThroughputSubmitters),
       throughput / floor_rate, ">=", kThroughputGoal);
  goal(fmt::format("idle, {} printers, % of one core", kIdlePrinters), idle.agent_percent,
       "<=", kIdleGoalPercent);
  fmt::print("  {:<52} {:8.2f}   (the floor: {:.3f}% of one core)\n", "idle, agent / floor",
             idle.agent_percent / idle.floor_percent, idle.floor_percent);
  std::filesystem::remove_all(log_dir);
  return 0;
}
