/*
 * Runs certificate upkeep on one thread driving its own io_context, and hands out certificates
 * shared by their list of names. Start prepares the storage before the thread exists; Certificate
 * finds or makes an entry, Keep starts its upkeep on that context, and Listening gathers what a
 * listener presents.
 */
#include "tunnel/control/acme_service.h"

#include "tunnel/control/acme_upkeep.h"

namespace pellaquin {

AcmeAccount::AcmeAccount(AcmeKeys keys, const std::atomic<bool>* stop)
    : Keys(std::move(keys)), Store(Keys), Stop(stop) {}

Result<AcmeClient*> AcmeAccount::Client() {
  if (client_) return client_.get();
  auto key = Store.AccountKey();
  // Nothing is stored on failure, so the next call tries the key again.
  if (!key) return Fail(key.error());
  signer_ = std::make_unique<JwsSigner>(std::move(*key));
  client_ = std::make_unique<AcmeClient>(Keys, *signer_, Stop);
  return client_.get();
}

Result<std::unique_ptr<AcmeService>> AcmeService::Start(AcmeKeys keys) {
  auto service = std::unique_ptr<AcmeService>(new AcmeService(nullptr));
  service->account_ = std::make_shared<AcmeAccount>(std::move(keys), &service->stop_);
  if (Error err = service->account_->Store.Prepare()) return Fail(err);
  service->thread_ = std::thread([context = &service->context_] { context->run(); });
  return service;
}

// The work guard keeps run() from returning while no upkeep is queued.
AcmeService::AcmeService(std::shared_ptr<AcmeAccount> account)
    : work_(asio::make_work_guard(context_)), account_(std::move(account)) {}

AcmeService::~AcmeService() {
  stop_ = true;
  work_.reset();
  context_.stop();
  // Not joinable when Start failed before making the thread.
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<ManagedCertificate> AcmeService::Certificate(const std::vector<std::string>& names) {
  std::erase_if(managed_, [](const auto& entry) { return entry.second.expired(); });
  // The list is the key as it stands: the same names in another order make a separate entry.
  if (auto held = managed_[names].lock()) return held;
  auto managed = std::make_shared<ManagedCertificate>();
  managed->Certificate = std::make_shared<OrderedCertificate>(names);
  // Only a weak reference is kept, so the certificate lives as long as its callers hold it.
  managed_[names] = managed;
  return managed;
}

void AcmeService::Keep(ManagedCertificate& certificate) {
  if (!certificate.Upkeep) certificate.Upkeep = StartUpkeep(context_, account_, certificate.Certificate);
}

AcmeListening AcmeService::Listening(const std::vector<std::shared_ptr<ManagedCertificate>>& certificates) const {
  AcmeListening listening;
  listening.ChallengeDir = account_->Store.ChallengeDir();
  for (const auto& managed : certificates) listening.Certificates.push_back(managed->Certificate);
  return listening;
}

}  // namespace pellaquin
