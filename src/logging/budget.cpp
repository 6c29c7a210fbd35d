/*
 * Enforces the log budget in two layers. LineBudget holds the rules and counters, and every
 * LogBudget call reaches it while holding LogBudget's mutex. An admit call first refills the byte
 * bucket, moves to a later day if there is one, and opens or continues the message's window. It
 * then checks the day's share, then the bucket with its reserve for first lines. A refused line
 * goes through leave_out, which counts it and, for the first refusal since the last summary, marks
 * a summary as owed. The summary thread sleeps on the condition variable until then, waits for
 * summary_due, takes the counts and writes the WARN with the mutex released.
 */
#include "logging/budget.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "logging/log.hpp"

namespace dovrel::logging {

// The bucket starts full, so a burst of lines can be written right after start.
LineBudget::LineBudget(Limits limits) : limits_(limits), tokens_(limits.burst_bytes) {}

// Linear search by text; entries are never removed, so a message's window and counters last as
// long as the budget.
LineBudget::Message& LineBudget::message_of(std::string_view text) {
  const auto found =
      std::ranges::find_if(messages_, [&](const Message& message) { return message.text == text; });
  if (found != messages_.end())
    return *found;
  Message& added = messages_.emplace_back();
  added.text = text;
  return added;
}

// Adds the seconds since the last refill times the rate, capped at burst_bytes; 0.5 s at 20000
// bytes per second adds 10000 bytes. The first call only records the time.
void LineBudget::refill(Clock::time_point now) {
  if (refilled_at_ && now > *refilled_at_) {
    const double seconds = std::chrono::duration<double>(now - *refilled_at_).count();
    tokens_ = std::min(limits_.burst_bytes, tokens_ + seconds * limits_.bytes_per_second);
  }
  // A time not later than the stamp leaves it as it is, so the stamp never moves backward.
  if (!refilled_at_ || now > *refilled_at_)
    refilled_at_ = now;
}

void LineBudget::follow_day(std::chrono::sys_days day) {
  // A line stamped just before midnight may come after one of the new day: it goes to the
  // new day's file, and counts against that day's share.
  if (day <= day_)
    return;
  // A new day starts with no bytes counted and its share open again.
  day_ = day;
  day_bytes_ = 0;
  day_share_used_up_ = false;
}

// follow_day runs first, so bytes for a later day start that day; bytes for a day earlier than the
// current one are dropped.
void LineBudget::count_earlier_bytes(std::chrono::sys_days day, std::uint64_t bytes) {
  follow_day(day);
  if (day == day_)
    day_bytes_ += bytes;
}

// owed_since_ is set only by the first refusal since the last take_summary, so the summary falls
// due one window after the flood began, not after it ends.
LineBudget::Admission LineBudget::leave_out(Message& message, std::uint64_t count,
                                            Clock::time_point now, Admission admission) {
  if (left_out_ == 0) {
    admission.summary_owed = true;
    owed_since_ = now;
  }
  ++left_out_;
  ++message.left_out;
  message.counts_left_out += count;
  return admission;
}

LineBudget::Admission LineBudget::admit(std::string_view text, std::size_t bytes,
                                        Clock::time_point now, std::chrono::sys_days day,
                                        std::uint64_t count) {
  refill(now);
  follow_day(day);
  Message& message = message_of(text);
  // With a 1 s window, a line at t=0 opens the window, one at t=0.9 is its second, and one at
  // t=1.0 opens a fresh window with in_window back at 0.
  if (!message.window_open || now - message.window_start >= limits_.window) {
    message.window_open = true;
    message.window_start = now;
    message.in_window = 0;
  }
  ++message.in_window;

  Admission admission;
  // Once the share is used up, each line until a later day is refused without touching the bucket
  // or the day's bytes.
  if (day_share_used_up_)
    return leave_out(message, count, now, admission);
  // Only the line that first crosses the share sets day_share_used_up in its Admission, so the
  // WARN is told once a day.
  if (day_bytes_ + bytes > limits_.day_share_bytes) {
    day_share_used_up_ = true;
    admission.day_share_used_up = true;
    return leave_out(message, count, now, admission);
  }
  const auto size = static_cast<double>(bytes);
  const bool first = message.in_window <= limits_.first_lines_per_message;
  // A message's first lines in its window may drain the bucket to zero; later lines must leave the
  // reserve. With the defaults and 12000 tokens, a 3000-byte fourth line would leave 9000, which
  // is below 10000, so it is refused. A second line of the same size is written.
  const double left_to_others = first ? 0 : limits_.first_lines_reserve_bytes;
  if (tokens_ - size < left_to_others)
    return leave_out(message, count, now, admission);
  // Only a written line spends tokens and adds to the day's bytes.
  tokens_ -= size;
  day_bytes_ += bytes;
  admission.write = true;
  return admission;
}

std::optional<LineBudget::Summary> LineBudget::take_summary(Clock::time_point now) {
  if (left_out_ == 0 || now < summary_due())
    return std::nullopt;
  Summary summary;
  // Counters are zeroed as they move into the summary; the messages and their windows stay.
  summary.left_out = std::exchange(left_out_, 0);
  for (Message& message : messages_) {
    if (message.left_out > 0)
      summary.by_message.emplace_back(message.text, std::exchange(message.left_out, 0));
    if (message.counts_left_out > 0)
      summary.counts.emplace_back(message.text, std::exchange(message.counts_left_out, 0));
  }
  return summary;
}

// thread_ is declared last, so the thread starts only after the mutex, condition variable and
// rules it uses exist.
LogBudget::LogBudget(LineBudget::Limits limits, Texts texts)
    : texts_(std::move(texts)), rules_(limits), thread_([this] { write_summaries(); }) {}

LogBudget::~LogBudget() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the mutex, so the thread cannot check the flag and then miss the
    // notify before it sleeps.
    stopping_ = true;
  }
  owed_.notify_one();
  thread_.join();
}

void LogBudget::count_earlier_bytes(std::chrono::sys_days day, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  rules_.count_earlier_bytes(day, bytes);
}

bool LogBudget::admit(std::string_view message, std::size_t bytes,
                      std::chrono::system_clock::time_point time, std::uint64_t count) {
  LineBudget::Admission admission;
  {
    std::lock_guard lock(mutex_);
    // The bucket and the windows run on the steady clock, while the day comes from the line's own
    // time, floored to the UTC day.
    admission = rules_.admit(message, bytes, LineBudget::Clock::now(),
                             std::chrono::floor<std::chrono::days>(time), count);
    if (admission.summary_owed)
      summary_owed_ = true;
  }
  if (admission.summary_owed)
    owed_.notify_one();
  // The WARN goes out after the lock is released and without a budget, so it never passes through
  // this one.
  if (admission.day_share_used_up) {
    warn(texts_.target, texts_.day_share_message,
         {number("share_bytes", rules_.limits().day_share_bytes)});
  }
  return admission.write;
}

namespace {

// Renders the pairs as {"a":2,"b":1}, with each message passed through debug_quote and each count
// in decimal; an empty list gives {}.
std::string render_counts(const std::vector<std::pair<std::string, std::uint64_t>>& counts) {
  std::string rendered = "{";
  for (const auto& [message, count] : counts) {
    if (rendered.size() > 1)
      rendered.push_back(',');
    rendered.append(debug_quote(message));
    rendered.push_back(':');
    rendered.append(std::to_string(count));
  }
  rendered.push_back('}');
  return rendered;
}

}  // namespace

void LogBudget::write_summaries() {
  std::unique_lock lock(mutex_);
  for (;;) {
    owed_.wait(lock, [this] { return stopping_ || summary_owed_; });
    if (stopping_)
      return;
    // Waits until the summary is due, waking early only to stop; later refusals do not move the
    // due time.
    owed_.wait_until(lock, rules_.summary_due(), [this] { return stopping_; });
    if (stopping_)
      return;
    std::optional<LineBudget::Summary> summary = rules_.take_summary(LineBudget::Clock::now());
    if (!summary)
      continue;  // woken early
    // A refusal made while the lock is released sets the flag again, so the next round tells it.
    summary_owed_ = false;
    lock.unlock();
    const Field suppressed = number("suppressed", summary->left_out);
    const Field messages = display("messages", render_counts(summary->by_message));
    if (summary->counts.empty()) {
      warn(texts_.target, texts_.summary_message, {suppressed, messages});
    } else {
      warn(texts_.target, texts_.summary_message,
           {suppressed, messages, display("counts", render_counts(summary->counts))});
    }
    lock.lock();
  }
}

}  // namespace dovrel::logging
