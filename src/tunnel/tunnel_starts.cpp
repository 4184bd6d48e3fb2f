/*
 * Counts starts and failures with atomics, so that no lock is needed. Whichever call brings
 * unsettled_ from 1 to 0 runs the handler, if there is one: with 3 tunnels, that is the fourth
 * call to settle.
 */
#include "tunnel/tunnel_starts.h"

#include "base/status.h"

namespace pellaquin {

TunnelStarts::TunnelStarts(std::size_t tunnels, SettledHandler onSettled)
    : total_(static_cast<std::int64_t>(tunnels)), onSettled_(std::move(onSettled)), unsettled_(total_ + 1) {}

void TunnelStarts::Started() {
  started_.fetch_add(1);
  settle();
}

void TunnelStarts::Failed(const std::string& name, const Error& err) {
  WarnError(err, "Failed to start tunnel: %s.", {name});
  if (failed_.fetch_add(1) + 1 == total_) OutputError(true, kExitSystem, monoOutput, "No tunnels were activated.");
  settle();
}

void TunnelStarts::Launched() { settle(); }

void TunnelStarts::settle() {
  if (unsettled_.fetch_sub(1) == 1 && onSettled_) onSettled_(started_.load(), total_);
}

}  // namespace pellaquin
