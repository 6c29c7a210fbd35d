#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/secret_store.hpp"

namespace dovrel::test {

// A credential store in memory that keeps the platform's length limit and can be told to
// fail. Its owner (a PairingManager) takes the store; the test keeps the Control.
class MemorySecretStore final : public pairing::SecretStore {
 public:
  // What the store holds and how its calls end; safe to use from any thread.
  class Control {
   public:
    std::optional<std::string> text() const;
    void set_text(std::optional<std::string> text);

    // While set, the call fails with this text and changes nothing.
    void fail_load(std::optional<std::string> error);
    void fail_save(std::optional<std::string> error);
    void fail_remove(std::optional<std::string> error);
    // While set, save throws std::runtime_error with this text instead of returning.
    void throw_on_save(std::optional<std::string> what);

    // While held, a save waits (as one that waits on the keyring's prompt does) until the
    // saves are let go.
    void hold_saves(bool held);
    // Whether a save is waiting on the hold, within `timeout`.
    bool wait_for_held_save(std::chrono::milliseconds timeout);

    // Every text passed to save, whether it was stored or not.
    std::vector<std::string> save_attempts() const;
    std::size_t load_count() const;

   private:
    friend class MemorySecretStore;
    mutable std::mutex mutex_;
    std::condition_variable hold_changed_;
    bool saves_held_ = false;
    std::size_t saves_waiting_ = 0;
    std::optional<std::string> text_;
    std::optional<std::string> load_error_;
    std::optional<std::string> save_error_;
    std::optional<std::string> remove_error_;
    std::optional<std::string> save_exception_;
    std::vector<std::string> save_attempts_;
    std::size_t load_count_ = 0;
  };

  explicit MemorySecretStore(std::shared_ptr<Control> control = std::make_shared<Control>());

  const std::shared_ptr<Control>& control() const { return control_; }

  Result<std::optional<std::string>> load() override;
  Status save(std::string_view text) override;
  Status remove() override;

 private:
  std::shared_ptr<Control> control_;
};

}  // namespace dovrel::test
