/*
 * Takes an ACME order from the CA's directory to an issued PEM chain, blocking the caller
 * throughout. Order loads the directory and the account if needed, posts the order, gets its
 * authorizations validated one after another, sends the CSR and waits for the order to become
 * valid. Signed requests go through post, which takes a nonce, signs, sends and keeps the nonce of
 * the answer for the next request. directory_, kid_ and nonce_ carry this state between calls
 * without a lock, so calls on one client must not overlap. RenewalInfo is an unsigned GET and
 * needs LoadDirectory to have succeeded first.
 */
#include "acme/acme_client.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "acme/x509_requests.h"
#include "base/base64url.h"
#include "base/number.h"

namespace pellaquin {
namespace {

using Json = nlohmann::json;

constexpr int kNonceTries = 3;     // a CA may refuse a good nonce now and then
constexpr int kLongestWait = 120;  // seconds an authorization or an order may stay pending
constexpr int kLongestRetryAfter = 10;

constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";

// Empty when the key is missing, its value is not a string, or the JSON is no object at all, since
// find then returns end(). A discarded parse result or an unread directory_ can therefore be
// passed in, and callers treat empty as absent.
std::string stringAt(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool isBadNonce(const Json& problem) { return stringAt(problem, "type") == std::string(kProblemPrefix) + "badNonce"; }

// The clamp keeps polling from spinning or from sleeping past the deadline for long: 0 gives 1, 5
// stays 5, 120 gives 10.
int retryAfterSeconds(const std::string& header) {
  const std::int64_t seconds = AtoiDef(header, 1);
  return static_cast<int>(std::clamp<std::int64_t>(seconds, 1, kLongestRetryAfter));
}

// The result points into the argument, so it holds only while that JSON lives unchanged; null when
// there is no such challenge.
const Json* findChallenge(const Json& authorization) {
  const auto challenges = authorization.find("challenges");
  if (challenges == authorization.end() || !challenges->is_array()) return nullptr;
  for (const Json& challenge : *challenges) {
    if (challenge.is_object() && stringAt(challenge, "type") == "tls-alpn-01") return &challenge;
  }
  return nullptr;
}

// Why an authorization failed, as its challenge says.
Error invalidAuthorization(const Json& authorization, const std::string& name) {
  const Json* challenge = findChallenge(authorization);
  if (challenge && challenge->contains("error")) {
    return Error("the CA did not validate " + name + ": " + ProblemText((*challenge)["error"]));
  }
  return Error("the CA did not validate " + name);
}

}  // namespace

// Type kProblemPrefix + "rateLimited" with detail "slow down" gives "rateLimited: slow down", and
// without a detail just "rateLimited". A type outside the prefix is kept whole.
std::string ProblemText(const Json& problem) {
  if (!problem.is_object()) return "no problem document";
  std::string type = stringAt(problem, "type");
  if (type.starts_with(kProblemPrefix)) type.erase(0, kProblemPrefix.size());
  const std::string detail = stringAt(problem, "detail");
  if (type.empty()) return detail.empty() ? "no problem document" : detail;
  return detail.empty() ? type : type + ": " + detail;
}

// keys, account and stop are held by reference or pointer and must outlive the client. A null stop
// means that waits cannot be cut short.
AcmeClient::AcmeClient(const AcmeKeys& keys, const JwsSigner& account, const std::atomic<bool>* stop)
    : keys_(keys), account_(account), stop_(stop), http_(keys.CAPem, stop) {}

// Sleeps in slices of 100 ms, 30 of them for 3 seconds, so that a stop is noticed within about a
// tenth of a second. False means the stop came first.
bool AcmeClient::pause(int seconds) const {
  for (int tenths = 0; tenths < seconds * 10; ++tenths) {
    if (stop_ && stop_->load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A nonce is good for one request, so the kept one is handed out and nonce_ emptied in one step.
// The CA is asked for a new one only when none is kept, as before the first signed request.
Result<std::string> AcmeClient::nonce() {
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  auto answer = http_.Head(stringAt(directory_, "newNonce"));
  if (!answer) return Fail(answer.error());
  if (answer->ReplayNonce.empty()) return Fail(Error("the CA gave no nonce"));
  return answer->ReplayNonce;
}

// The nonce is part of what is signed, so a retry has to sign again, not just resend. With
// kNonceTries at 3, a badNonce on attempts 1 and 2 is retried and on attempt 3 returned as an
// error; other refusals return at once.
Result<Json> AcmeClient::post(const std::string& url, const std::string& payload, HttpAnswer* kept) {
  for (int attempt = 1;; ++attempt) {
    auto fresh = nonce();
    if (!fresh) return Fail(fresh.error());
    auto body = account_.Sign(url, *fresh, kid_, payload);
    if (!body) return Fail(body.error());
    auto answer = http_.PostJose(url, *body);
    if (!answer) return Fail(answer.error());
    // Stored before the status is looked at: when a refusal carries a nonce, the retry uses that
    // one without another HEAD.
    nonce_ = answer->ReplayNonce;
    // Parses without exceptions: a body that is not JSON gives a discarded value, for which
    // is_object() is false.
    Json document = Json::parse(answer->Body, nullptr, false);
    if (answer->Status >= 400) {
      if (isBadNonce(document) && attempt < kNonceTries) continue;
      return Fail(Error(url + ": " + std::to_string(answer->Status) + " " + ProblemText(document)));
    }
    // A caller passing kept gets any body and must check the document itself before using it as an
    // object; the PEM download in Order relies on this.
    if (kept) {
      *kept = std::move(*answer);
    } else if (!document.is_object()) {
      return Fail(Error(url + ": the CA's answer is not a JSON object"));
    }
    return document;
  }
}

// directory_ is set only after the checks, so a failed read leaves it null and the next call reads
// again.
Error AcmeClient::LoadDirectory() {
  if (!directory_.is_null()) return {};
  auto answer = http_.Get(keys_.Directory);
  if (!answer) return answer.error();
  Json directory = Json::parse(answer->Body, nullptr, false);
  if (answer->Status != 200 || !directory.is_object() || stringAt(directory, "newNonce").empty() ||
      stringAt(directory, "newAccount").empty() || stringAt(directory, "newOrder").empty()) {
    return Error(keys_.Directory + ": not an ACME directory (status " + std::to_string(answer->Status) + ")");
  }
  directory_ = std::move(directory);
  return {};
}

bool AcmeClient::OffersRenewalInfo() const { return !stringAt(directory_, "renewalInfo").empty(); }

Result<std::pair<RenewalWindow, std::chrono::seconds>> AcmeClient::RenewalInfo(const std::string& certId) {
  std::string url = stringAt(directory_, "renewalInfo");
  if (!url.ends_with('/')) url += '/';
  url += certId;
  auto answer = http_.Get(url);
  if (!answer) return Fail(answer.error());
  if (answer->Status != 200) {
    const Json problem = Json::parse(answer->Body, nullptr, false);
    return Fail(Error(url + ": " + std::to_string(answer->Status) + " " + ProblemText(problem)));
  }
  auto window = ParseRenewalWindow(answer->Body);
  if (!window) return Fail(Error(url + ": " + window.error().Message()));
  return std::pair{*window, RenewalInfoPause(answer->RetryAfter)};
}

// A filled kid_ marks the account as known. It is still empty when newAccount is signed, since the
// CA names the account URL only in the Location of that answer; later requests are signed with it.
// For a key the CA already knows, newAccount returns the existing account.
Error AcmeClient::ensureAccount() {
  if (Error err = LoadDirectory()) return err;
  if (!kid_.empty()) return {};
  const std::string url = stringAt(directory_, "newAccount");
  Json request{{"termsOfServiceAgreed", true}};
  if (!keys_.Email.empty()) request["contact"] = Json::array({"mailto:" + keys_.Email});
  if (!keys_.EabKid.empty()) {
    auto binding = ExternalAccountBinding(keys_.EabKid, keys_.EabKey, account_.Jwk(), url);
    if (!binding) return binding.error();
    request["externalAccountBinding"] = std::move(*binding);
  }
  HttpAnswer answer;
  auto account = post(url, request.dump(), &answer);
  if (!account) return account.error();
  if (answer.Location.empty()) return Error(url + ": the CA gave no account URL");
  kid_ = answer.Location;
  return {};
}

// Polls with an empty payload, which ACME takes as a signed GET. The first status outside
// `waiting` ends the loop, be it "invalid" or even empty, so callers must still compare it with
// "valid".
Result<Json> AcmeClient::await(const std::string& url, std::initializer_list<const char*> waiting) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kLongestWait);
  for (;;) {
    HttpAnswer answer;
    auto object = post(url, "", &answer);
    if (!object) return object;
    if (!object->is_object()) return Fail(Error(url + ": the CA's answer is not a JSON object"));
    const std::string status = stringAt(*object, "status");
    const bool pending = std::ranges::any_of(waiting, [&](const char* s) { return status == s; });
    if (!pending) return object;
    // Tested after the status, so a final status that arrives late still counts.
    if (std::chrono::steady_clock::now() > deadline) {
      return Fail(Error(url + ": still " + status + " after " + std::to_string(kLongestWait) + " s"));
    }
    if (!pause(retryAfterSeconds(answer.RetryAfter))) return Fail(Error("stopped"));
  }
}

Error AcmeClient::answerChallenge(const Json& authorization, const std::string& url, const Names& names,
                                  const ChallengeBoard& board) {
  const std::string name = stringAt(authorization.value("identifier", Json::object()), "value");
  // Only a name of the order: the name becomes a file name of the storage.
  if (std::ranges::find(names, name) == names.end()) return Error("the CA asks to validate a name not ordered");
  const Json* challenge = findChallenge(authorization);
  if (!challenge) return Error("the CA offers no tls-alpn-01 challenge for " + name);
  const std::string keyAuthorization = stringAt(*challenge, "token") + '.' + account_.Thumbprint();
  auto pem = ChallengeCertificatePem(name, keyAuthorization);
  if (!pem) return pem.error();
  // Must be in place before the post below, as the CA may connect as soon as it is told to start.
  if (Error err = board.Post(name, *pem)) return err;
  // Takes the certificate down on each return from here on, success or failure. Its references
  // hold because name and board outlive it.
  struct Taken {
    const ChallengeBoard& board;
    const std::string& name;
    ~Taken() { board.Take(name); }
  } taken{board, name};
  // The payload "{}" tells the CA to begin validating; an empty one would only read the challenge.
  if (auto started = post(stringAt(*challenge, "url"), "{}"); !started) return started.error();
  auto done = await(url, {"pending", "processing"});
  if (!done) return done.error();
  if (stringAt(*done, "status") != "valid") return invalidAuthorization(*done, name);
  return {};
}

Error AcmeClient::authorize(const std::string& url, const Names& names, const ChallengeBoard& board) {
  auto authorization = post(url, "");
  if (!authorization) return authorization.error();
  const std::string status = stringAt(*authorization, "status");
  if (status == "valid") return {};  // validated lately, for another order
  // Only a pending authorization can still be answered. The name has not been read yet, so the URL
  // stands for it in the message.
  if (status != "pending") return invalidAuthorization(*authorization, url);
  return answerChallenge(*authorization, url, names, board);
}

Result<std::string> AcmeClient::Order(const std::vector<std::string>& names, EVP_PKEY* key,
                                      const ChallengeBoard& board, const std::string& replaces) {
  if (Error err = ensureAccount()) return Fail(err);
  Json identifiers = Json::array();
  for (const std::string& name : names) identifiers.push_back({{"type", "dns"}, {"value", name}});
  Json request{{"identifiers", identifiers}};
  if (!replaces.empty() && OffersRenewalInfo()) request["replaces"] = replaces;
  HttpAnswer created;
  auto order = post(stringAt(directory_, "newOrder"), request.dump(), &created);
  if (!order) return Fail(order.error());
  // Has to precede the value() call below, which throws on JSON that is not an object.
  if (!order->is_object()) return Fail(Error("the CA's order is not a JSON object"));
  // The order's own URL comes in the Location header; the polling after finalize needs it.
  const std::string orderUrl = created.Location;
  const auto authorizations = order->value("authorizations", Json::array());
  if (orderUrl.empty() || !authorizations.is_array()) return Fail(Error("the CA's order is incomplete"));
  for (const Json& url : authorizations) {
    if (!url.is_string()) return Fail(Error("the CA's order is incomplete"));
    if (Error err = authorize(url.get<std::string>(), names, board)) return Fail(err);
  }
  auto csr = CsrDer(names, key);
  if (!csr) return Fail(csr.error());
  // Reached only once every listed authorization is valid. The answer may still say "processing",
  // so the order is polled next rather than read from here.
  auto finalized = post(stringAt(*order, "finalize"), Json{{"csr", EncodeBase64Url(*csr)}}.dump());
  if (!finalized) return Fail(finalized.error());
  auto issued = await(orderUrl, {"pending", "ready", "processing"});
  if (!issued) return Fail(issued.error());
  if (const std::string status = stringAt(*issued, "status"); status != "valid") {
    return Fail(Error("the CA's order is " + status + ": " + ProblemText(issued->value("error", Json()))));
  }
  // A PEM body, not JSON: the answer itself is what counts.
  HttpAnswer certificate;
  if (auto got = post(stringAt(*issued, "certificate"), "", &certificate); !got) return Fail(got.error());
  if (certificate.Body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return Fail(Error("the CA's certificate is not PEM"));
  }
  return certificate.Body;
}

}  // namespace pellaquin
