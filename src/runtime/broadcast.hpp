#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/fatal.hpp"
#include "runtime/wake_signal.hpp"

namespace dovrel::runtime {

enum class RecvKind {
  Value,   // `value` holds the next entry
  Lagged,  // `skipped` entries were overwritten before this receiver took them
  Empty,   // nothing new yet (try_receive only)
  Closed,  // every sender is gone and everything has been taken
};

template <class T>
struct Received {
  RecvKind kind = RecvKind::Empty;
  std::optional<T> value;
  std::uint64_t skipped = 0;
};

// A bounded many-to-many broadcast channel. Each receiver sees every value sent after it
// subscribed, in order. The channel keeps the last `capacity` values; a receiver that
// falls further behind loses the oldest ones, learns how many on its next receive
// (Lagged), and then goes on with the oldest value still kept. A send never blocks and
// fails only when no receiver exists (the value is dropped). The channel closes when
// its last sender goes; receivers then take what is left and get Closed.
//
// Senders are thread-safe. A receiver belongs to one task at a time. Every send (and the
// close) notifies each receiver's doorbell, a WakeSignal, so a task can poll several
// sources with try_receive and sleep on one shared doorbell until something arrives.
template <class T>
class Broadcast {
  struct Subscription {
    std::shared_ptr<WakeSignal> doorbell;
  };

  struct Shared {
    explicit Shared(std::size_t capacity) : ring(capacity) {}
    std::mutex mutex;
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // sequence number of the next value sent
    std::size_t senders = 1;
    std::vector<Subscription*> receivers;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        leave();
        shared_ = std::move(other.shared_);
        subscription_ = std::move(other.subscription_);
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { leave(); }

    // The next value, Lagged, Empty or Closed, without waiting.
    Received<T> try_receive() {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      const std::uint64_t capacity = shared_->ring.size();
      if (next_ < shared_->tail) {
        const std::uint64_t oldest = shared_->tail > capacity ? shared_->tail - capacity : 0;
        if (next_ < oldest) {
          Received<T> lagged{RecvKind::Lagged, std::nullopt, oldest - next_};
          next_ = oldest;
          return lagged;
        }
        Received<T> got{RecvKind::Value, shared_->ring[next_ % capacity], 0};
        ++next_;
        return got;
      }
      return Received<T>{shared_->senders == 0 ? RecvKind::Closed : RecvKind::Empty, std::nullopt,
                         0};
    }

    // Waits for the next value, Lagged or Closed (never Empty). Sleeps on the doorbell:
    // a doorbell shared with other sources may end the sleep early, which is harmless.
    // The receiver must stay in place while this is awaited.
    asio::awaitable<Received<T>> receive() {
      for (;;) {
        Received<T> got = try_receive();
        if (got.kind != RecvKind::Empty) {
          co_return got;
        }
        co_await subscription_->doorbell->wait();
      }
    }

    const std::shared_ptr<WakeSignal>& doorbell() const { return subscription_->doorbell; }

    // Rings `doorbell` instead of the receiver's own from now on; rings it once at once
    // if something is already waiting, so nothing is missed across the change.
    void set_doorbell(std::shared_ptr<WakeSignal> doorbell) {
      bool pending = false;
      {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        subscription_->doorbell = std::move(doorbell);
        pending = next_ < shared_->tail || shared_->senders == 0;
      }
      if (pending) {
        subscription_->doorbell->notify();
      }
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<Shared> shared)
        : shared_(std::move(shared)),
          subscription_(std::make_unique<Subscription>(std::make_shared<WakeSignal>())) {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      next_ = shared_->tail;
      shared_->receivers.push_back(subscription_.get());
    }

    void leave() {
      if (!shared_) {
        return;
      }
      std::lock_guard<std::mutex> lock(shared_->mutex);
      std::erase(shared_->receivers, subscription_.get());
    }

    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Subscription> subscription_;
    std::uint64_t next_ = 0;
  };

  class Sender {
   public:
    Sender(const Sender& other) : shared_(other.shared_) {
      if (shared_) {
        join();
      }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        Sender copy(other);
        *this = std::move(copy);
      }
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        leave();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { leave(); }

    // Keeps `value` for every current receiver and rings their doorbells. False (and
    // the value dropped) when no receiver exists.
    bool send(T value) const {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      if (shared_->receivers.empty()) {
        return false;
      }
      const std::uint64_t capacity = shared_->ring.size();
      shared_->ring[shared_->tail % capacity] = std::move(value);
      ++shared_->tail;
      for (Subscription* receiver : shared_->receivers) {
        receiver->doorbell->notify();
      }
      return true;
    }

    // A receiver of everything sent from now on.
    Receiver subscribe() const { return Receiver(shared_); }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    void join() {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      ++shared_->senders;
    }

    void leave() {
      if (!shared_) {
        return;
      }
      std::lock_guard<std::mutex> lock(shared_->mutex);
      if (--shared_->senders == 0) {
        for (Subscription* receiver : shared_->receivers) {
          receiver->doorbell->notify();
        }
      }
    }

    std::shared_ptr<Shared> shared_;
  };

  // A new channel keeping the last `capacity` values, and its first sender.
  static Sender create(std::size_t capacity) {
    if (capacity == 0) {
      fatal("a broadcast channel needs a capacity of at least 1");
    }
    return Sender(std::make_shared<Shared>(capacity));
  }
};

}  // namespace dovrel::runtime
