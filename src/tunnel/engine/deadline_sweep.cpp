/*
 * Ticks a doubly linked list of entries about once a second from a single timer. Watch links an
 * entry and arms the timer, and each tick rearms it while entries remain. The count advances only
 * on ticks, so it stands still while nothing is watched.
 */
#include "tunnel/engine/deadline_sweep.h"

#include <chrono>

namespace pellaquin {

DeadlineSweep::DeadlineSweep(asio::execution_context& context)
    : asio::execution_context::service(context), timer_(static_cast<asio::io_context&>(context)) {}

void DeadlineSweep::shutdown() {
  timer_.cancel();
  head_ = nullptr;
}

void DeadlineSweep::Watch(SweepEntry& entry) {
  if (entry.watched_) return;
  entry.watched_ = true;
  entry.prev_ = nullptr;
  // New entries go in front of the cursor, so one added during a tick is first called on the next.
  entry.next_ = head_;
  if (head_) head_->prev_ = &entry;
  head_ = &entry;
  arm();
}

void DeadlineSweep::Unwatch(SweepEntry& entry) {
  if (!entry.watched_) return;
  entry.watched_ = false;
  if (cursor_ == &entry) cursor_ = entry.next_;
  if (entry.prev_) entry.prev_->next_ = entry.next_;
  if (entry.next_) entry.next_->prev_ = entry.prev_;
  if (head_ == &entry) head_ = entry.next_;
  entry.prev_ = entry.next_ = nullptr;
}

void DeadlineSweep::arm() {
  if (armed_ || !head_) return;
  armed_ = true;
  timer_.expires_after(std::chrono::seconds(1));
  timer_.async_wait([this](const std::error_code& ec) {
    armed_ = false;
    if (!ec) tick();
  });
}

void DeadlineSweep::tick() {
  ++now_;
  // An entry may unwatch itself, or close a connection that unwatches
  // another entry, while it is ticked: the cursor follows such removals.
  for (cursor_ = head_; cursor_;) {
    SweepEntry* entry = cursor_;
    cursor_ = entry->next_;
    entry->OnTick(now_);
  }
  // Does nothing if a Watch during the loop has already armed the timer, or if the list is now
  // empty.
  arm();
}

}  // namespace pellaquin
