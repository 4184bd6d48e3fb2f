#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "acme/acme_client.h"
#include "acme/certificate_store.h"
#include "config/acme_settings.h"
#include "tls/ordered_certificates.h"
#include "tunnel/control/background_loops.h"

namespace pellaquin {

// What the upkeep of every ordered certificate shares: the settings, the
// storage, the account and its client. Used on the ACME thread alone.
struct AcmeAccount {
  AcmeAccount(AcmeKeys keys, const std::atomic<bool>* stop);

  // The account's client, its key loaded or made on first use.
  Result<AcmeClient*> Client();

  const AcmeKeys Keys;
  const CertificateStore Store;
  const std::atomic<bool>* const Stop;

 private:
  std::unique_ptr<JwsSigner> signer_;
  std::unique_ptr<AcmeClient> client_;
};

// One certificate of "acme" entries while any running tunnel lists it:
// what its listeners present, and its upkeep (taken from storage, ordered,
// renewed), which stops when the last tunnel listing it goes. Its upkeep
// runs from the time a listener presents it.
struct ManagedCertificate {
  std::shared_ptr<OrderedCertificate> Certificate;
  std::unique_ptr<BackgroundLoops> Upkeep;
};

// The process's ACME work, on a thread of its own: orders block on the CA,
// and never hold up a connection, a reload or a stop.
class AcmeService {
 public:
  // Prepares the storage (made 0700 by this process) and starts the thread.
  static Result<std::unique_ptr<AcmeService>> Start(AcmeKeys keys);
  ~AcmeService();
  AcmeService(const AcmeService&) = delete;
  AcmeService& operator=(const AcmeService&) = delete;

  const AcmeKeys& Keys() const { return account_->Keys; }

  // The certificate for the names: the one a running tunnel holds already
  // (so a reload orders nothing anew), else a new one.
  std::shared_ptr<ManagedCertificate> Certificate(const std::vector<std::string>& names);
  // Starts the certificate's upkeep unless it runs: once a listener is there
  // to answer the CA's validation.
  void Keep(ManagedCertificate& certificate);
  // What a listener with these certificates presents.
  AcmeListening Listening(const std::vector<std::shared_ptr<ManagedCertificate>>& certificates) const;

 private:
  explicit AcmeService(std::shared_ptr<AcmeAccount> account);

  std::atomic<bool> stop_{false};
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<AcmeAccount> account_;
  std::map<std::vector<std::string>, std::weak_ptr<ManagedCertificate>> managed_;
  std::thread thread_;
};

}  // namespace pellaquin
