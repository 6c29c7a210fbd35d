/*
 * Stands in for the credential store with state kept in a shared Control, which the test holds as
 * well, so the test can set the stored text and make load, save or remove fail. Every Control
 * field is read and written under the one mutex. Saves can be held: a held save blocks inside save
 * until the test releases it. Each save is recorded, then may throw, fail, or be refused by
 * pairing::check_secret_length before it replaces the text.
 */
#include "support/memory_secret_store.hpp"

#include <stdexcept>

namespace dovrel::test {

std::optional<std::string> MemorySecretStore::Control::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void MemorySecretStore::Control::set_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

void MemorySecretStore::Control::fail_load(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  load_error_ = std::move(error);
}

void MemorySecretStore::Control::fail_save(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  save_error_ = std::move(error);
}

void MemorySecretStore::Control::fail_remove(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  remove_error_ = std::move(error);
}

void MemorySecretStore::Control::throw_on_save(std::optional<std::string> what) {
  std::lock_guard lock(mutex_);
  save_exception_ = std::move(what);
}

std::vector<std::string> MemorySecretStore::Control::save_attempts() const {
  std::lock_guard lock(mutex_);
  return save_attempts_;
}

std::size_t MemorySecretStore::Control::load_count() const {
  std::lock_guard lock(mutex_);
  return load_count_;
}

MemorySecretStore::MemorySecretStore(std::shared_ptr<Control> control)
    : control_(std::move(control)) {}

Result<std::optional<std::string>> MemorySecretStore::load() {
  std::lock_guard lock(control_->mutex_);
  // A load is counted even when it fails.
  ++control_->load_count_;
  if (control_->load_error_)
    return fail(*control_->load_error_);
  return control_->text_;
}

void MemorySecretStore::Control::hold_saves(bool held) {
  {
    std::lock_guard lock(mutex_);
    saves_held_ = held;
  }
  // Wakes held saves so they can check whether they are released.
  hold_changed_.notify_all();
}

bool MemorySecretStore::Control::wait_for_held_save(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // True once some save is blocked by the hold; false if none arrives within the time-out.
  return hold_changed_.wait_for(lock, timeout, [this] { return saves_waiting_ > 0; });
}

Status MemorySecretStore::save(std::string_view text) {
  std::unique_lock lock(control_->mutex_);
  if (control_->saves_held_) {
    ++control_->saves_waiting_;
    // Lets wait_for_held_save see this save; waiting then releases the mutex so hold_saves(false)
    // can run.
    control_->hold_changed_.notify_all();
    control_->hold_changed_.wait(lock, [this] { return !control_->saves_held_; });
    --control_->saves_waiting_;
  }
  // Recorded first, so a save that throws or fails still appears in save_attempts.
  control_->save_attempts_.emplace_back(text);
  if (control_->save_exception_)
    throw std::runtime_error(*control_->save_exception_);
  if (control_->save_error_)
    return fail(*control_->save_error_);
  // A text that fails the length check leaves the stored text unchanged.
  if (auto fits = pairing::check_secret_length(text); !fits)
    return fits;
  control_->text_ = std::string(text);
  return {};
}

Status MemorySecretStore::remove() {
  std::lock_guard lock(control_->mutex_);
  if (control_->remove_error_)
    return fail(*control_->remove_error_);
  // Removing from an empty store also succeeds.
  control_->text_.reset();
  return {};
}

}  // namespace dovrel::test
