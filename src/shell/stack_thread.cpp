/*
 * Runs a caller's function on a newly created pthread with a chosen stack size and joins it, so
 * the call blocks like a plain function call. The work reaches the thread through a ThreadJob on
 * the caller's stack, which outlives the thread because of the join; an exception from the work is
 * caught on that thread and comes back as text, not rethrown.
 */
#include "shell/stack_thread.hpp"

#include <pthread.h>

#include <exception>
#include <string>

#include "core/os_error.hpp"

namespace dovrel::shell {

namespace {

struct ThreadJob {
  const std::function<void()>* work;
  std::string name;
  std::string failure;
  bool failed = false;
};

void* run_job(void* raw) {
  auto* job = static_cast<ThreadJob*>(raw);
  ::pthread_setname_np(::pthread_self(), job->name.c_str());
  try {
    (*job->work)();
  } catch (const std::exception& e) {
    job->failed = true;
    job->failure = e.what();
  } catch (...) {
    job->failed = true;
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

std::expected<void, ThreadRunFailure> run_on_thread_with_stack(std::size_t stack_bytes,
                                                               std::string_view name,
                                                               const std::function<void()>& work) {
  // Linux keeps thread names of at most 15 bytes plus the terminator, and pthread_setname_np fails
  // on longer ones.
  ThreadJob job{&work, std::string(name.substr(0, 15)), {}, false};
  pthread_attr_t attributes;
  if (int rc = ::pthread_attr_init(&attributes); rc != 0)
    return std::unexpected(ThreadRunFailure{ThreadRunFailure::Kind::NotStarted, os_error_text(rc)});
  // A failed stack size skips creation but still reaches the attribute destroy below.
  int rc = ::pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (rc == 0)
    rc = ::pthread_create(&thread, &attributes, run_job, &job);
  ::pthread_attr_destroy(&attributes);
  if (rc != 0)
    return std::unexpected(ThreadRunFailure{ThreadRunFailure::Kind::NotStarted, os_error_text(rc)});
  ::pthread_join(thread, nullptr);
  // pthread_join orders the thread's writes to job before this read, so no lock guards it.
  if (job.failed)
    return std::unexpected(ThreadRunFailure{ThreadRunFailure::Kind::Failed, job.failure});
  return {};
}

}  // namespace dovrel::shell
