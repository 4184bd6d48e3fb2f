#include "tunnel/control/acme_upkeep.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>

#include "acme/jws.h"
#include "acme/renewal_info.h"
#include "base/number.h"
#include "base/status.h"
#include "base/text.h"
#include "tunnel/control/acme_service.h"

namespace pellaquin {
namespace {

using std::chrono::seconds;

// How soon a process that found another one ordering looks again.
constexpr seconds kLockedPause{5};
// A certificate not due yet is looked for in storage at least this often,
// so that one renewed early by another process is taken.
constexpr seconds kLongestQuietPause{3600};
// How soon to ask again for renewal information the CA did not give.
constexpr seconds kUnansweredPause{6 * 3600};

std::int64_t now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double randomJitter() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

std::string namesText(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

struct UpkeepLoop : BackgroundLoops::Loop {
  UpkeepLoop(asio::io_context& context, std::shared_ptr<AcmeAccount> account,
             std::shared_ptr<OrderedCertificate> certificate)
      : Loop(context), account(std::move(account)), certificate(std::move(certificate)), retry(FirstRetryPause()) {}

  std::shared_ptr<AcmeAccount> account;
  std::shared_ptr<OrderedCertificate> certificate;
  seconds retry;               // the pause after the next failure
  std::int64_t due = 0;        // when the certificate in use is due for renewal
  std::int64_t scheduled = 0;  // its own due time, which renewal information only moves earlier
  std::string certId;          // its renewal name at the CA; empty when it has none
  std::int64_t nextAsk = 0;    // when to ask the CA for its renewal information

  const std::vector<std::string>& names() const { return certificate->Names(); }

  // Puts a new certificate in use, due on its own schedule until the CA's
  // renewal information, asked at once, says otherwise.
  void use(TlsCertificate chain) {
    X509* leaf = chain.Chain.front().get();
    const CertificateInfo info = DescribeCertificate(leaf, "");
    scheduled = due = RenewalTime(info.NotBefore, info.NotAfter, randomJitter());
    auto id = RenewalCertId(leaf);
    certId = id ? *id : std::string();
    nextAsk = 0;
    certificate->Use(std::move(chain));
  }

  // Takes a stored certificate that is newer than the one in use.
  void takeStored() {
    auto stored = account->Store.Load(names());
    if (!stored) return;
    const CertificateInfo info = DescribeCertificate(stored->Chain.front().get(), "");
    if (info.NotAfter <= now() || info.NotAfter <= certificate->Info().NotAfter) return;
    use(std::move(*stored));
    certificate->SetNextAttempt(due);
  }

  // Moves the due time into the CA's suggested window when that is earlier.
  // A CA whose directory cannot be read now is asked later, in silence: the
  // order, when due, reports it.
  void askRenewalInfo() {
    if (certId.empty() || now() < nextAsk) return;
    nextAsk = now() + kUnansweredPause.count();
    auto client = account->Client();
    if (!client || (*client)->LoadDirectory()) return;
    if (!(*client)->OffersRenewalInfo()) {
      nextAsk = std::numeric_limits<std::int64_t>::max();
      return;
    }
    auto answer = (*client)->RenewalInfo(certId);
    if (!answer) {
      WarnError(answer.error(), "Ignored the renewal information for %s from %s; renewing on the usual schedule.",
                {namesText(names()), account->Keys.Directory});
      due = scheduled;
    } else {
      const auto& [window, pause] = *answer;
      nextAsk = now() + pause.count();
      const auto spread = static_cast<double>(window.End - window.Start);
      due = std::min(scheduled, window.Start + static_cast<std::int64_t>(randomJitter() * spread));
    }
    // One due now is ordered in this round, which shows its own next attempt.
    if (due > now()) certificate->SetNextAttempt(due);
  }

  // Orders while holding the storage's lock; the pause until the next round.
  seconds order() {
    auto lock = account->Store.Lock(names());
    if (!lock) return failed(lock.error());
    if (!*lock) return kLockedPause;  // another process orders it; its result is taken next round
    takeStored();                     // it may have just finished
    if (due > now()) return untilDue();
    auto client = account->Client();
    if (!client) return failed(client.error());
    auto key = GenerateKey(account->Keys.KeyType);
    if (!key) return failed(key.error());
    // A CA may refuse to replace a certificate (one replaced already): the
    // retries after a failure do not say which one they replace.
    const bool firstTry = retry == FirstRetryPause();
    auto chain = (*client)->Order(names(), key->get(), account->Store.Board(), firstTry ? certId : std::string());
    if (!chain) return failed(chain.error());
    auto stored = account->Store.Save(names(), *chain, key->get());
    if (!stored) return failed(stored.error());
    use(std::move(*stored));
    certificate->NoteOrder(true);
    certificate->SetNextAttempt(due);
    retry = FirstRetryPause();
    Success("Certificate for %s issued by %s and in use.", {namesText(names()), account->Keys.Directory});
    return untilDue();
  }

  seconds failed(const Error& err) {
    const seconds pause = retry;
    retry = std::min(retry * 2, kLongestRetryPause);
    certificate->NoteOrder(false);
    certificate->SetNextAttempt(now() + pause.count());
    WarnError(err, "Failed to obtain a certificate for %s from %s; trying again in %d s.",
              {namesText(names()), account->Keys.Directory, pause.count()});
    return pause;
  }

  seconds untilDue() const {
    const std::int64_t next = std::min(due, nextAsk);
    return std::clamp(seconds(next - now()), seconds(1), kLongestQuietPause);
  }

  seconds round() {
    takeStored();
    askRenewalInfo();
    if (due > now()) return untilDue();
    return order();
  }

  static asio::awaitable<void> Run(std::shared_ptr<UpkeepLoop> loop) {
    for (;;) {
      const seconds pause = loop->round();
      if (!co_await loop->Pause(pause)) break;
    }
  }
};

}  // namespace

seconds FirstRetryPause() {
  const char* given = std::getenv("PELLAQUIN_ACME_RETRY_SECONDS");
  const std::int64_t value = given ? AtoiDef(given, 0) : 0;
  return value > 0 ? seconds(value) : seconds(60);
}

std::int64_t RenewalTime(std::int64_t notBefore, std::int64_t notAfter, double jitter) {
  const std::int64_t lifetime = std::max<std::int64_t>(notAfter - notBefore, 0);
  return notBefore + lifetime * 2 / 3 - static_cast<std::int64_t>(jitter * static_cast<double>(lifetime) / 20);
}

std::unique_ptr<BackgroundLoops> StartUpkeep(asio::io_context& context, std::shared_ptr<AcmeAccount> account,
                                             std::shared_ptr<OrderedCertificate> certificate) {
  auto upkeep = std::make_unique<BackgroundLoops>(context);
  auto loop = std::make_shared<UpkeepLoop>(context, std::move(account), std::move(certificate));
  upkeep->Spawn(loop, UpkeepLoop::Run(loop));
  return upkeep;
}

}  // namespace pellaquin
