#pragma once
// A latest-value channel: one slot with a version. The sender replaces the value (never blocking
// beyond a short lock); receivers wake when the version moved past the one they last read and always
// read the newest value, so bursts collapse into one wake-up. Dropping (or closing) the sender closes
// the channel: a receiver woken by the close still gets a value it has not yet seen, then learns
// that the channel has ended.
//
//   auto [tx, rx] = runtime::latest_value<Progress>({0, total});
//   std::jthread listener([rx = std::move(rx)]() mutable {
//     do emit(rx.borrow()); while (rx.changed());
//   });
//   tx.send({done, total});                 // from the upload
//
// The value present when a receiver is made counts as seen by it. Receivers are copyable; each copy
// is a listener of its own with its own seen version, and the sender can ask whether any exists.
//
// Thread-safety: sender and receivers may be used from different threads; one object (sender or
// receiver) is used by one thread at a time.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace qm::runtime {

namespace detail {

template <class T>
struct LatestSlot {
  explicit LatestSlot(T initial) : value(std::move(initial)) {}

  std::mutex mu;
  std::condition_variable_any cv;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class LatestReceiver {
 public:
  LatestReceiver(const LatestReceiver& other) : slot_(other.slot_), seen_(other.seen_) { attach(); }
  LatestReceiver& operator=(const LatestReceiver& other) {
    if (this != &other) {
      detach();
      slot_ = other.slot_;
      seen_ = other.seen_;
      attach();
    }
    return *this;
  }
  LatestReceiver(LatestReceiver&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)), seen_(other.seen_) {}
  LatestReceiver& operator=(LatestReceiver&& other) noexcept {
    if (this != &other) {
      detach();
      slot_ = std::exchange(other.slot_, nullptr);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~LatestReceiver() { detach(); }

  // A copy of the newest value; it counts as seen.
  T borrow() {
    std::lock_guard lock(slot_->mu);
    seen_ = slot_->version;
    return slot_->value;
  }

  // Waits until a value newer than the last one read exists (true), or the channel is closed with
  // nothing unseen, or `stop` is requested (false). Does not mark the value as seen: `borrow` does.
  bool changed(std::stop_token stop = {}) {
    std::unique_lock lock(slot_->mu);
    slot_->cv.wait(lock, stop, [&] { return slot_->version != seen_ || slot_->closed; });
    return slot_->version != seen_;
  }

  // `changed` followed by `borrow`: the next unseen value, or nothing once the channel has ended.
  std::optional<T> next(std::stop_token stop = {}) {
    if (!changed(stop)) return std::nullopt;
    return borrow();
  }

  bool closed() const {
    std::lock_guard lock(slot_->mu);
    return slot_->closed;
  }

 private:
  template <class U>
  friend class LatestSender;

  LatestReceiver(std::shared_ptr<detail::LatestSlot<T>> slot, std::uint64_t seen)
      : slot_(std::move(slot)), seen_(seen) {
    attach();
  }

  void attach() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mu);
    ++slot_->receivers;
  }
  void detach() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mu);
    --slot_->receivers;
  }

  std::shared_ptr<detail::LatestSlot<T>> slot_;
  std::uint64_t seen_ = 0;
};

template <class T>
class LatestSender {
 public:
  explicit LatestSender(T initial) : slot_(std::make_shared<detail::LatestSlot<T>>(std::move(initial))) {}
  LatestSender(LatestSender&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
  LatestSender& operator=(LatestSender&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::exchange(other.slot_, nullptr);
    }
    return *this;
  }
  LatestSender(const LatestSender&) = delete;
  LatestSender& operator=(const LatestSender&) = delete;
  ~LatestSender() { close(); }

  // Replaces the value and wakes the receivers. Ignored once closed.
  void send(T value) {
    {
      std::lock_guard lock(slot_->mu);
      if (slot_->closed) return;
      slot_->value = std::move(value);
      ++slot_->version;
    }
    slot_->cv.notify_all();
  }

  // Sends only while at least one receiver exists; answers whether it sent.
  bool send_if_listened(T value) {
    {
      std::lock_guard lock(slot_->mu);
      if (slot_->closed || slot_->receivers == 0) return false;
      slot_->value = std::move(value);
      ++slot_->version;
    }
    slot_->cv.notify_all();
    return true;
  }

  bool has_receivers() const {
    std::lock_guard lock(slot_->mu);
    return slot_->receivers > 0;
  }

  // A new receiver for which the current value counts as seen.
  LatestReceiver<T> subscribe() const {
    std::uint64_t version = 0;
    {
      std::lock_guard lock(slot_->mu);
      version = slot_->version;
    }
    return LatestReceiver<T>(slot_, version);
  }

  // Ends the channel; receivers drain what they have not seen, then end. Idempotent.
  void close() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      if (slot_->closed) return;
      slot_->closed = true;
    }
    slot_->cv.notify_all();
  }

 private:
  std::shared_ptr<detail::LatestSlot<T>> slot_;
};

// The channel, named by its owning end.
template <class T>
using LatestValue = LatestSender<T>;

// A channel holding `initial`, with one receiver.
template <class T>
std::pair<LatestSender<T>, LatestReceiver<T>> latest_value(T initial) {
  LatestSender<T> tx(std::move(initial));
  LatestReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace qm::runtime
