#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>

namespace pellaquin {

// Something with a deadline checked once a second by its context's sweep:
// a connection in its handshake, or one that may sit idle too long. The
// links make it cost a watched connection two pointers, no timer of its own.
class SweepEntry {
 public:
  SweepEntry() = default;
  SweepEntry(const SweepEntry&) = delete;
  SweepEntry& operator=(const SweepEntry&) = delete;

  // Called once per sweep with the sweep's tick count (seconds since the
  // context's sweep started); may Unwatch itself.
  virtual void OnTick(std::uint32_t now) = 0;

 protected:
  ~SweepEntry() = default;

 private:
  friend class DeadlineSweep;
  SweepEntry* prev_ = nullptr;
  SweepEntry* next_ = nullptr;
  bool watched_ = false;
};

// One sweep per io_context (an Asio service): a list of entries and one
// timer that runs only while the list is not empty. Entries are watched,
// ticked and unwatched on the context's own thread, so nothing is locked.
class DeadlineSweep : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit DeadlineSweep(asio::execution_context& context);

  // The sweep of the context a connection runs on.
  static DeadlineSweep& Of(asio::io_context& context) { return asio::use_service<DeadlineSweep>(context); }

  // Seconds counted by this sweep; deadlines are ticks of it.
  std::uint32_t Now() const { return now_; }

  void Watch(SweepEntry& entry);
  void Unwatch(SweepEntry& entry);

 private:
  void shutdown() override;
  void arm();
  void tick();

  asio::steady_timer timer_;
  SweepEntry* head_ = nullptr;
  SweepEntry* cursor_ = nullptr;  // the next entry of a tick in progress
  std::uint32_t now_ = 0;
  bool armed_ = false;
};

}  // namespace pellaquin
