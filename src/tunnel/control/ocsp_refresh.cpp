#include "tunnel/control/ocsp_refresh.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/status.h"
#include "tunnel/control/ocsp_fetch.h"

namespace pellaquin {
namespace {

using std::chrono::seconds;

// Responders are asked no more often than this, however short-lived their answers.
constexpr seconds kShortestPause{5};
// A failing responder is asked again after a pause that doubles up to this.
constexpr seconds kLongestBackOff{600};
// A response without a next update is good until replaced; ask this often.
constexpr seconds kUndatedRefresh{3600};

seconds refreshPause(OcspClock::time_point expires) {
  if (expires == OcspClock::time_point::max()) return kUndatedRefresh;
  const auto half = std::chrono::duration_cast<seconds>(expires - OcspClock::now()) / 2;
  return std::max(half, kShortestPause);
}

// One certificate's fetches.
struct FetchLoop : BackgroundLoops::Loop {
  FetchLoop(asio::io_context& context, std::shared_ptr<const TunnelSettings> held, OcspSubject& of, std::string asking)
      : Loop(context), settings(std::move(held)), subject(of), request(std::move(asking)) {}
  std::shared_ptr<const TunnelSettings> settings;  // keeps the subject alive
  OcspSubject& subject;
  const std::string request;

  // The pause until the response taken needs refreshing; none when no
  // response was taken.
  asio::awaitable<std::optional<seconds>> fetchOnce() {
    auto answer = co_await FetchOcsp(subject.Responder(), request);
    auto staple = answer ? subject.Check(*answer) : Result<OcspStaple>(Fail(answer.error()));
    if (!staple) {
      subject.Refuse(settings->Keys.Name, subject.Responder(), staple.error());
      co_return std::nullopt;
    }
    const seconds pause = refreshPause(staple->Expires);
    subject.Use(std::move(*staple));
    co_return pause;
  }

  static asio::awaitable<void> Run(std::shared_ptr<FetchLoop> loop) {
    seconds backOff = kShortestPause;
    for (;;) {
      const std::optional<seconds> refresh = co_await loop->fetchOnce();
      const seconds pause = refresh.value_or(backOff);
      backOff = refresh ? kShortestPause : std::min(backOff * 2, kLongestBackOff);
      if (!co_await loop->Pause(pause)) break;
    }
  }
};

}  // namespace

std::unique_ptr<BackgroundLoops> StartOcspRefresh(asio::io_context& context,
                                                  std::shared_ptr<const TunnelSettings> settings) {
  OcspStaples* staples = settings->Server ? settings->Server->Staples() : nullptr;
  if (!staples || !staples->Fetched()) return nullptr;
  auto refresh = std::make_unique<BackgroundLoops>(context);
  for (const auto& subject : staples->Subjects()) {
    if (subject->Responder().empty()) {
      Warn("Tunnel %s: certificate %s names no http:// OCSP responder; nothing is stapled for it.",
           {settings->Keys.Name, subject->File()});
      continue;
    }
    if (!subject->HasIssuer()) {
      Warn("Tunnel %s: the issuer of certificate %s is in neither its file nor the CA files; nothing is stapled for it.",
           {settings->Keys.Name, subject->File()});
      continue;
    }
    auto loop = std::make_shared<FetchLoop>(context, settings, *subject, subject->Request());
    refresh->Spawn(loop, FetchLoop::Run(loop));
  }
  return refresh;
}

}  // namespace pellaquin
