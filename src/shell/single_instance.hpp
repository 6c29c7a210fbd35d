#pragma once

// One running agent per user: the first start holds a lock file and listens on a Unix
// socket beside it; a later start hands its arguments and working directory to it over
// that socket and ends.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace dovrel::shell {

// What a later start hands over.
struct Launch {
  std::vector<std::string> args;
  std::string cwd;

  friend bool operator==(const Launch&, const Launch&) = default;
};

// This process's arguments (program name first) and working directory.
Launch this_process_launch();

// The running agent's side: holds the lock for as long as it exists, and with `listen`
// answers later starts. Every descriptor it owns is closed on exec, so that a program that
// replaces itself by exec leaves the lock free for its successor.
class PrimaryInstance {
 public:
  PrimaryInstance(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path socket_path);
  // Stops listening, removes the socket and releases the lock.
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Accepts hand-overs on a thread of its own and calls `on_launch` there for each, after
  // acknowledging it. A peer of another user is dropped unanswered. Call once.
  void listen(std::function<void(Launch)> on_launch);

  // For the end of the process: from the return on no hand-over is acknowledged, each is
  // dropped unanswered, so that a later start keeps trying until this process has gone and
  // the lock is free, and then becomes the running agent itself instead of handing over to
  // one that is ending. Any thread.
  void stop_answering();

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  void serve(const std::function<void(Launch)>& on_launch);

  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  std::filesystem::path socket_path_;
  // Held from the check to the acknowledgement, so that none goes out once stop_answering
  // has returned.
  std::mutex answer_mutex_;
  bool answering_ = true;
  std::thread thread_;
};

// This start handed its launch to the running agent, which acknowledged it.
struct HandedOver {
  // The running agent's process, as the system names the socket's owner; nothing when it is
  // not known here.
  std::optional<pid_t> agent_pid;
};

using InstanceClaim = std::variant<std::unique_ptr<PrimaryInstance>, HandedOver>;

// How long a later start keeps trying to reach an agent that holds the lock before it gives
// up: one that is still starting has no socket yet, and one that is ending answers no more
// and holds the lock until it has gone.
inline constexpr std::chrono::milliseconds kReachTimeout{5000};
// How long, from its first try, a later start waits for an agent that it has seen ending (it
// takes the hand-over and drops it unanswered) to be gone. The agent bounds its own end, but
// not the exit of its process that follows, which the system carries out: on a loaded machine
// that took seconds more, past kReachTimeout.
inline constexpr std::chrono::milliseconds kEndingAgentWait{30000};

struct SingleInstanceOptions {
  // Where the lock file and the socket live.
  std::filesystem::path dir;
  std::chrono::milliseconds reach_timeout = kReachTimeout;
  std::chrono::milliseconds ending_wait = kEndingAgentWait;  // no shorter than reach_timeout
};

// $XDG_RUNTIME_DIR when it holds an absolute path, else the system's temporary directory.
std::filesystem::path single_instance_dir();

// Becomes the running agent for `identifier`, or hands `launch` over to the one that is.
// Takes over a socket that a killed agent left behind, and waits for an agent that is ending
// to be gone. Fails when the lock or the socket cannot be set up, belongs to another user, or
// an agent holds the lock but does not answer in time.
Result<InstanceClaim> claim_single_instance(std::string_view identifier, const Launch& launch,
                                            const SingleInstanceOptions& options);

}  // namespace dovrel::shell
