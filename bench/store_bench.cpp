// Jobs per second through the job store's cycle of one job on a real WAL file (insert with
// its read-back, claim, success, the read-back of the status published), next to the same
// statements made with bare SQLite calls (the floor of sqlite_floor.hpp).
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/uuid.hpp"
#include "queue/store.hpp"
#include "sqlite_floor.hpp"

namespace {

constexpr int job_count = 3000;
constexpr std::size_t receipt_size = 600;  // a typical ESC/POS receipt

using Clock = std::chrono::steady_clock;
using dovrel::bench::die;
using dovrel::bench::Floor;
using dovrel::bench::make_temp_dir;

double run_store(const std::filesystem::path& dir, const std::vector<std::uint8_t>& bytes) {
  auto opened = dovrel::queue::open_store(dir);
  if (!opened)
    die(opened.error());
  auto& store = **opened;
  const auto start = Clock::now();
  for (int i = 0; i < job_count; ++i) {
    auto inserted = store.insert_or_existing("printer-1", "receipt", std::nullopt, bytes,
                                             std::string("receipt"));
    if (!inserted)
      die(inserted.error());
    auto claimed = store.claim_next("printer-1");
    if (!claimed || !*claimed)
      die(claimed ? "nothing to claim" : claimed.error());
    if (auto done = store.mark_success((*claimed)->id); !done)
      die(done.error());
    if (auto published = store.get_job((*claimed)->id); !published || !*published)
      die(published ? "the job is gone" : published.error());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_bare(const std::filesystem::path& dir, const std::vector<std::uint8_t>& bytes) {
  Floor floor(dir / "print_queue.sqlite3");
  const auto start = Clock::now();
  for (int i = 0; i < job_count; ++i) {
    floor.cycle(bytes);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::vector<std::uint8_t> bytes(receipt_size);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(i);
  }

  // Alternate the two and keep each one's best round: commits wait for fsync, and the
  // disk's mood drifts more between rounds than the code differs.
  constexpr int rounds = 3;
  double store_seconds = 0;
  double bare_seconds = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto store_dir = make_temp_dir();
    const auto bare_dir = make_temp_dir();
    const double store_round = run_store(store_dir, bytes);
    const double bare_round = run_bare(bare_dir, bytes);
    std::filesystem::remove_all(store_dir);
    std::filesystem::remove_all(bare_dir);
    if (round == 0 || store_round < store_seconds) {
      store_seconds = store_round;
    }
    if (round == 0 || bare_round < bare_seconds) {
      bare_seconds = bare_round;
    }
  }

  const double store_rate = job_count / store_seconds;
  const double bare_rate = job_count / bare_seconds;
  fmt::print(
      "jobs through insert -> claim -> success -> read-back: {} jobs of {} bytes on a WAL file, "
      "best of {}\n",
      job_count, receipt_size, rounds);
  fmt::print("  job store:         {:10.0f} jobs/s  ({:.3f} s)\n", store_rate, store_seconds);
  fmt::print("  bare SQLite floor: {:10.0f} jobs/s  ({:.3f} s)\n", bare_rate, bare_seconds);
  fmt::print("  store / floor:     {:10.2f}\n", store_rate / bare_rate);
  return 0;
}
