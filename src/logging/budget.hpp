#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "logging/writer.hpp"

namespace dovrel::logging {

// The rules of a budget that lines from many sources share, so that together they cannot
// grow the log faster than a fixed rate, however many sources there are:
// - a bucket of line bytes, refilled at `bytes_per_second` up to `burst_bytes`; a line is
//   written only when the bucket holds its bytes, which it takes, so that over any span the
//   lines written are at most the rate over that span and one burst, whatever their mix;
// - the first `first_lines_per_message` lines of each message in each window may take the
//   bucket's last `first_lines_reserve_bytes`, which the other lines leave to them, so that
//   every kind of line still shows in a flood of another as far as the rate allows;
// - past `day_share_bytes` of lines in one UTC day, lines are only counted until the next
//   day, so that they alone can never fill the day's file;
// - the lines left out are counted per message, to be told in one summary per window, and so
//   are the counts that lines left out were to tell.
// A message's window opens with its first line after its previous one ran out. Not
// synchronised: LogBudget guards it.
class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    double bytes_per_second = 20'000;
    double burst_bytes = 40'000;
    std::uint32_t first_lines_per_message = 3;
    double first_lines_reserve_bytes = 10'000;
    Clock::duration window = std::chrono::seconds(1);
    std::uint64_t day_share_bytes = kLogDayFileLimit / 4;
  };

  struct Admission {
    bool write = false;
    // The first line left out since the last summary: a summary is now owed, due at
    // summary_due().
    bool summary_owed = false;
    // This line used up the day's share (told once a day).
    bool day_share_used_up = false;
  };

  struct Summary {
    std::uint64_t left_out = 0;
    // Each message with lines left out, in the order the messages first came.
    std::vector<std::pair<std::string, std::uint64_t>> by_message;
    // Each message whose lines left out were to tell counts, with the sum of those counts.
    std::vector<std::pair<std::string, std::uint64_t>> counts;
  };

  explicit LineBudget(Limits limits);

  // One line of `bytes` with `message`, emitted at `now` on the UTC day `day`; `count` is
  // what the line tells, if it tells how many events were not logged one by one, so that a
  // count left out still reaches the summary.
  Admission admit(std::string_view message, std::size_t bytes, Clock::time_point now,
                  std::chrono::sys_days day, std::uint64_t count = 0);

  // Counts `bytes` that were written on `day` before this budget began (by an earlier start
  // of the agent) against that day's share.
  void count_earlier_bytes(std::chrono::sys_days day, std::uint64_t bytes);

  // The lines left out since the last summary, once a window has passed since the first of
  // them; nothing before then or when none was left out. Starts the count afresh.
  std::optional<Summary> take_summary(Clock::time_point now);
  Clock::time_point summary_due() const { return owed_since_ + limits_.window; }

  const Limits& limits() const { return limits_; }

 private:
  struct Message {
    std::string text;
    bool window_open = false;
    Clock::time_point window_start;
    std::uint32_t in_window = 0;
    std::uint64_t left_out = 0;
    std::uint64_t counts_left_out = 0;
  };

  Message& message_of(std::string_view text);
  void refill(Clock::time_point now);
  // Moves on to `day` when it is later than the current one.
  void follow_day(std::chrono::sys_days day);
  Admission leave_out(Message& message, std::uint64_t count, Clock::time_point now,
                      Admission admission);

  const Limits limits_;
  double tokens_;
  std::optional<Clock::time_point> refilled_at_;
  std::chrono::sys_days day_{};
  std::uint64_t day_bytes_ = 0;
  bool day_share_used_up_ = false;
  std::vector<Message> messages_;  // few: one per message text of the call sites
  std::uint64_t left_out_ = 0;     // since the last summary
  Clock::time_point owed_since_;
};

// A LineBudget that lines are emitted under (see `emit`), shared by any number of threads,
// and the thread that writes its summaries: at most one per window, under `target`, as the
// WARN "`summary_message` suppressed=N messages={"message":count,...}" (followed by
// counts={"message":sum,...} when lines that tell counts were left out), written even when no
// further line comes, so that the count of a flood that has stopped is told soon after. That
// thread sleeps until a line is left out: a budget nobody exceeds wakes nothing.
class LogBudget {
 public:
  struct Texts {
    std::string target;
    std::string summary_message;
    // The WARN, with the field share_bytes, when the day's share is used up.
    std::string day_share_message;
  };

  LogBudget(LineBudget::Limits limits, Texts texts);
  // Stops the summary thread; what it had not told yet is lost.
  ~LogBudget();
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  // See LineBudget::count_earlier_bytes.
  void count_earlier_bytes(std::chrono::sys_days day, std::uint64_t bytes);

  // Whether a line of `bytes` with `message`, emitted at `time`, is written (`count`: see
  // LineBudget::admit).
  bool admit(std::string_view message, std::size_t bytes,
             std::chrono::system_clock::time_point time, std::uint64_t count = 0);

 private:
  void write_summaries();

  const Texts texts_;
  std::mutex mutex_;
  std::condition_variable owed_;
  LineBudget rules_;
  bool summary_owed_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace dovrel::logging
