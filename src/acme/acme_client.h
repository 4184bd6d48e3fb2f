#pragma once

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "acme/http_client.h"
#include "acme/jws.h"
#include "acme/renewal_info.h"
#include "base/error.h"
#include "config/acme_settings.h"

namespace pellaquin {

// Where the certificates answering TLS-ALPN-01 challenges are put while
// the CA validates them, so that the listeners (of this process and of
// others sharing the storage) present them.
struct ChallengeBoard {
  std::function<Error(const std::string& name, const std::string& pem)> Post;
  std::function<void(const std::string& name)> Take;
};

// One CA account's side of the ACME protocol (RFC 8555): the directory,
// nonces, the account, and orders validated by TLS-ALPN-01 (RFC 8737).
// Every call blocks; each request is bounded in time and size, each wait
// for the CA's validation too. Errors carry the CA's own problem text.
class AcmeClient {
 public:
  AcmeClient(const AcmeKeys& keys, const JwsSigner& account, const std::atomic<bool>* stop);

  // Orders a certificate for `names` (the first its subject) with the
  // public half of `key`, answering each authorization's challenge through
  // `board`: the issued chain as PEM, the leaf first. `replaces`, the
  // renewal name of the certificate being renewed, goes with the order
  // when the CA offers renewal information.
  Result<std::string> Order(const std::vector<std::string>& names, EVP_PKEY* key, const ChallengeBoard& board,
                            const std::string& replaces = {});

  // Reads the CA's directory unless it was read.
  Error LoadDirectory();
  // Whether the directory read offers renewal information.
  bool OffersRenewalInfo() const;
  // The CA's renewal window for the certificate of that renewal name, and
  // the pause before asking again; the directory must offer it.
  Result<std::pair<RenewalWindow, std::chrono::seconds>> RenewalInfo(const std::string& certId);

 private:
  Error ensureAccount();
  // A signed request; its answer's JSON object (anything else is an error)
  // unless `answer` takes the answer whole.
  Result<nlohmann::json> post(const std::string& url, const std::string& payload, HttpAnswer* answer = nullptr);
  Result<std::string> nonce();
  using Names = std::vector<std::string>;
  Error authorize(const std::string& url, const Names& names, const ChallengeBoard& board);
  Error answerChallenge(const nlohmann::json& authorization, const std::string& url, const Names& names,
                        const ChallengeBoard& board);
  // Asks for the object at `url` until its status is no longer one of `waiting`.
  Result<nlohmann::json> await(const std::string& url, std::initializer_list<const char*> waiting);
  bool pause(int seconds) const;

  const AcmeKeys& keys_;
  const JwsSigner& account_;
  const std::atomic<bool>* stop_;
  HttpClient http_;
  nlohmann::json directory_;
  std::string kid_;
  std::string nonce_;
};

// A problem document's text (RFC 7807), for a warning: "TYPE: DETAIL".
std::string ProblemText(const nlohmann::json& problem);

}  // namespace pellaquin
