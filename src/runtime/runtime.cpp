#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <exception>

#include "core/fatal.hpp"

namespace dovrel::runtime {

using boost::system::error_code;

// What a running task needs to be aborted. Owned by the task's completion handler (and
// briefly by a pending abort), so it goes with the task, before the runtime does.
struct TaskHandle::Control {
  Control(asio::any_io_executor s, std::shared_ptr<std::atomic<bool>> f)
      : strand(std::move(s)), finished(std::move(f)) {}
  ~Control() { finished->store(true, std::memory_order_release); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  asio::any_io_executor strand;
  // Emitted and connected only on `strand`.
  asio::cancellation_signal signal;
  std::shared_ptr<std::atomic<bool>> finished;
};

void TaskHandle::abort() const {
  auto control = control_.lock();
  if (!control) {
    return;
  }
  asio::post(control->strand, [control] {
    // Once the task is over its cancellation handler must not run any more.
    if (!control->finished->load(std::memory_order_acquire)) {
      control->signal.emit(asio::cancellation_type::terminal);
    }
  });
}

bool TaskHandle::finished() const {
  return !finished_ || finished_->load(std::memory_order_acquire);
}

namespace detail {
namespace {

// Whether the awaiter of the step running on this thread has been answered already.
thread_local const std::atomic<bool>* running_step_settled = nullptr;

// The meeting point of one blocking step and the coroutine awaiting it. Whichever comes
// first settles it: the step's end (or its being dropped unrun) or the task's
// cancellation; the other then finds it settled and does nothing.
template <class Handler>
class StepRendezvous : public std::enable_shared_from_this<StepRendezvous<Handler>> {
 public:
  explicit StepRendezvous(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  // Called on the awaiting coroutine's executor, inside the initiation.
  void watch_cancellation() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      // Weak: the slot lives in the coroutine, which the handler owns.
      slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          self->settle(asio::error::operation_aborted, std::nullopt, Resume::later);
        }
      });
    }
  }

  // Whether the awaiting coroutine may resume inside the settling call, when its executor
  // allows it: only where nothing of the caller runs after the call.
  enum class Resume { here, later };

  const std::atomic<bool>& settled() const { return settled_; }

  // Thread-safe.
  void settle(error_code ec, std::optional<std::string> error, Resume resume) {
    if (settled_.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    auto finishing = [self = this->shared_from_this(), ec, error = std::move(error)]() mutable {
      self->finish(ec, std::move(error));
    };
    if (resume == Resume::here) {
      // A task of the blocking pool goes on on the thread that ran its step.
      asio::dispatch(work_.get_executor(), std::move(finishing));
    } else {
      asio::post(work_.get_executor(), std::move(finishing));
    }
  }

 private:
  void finish(error_code ec, std::optional<std::string> error) {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.clear();
    }
    auto work = std::move(work_);
    std::move(handler_)(ec, std::move(error));
  }

  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  std::atomic<bool> settled_{false};
};

// The unit of work posted to the pool. Destroyed without having run (the pool stopped),
// it settles its rendezvous with `kStepCancelled`.
template <class Handler>
class StepJob {
 public:
  StepJob(std::shared_ptr<StepRendezvous<Handler>> rendezvous, BlockingStep step)
      : rendezvous_(std::move(rendezvous)), step_(std::move(step)) {}
  StepJob(StepJob&&) noexcept = default;
  StepJob& operator=(StepJob&&) = delete;
  ~StepJob() {
    if (rendezvous_) {
      rendezvous_->settle({}, std::string(kStepCancelled), Rendezvous::Resume::later);
    }
  }

  void operator()() {
    std::optional<std::string> error;
    running_step_settled = &rendezvous_->settled();
    try {
      step_();
    } catch (const std::exception& e) {
      error = fmt::format("blocking step threw: {}", e.what());
    } catch (...) {
      error = "blocking step threw an unknown exception";
    }
    running_step_settled = nullptr;
    // Release what the step captured here, before its awaiter resumes.
    step_ = nullptr;
    std::exchange(rendezvous_, nullptr)->settle({}, std::move(error), Rendezvous::Resume::here);
  }

 private:
  using Rendezvous = StepRendezvous<Handler>;
  std::shared_ptr<Rendezvous> rendezvous_;
  BlockingStep step_;
};

}  // namespace

asio::awaitable<std::optional<std::string>> run_step(asio::thread_pool::executor_type pool,
                                                     BlockingStep step) {
  // Named, not a temporary inside the co_await: see run_blocking about g++ 12.
  auto initiation = [pool](auto handler, BlockingStep job_step) {
    using Handler = decltype(handler);
    auto rendezvous = std::make_shared<StepRendezvous<Handler>>(std::move(handler));
    rendezvous->watch_cancellation();
    StepJob<Handler> job(std::move(rendezvous), std::move(job_step));
    if (pool.running_in_this_thread()) {
      // A task of the pool itself: the step runs next on this thread, which has nothing else
      // to do while the task waits, instead of waking another.
      asio::defer(pool, std::move(job));
    } else {
      asio::post(pool, std::move(job));
    }
  };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(error_code, std::optional<std::string>)>(
      std::move(initiation), asio::use_awaitable, std::move(step));
  co_return co_await std::move(waiting);
}

std::string panicked_text(std::string_view step_name, std::string_view description) {
  return fmt::format("{} task panicked: {}", step_name, description);
}

}  // namespace detail

bool step_still_awaited() {
  const std::atomic<bool>* settled = detail::running_step_settled;
  return settled == nullptr || !settled->load(std::memory_order_acquire);
}

namespace {
void report_task_end(const std::exception_ptr& e) {
  if (!e) {
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) {
      return;  // aborted
    }
    std::fprintf(stderr, "a runtime task ended with an error: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "a runtime task ended with an exception: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "a runtime task ended with an unknown exception\n");
  }
}
}  // namespace

std::size_t Runtime::default_executor_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
}

Runtime::Runtime(std::size_t executor_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(std::max<std::size_t>(executor_threads, 1))),
      keep_running_(asio::make_work_guard(io_)),
      pool_(std::max<std::size_t>(blocking_threads, 1)) {
  const std::size_t count = std::max<std::size_t>(executor_threads, 1);
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      try {
        io_.run();
      } catch (const std::exception& e) {
        fatal(fmt::format("an exception escaped a runtime handler: {}", e.what()));
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
}

asio::any_io_executor Runtime::executor() {
  return io_.get_executor();
}

asio::thread_pool::executor_type Runtime::blocking_executor() {
  return pool_.get_executor();
}

TaskHandle Runtime::spawn(asio::awaitable<void> task) {
  return spawn_on(asio::make_strand(io_), std::move(task));
}

TaskHandle Runtime::spawn_on_pool(asio::awaitable<void> task) {
  return spawn_on(asio::make_strand(pool_.get_executor()), std::move(task));
}

TaskHandle Runtime::spawn_on(asio::any_io_executor own_strand, asio::awaitable<void> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto control = std::make_shared<TaskHandle::Control>(std::move(own_strand), finished);
  std::weak_ptr<TaskHandle::Control> watch = control;
  auto& signal = control->signal;
  auto strand = control->strand;
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [control](std::exception_ptr e) {
                   control->finished->store(true, std::memory_order_release);
                   report_task_end(e);
                 }));
  return TaskHandle(std::move(watch), std::move(finished));
}

void Runtime::stop() {
  if (stopped_.exchange(true)) {
    return;
  }
  const auto self = std::this_thread::get_id();
  for (const auto& thread : threads_) {
    if (thread.get_id() == self) {
      fatal("Runtime::stop called from one of the runtime's own threads");
    }
  }
  keep_running_.reset();
  io_.stop();
  pool_.stop();
  for (auto& thread : threads_) {
    thread.join();
  }
  pool_.join();
}

}  // namespace dovrel::runtime
