#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace pellaquin {

// How the starts of a configuration's tunnels went, settled one by one from
// any thread: each tunnel either starts or fails. A failure is warned about
// as it happens, and the last tunnel to fail when none started ends the
// process (status 4). Once every tunnel has settled and the starter has
// launched them all, `onSettled` learns how many started.
class TunnelStarts {
 public:
  using SettledHandler = std::function<void(std::int64_t started, std::int64_t total)>;

  TunnelStarts(std::size_t tunnels, SettledHandler onSettled);

  void Started();
  void Failed(const std::string& name, const Error& err);
  // The starter has launched every tunnel; without this call `onSettled`
  // never runs, so it cannot run before the starter's own report.
  void Launched();

 private:
  void settle();

  const std::int64_t total_;
  const SettledHandler onSettled_;
  std::atomic<std::int64_t> unsettled_;  // tunnels still starting, plus the starter
  std::atomic<std::int64_t> started_{0};
  std::atomic<std::int64_t> failed_{0};
};

}  // namespace pellaquin
