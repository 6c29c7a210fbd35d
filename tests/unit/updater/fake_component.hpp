#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updater/component.hpp"

namespace dovrel::updater::test {

// An update component that plays a script, records the steps it was asked for and can
// hold a run inside its check until the test lets it go.
class FakeComponent final : public UpdateComponent {
 public:
  struct Script {
    Status make;
    Result<std::optional<AvailableUpdate>> check = std::nullopt;
    // The chunks a download delivers: each chunk's length and the announced total.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    Status download;
    Status verify;
    Status install;
    Status restart;
    Status put_back;

    // A script that offers `version` and fails with `error` at the step named `step`
    // ("make", "check", "download", "verify", "install", "restart" or "put_back"), if any.
    static Script failing_at(std::string_view step, std::string error,
                             AvailableUpdate update = {"0.2.0"}) {
      Script script;
      script.check = std::optional<AvailableUpdate>(std::move(update));
      Status failed = fail(std::move(error));
      if (step == "make")
        script.make = failed;
      else if (step == "check")
        script.check = fail(failed.error());
      else if (step == "download")
        script.download = failed;
      else if (step == "verify")
        script.verify = failed;
      else if (step == "install")
        script.install = failed;
      else if (step == "restart")
        script.restart = failed;
      else if (step == "put_back")
        script.put_back = failed;
      return script;
    }
  };

  FakeComponent() = default;
  explicit FakeComponent(Script script) : script_(std::move(script)) {}

  Result<std::unique_ptr<Updater>> make_updater(UpdaterSettings settings) override {
    record("make");
    {
      std::lock_guard lock(mutex_);
      settings_ = std::move(settings);
    }
    if (!script_.make)
      return fail(script_.make.error());
    return std::make_unique<FakeUpdater>(*this);
  }

  Status restart() override {
    record("restart");
    if (during_restart_)
      during_restart_();
    return script_.restart;
  }

  // Runs `work` inside every restart, as long as an exec would take. Set it before a run.
  void during_restart(std::function<void()> work) { during_restart_ = std::move(work); }

  // From now on, checks find `update`.
  void offer(AvailableUpdate update) {
    std::lock_guard lock(mutex_);
    script_.check = std::optional<AvailableUpdate>(std::move(update));
  }

  // The next check waits in the component until `release_check`.
  void hold_check() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release_check() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until a check is being held.
  bool wait_check_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<UpdaterSettings> settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

 private:
  class FakeUpdater final : public Updater {
   public:
    explicit FakeUpdater(FakeComponent& owner) : owner_(owner) {}
    Result<std::optional<AvailableUpdate>> check() override {
      owner_.record("check");
      std::unique_lock lock(owner_.mutex_);
      if (owner_.holding_) {
        owner_.held_ = true;
        owner_.changed_.notify_all();
        owner_.changed_.wait(lock, [this] { return !owner_.holding_; });
      }
      return owner_.script_.check;
    }
    Status download(const ChunkCallback& on_chunk) override {
      owner_.record("download");
      for (const auto& [length, total] : owner_.script_.chunks)
        on_chunk(length, total);
      return owner_.script_.download;
    }
    Status verify() override {
      owner_.record("verify");
      return owner_.script_.verify;
    }
    Status install() override {
      owner_.record("install");
      return owner_.script_.install;
    }
    Status put_back_previous() override {
      owner_.record("put_back");
      return owner_.script_.put_back;
    }

   private:
    FakeComponent& owner_;
  };

  void record(std::string step) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(step));
  }

  Script script_{};  // `check` guarded by the mutex
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool held_ = false;
  std::vector<std::string> calls_;
  std::optional<UpdaterSettings> settings_;
  std::function<void()> during_restart_;
};

}  // namespace dovrel::updater::test
