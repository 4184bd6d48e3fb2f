#include "tunnel/connection/backend_pool.h"

#include <algorithm>

#include "base/status.h"

namespace pellaquin {
namespace {

using Clock = BackendState::Clock;

std::vector<std::shared_ptr<BackendState>> statesFor(const std::vector<BackendKeys>& backends,
                                                      const BackendPool* replacing) {
  std::vector<std::shared_ptr<BackendState>> states;
  for (const BackendKeys& backend : backends) {
    const std::string& text = backend.Address.Text;
    std::shared_ptr<BackendState> kept;
    if (replacing) {
      const auto& old = replacing->States();
      const auto found = std::ranges::find_if(old, [&](const auto& state) { return state->Text == text; });
      if (found != old.end()) kept = *found;
    }
    states.push_back(kept ? std::move(kept) : std::make_shared<BackendState>(text));
  }
  return states;
}

void count(std::array<std::atomic<std::uint64_t>, kDialResultCount>& counts, const DialFailure* failure) {
  const DialResult result = failure ? DialResultOf(failure->Reason) : DialResult::Success;
  counts[static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

BackendPool::BackendPool(const TunnelKeys& keys, const BackendPool* replacing)
    : tunnel_(keys.Name),
      backends_(keys.Connect.Backends),
      balance_(keys.Connect.Balancing),
      health_(keys.Connect.Health),
      states_(statesFor(backends_, replacing)),
      current_(backends_.size(), 0) {}

// Up; or, without health checks, down long enough for a client to try it again.
bool BackendPool::available(std::size_t index, Clock::time_point now) const {
  BackendState& state = *states_[index];
  if (state.Up.load(std::memory_order_relaxed)) return true;
  if (health_) return false;
  std::lock_guard lock(state.Mutex);
  return now >= state.RetryAt;
}

std::optional<std::size_t> BackendPool::Pick(std::vector<bool>& tried) {
  const Clock::time_point now = Clock::now();
  std::vector<bool> candidates(backends_.size());
  bool anyUp = false;
  for (std::size_t i = 0; i < backends_.size(); ++i) {
    candidates[i] = available(i, now);
    anyUp = anyUp || candidates[i];
  }
  // Better a slow failure than a certain one: with none up, all are tried.
  for (std::size_t i = 0; i < backends_.size(); ++i) candidates[i] = !tried[i] && (candidates[i] || !anyUp);
  if (std::ranges::none_of(candidates, [](bool candidate) { return candidate; })) return std::nullopt;

  std::size_t chosen = 0;
  switch (balance_) {
    case Balance::RoundRobin: chosen = roundRobin(candidates); break;
    case Balance::LeastConnections: chosen = leastConnections(candidates); break;
    case Balance::First: chosen = std::ranges::find(candidates, true) - candidates.begin(); break;
  }
  tried[chosen] = true;
  BackendState& state = *states_[chosen];
  if (!health_ && !state.Up.load(std::memory_order_relaxed)) {
    // This client tries it again; the next one waits its turn.
    std::lock_guard lock(state.Mutex);
    state.RetryAt = now + kPassiveRetry;
  }
  return chosen;
}

// Smooth weighted round-robin: each candidate gains its weight, the one
// ahead is chosen and falls back by the sum, so that a backend of weight 2
// gets every other client of three rather than two in a row.
std::size_t BackendPool::roundRobin(const std::vector<bool>& candidates) {
  std::lock_guard lock(mutex_);
  std::int64_t total = 0;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < backends_.size(); ++i) {
    if (!candidates[i]) continue;
    current_[i] += backends_[i].Weight;
    total += backends_[i].Weight;
    if (!best || current_[i] > current_[*best]) best = i;
  }
  current_[*best] -= total;
  return *best;
}

// The fewest open connections for its weight; among equals, the one after
// the last chosen.
std::size_t BackendPool::leastConnections(const std::vector<bool>& candidates) {
  std::lock_guard lock(mutex_);
  const std::size_t size = backends_.size();
  std::optional<std::size_t> best;
  std::int64_t bestOpen = 0;
  for (std::size_t k = 0; k < size; ++k) {
    const std::size_t i = (next_ + k) % size;
    if (!candidates[i]) continue;
    const std::int64_t open = states_[i]->Open.load(std::memory_order_relaxed);
    // open / weight < bestOpen / best's weight, without division.
    if (!best || open * backends_[*best].Weight < bestOpen * backends_[i].Weight) {
      best = i;
      bestOpen = open;
    }
  }
  next_ = (*best + 1) % size;
  return *best;
}

void BackendPool::Dialed(std::size_t index, const DialFailure* failure) { note(index, failure, false); }

void BackendPool::Checked(std::size_t index, const DialFailure* failure) { note(index, failure, true); }

void BackendPool::note(std::size_t index, const DialFailure* failure, bool byCheck) {
  BackendState& state = *states_[index];
  count(byCheck ? state.Checks : state.Dials, failure);
  if (failure) {
    failed(index, failure->Err);
  } else {
    succeeded(index, byCheck);
  }
}

void BackendPool::failed(std::size_t index, const Error& err) {
  BackendState& state = *states_[index];
  std::lock_guard lock(state.Mutex);
  state.SuccessesInRow = 0;
  ++state.FailuresInRow;
  if (!health_) state.RetryAt = Clock::now() + kPassiveRetry;
  const std::int64_t fall = health_ ? health_->Fall : kPassiveFall;
  if (!state.Up.load(std::memory_order_relaxed) || state.FailuresInRow < fall) return;
  state.Up.store(false, std::memory_order_relaxed);
  WarnError(err, "Backend %s of tunnel %s is down.", {state.Text, tunnel_});
}

// A client's dial that works ends a streak of failures; only checks bring a
// checked backend up.
void BackendPool::succeeded(std::size_t index, bool byCheck) {
  BackendState& state = *states_[index];
  std::lock_guard lock(state.Mutex);
  state.FailuresInRow = 0;
  if (byCheck) ++state.SuccessesInRow;
  if (state.Up.load(std::memory_order_relaxed)) return;
  if (health_ && (!byCheck || state.SuccessesInRow < health_->Rise)) return;
  state.Up.store(true, std::memory_order_relaxed);
  Success("Backend %s of tunnel %s is up.", {state.Text, tunnel_});
}

}  // namespace pellaquin
