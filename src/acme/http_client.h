#pragma once

#include <atomic>
#include <string>

#include "base/error.h"

namespace pellaquin {

// One answer of the CA: the status, the body and the headers the protocol reads.
struct HttpAnswer {
  long Status = 0;
  std::string Body;
  std::string ContentType;
  std::string Location;
  std::string ReplayNonce;
  std::string RetryAfter;
};

// Blocking HTTPS requests to the CA, each bounded in time and size: a CA
// that stalls or sends without end costs one failed request, nothing more.
class HttpClient {
 public:
  // `caPem`: roots to trust, else the system's. `stop`, when set, ends a
  // request under way at once (the process or the certificate is going).
  HttpClient(std::string caPem, const std::atomic<bool>* stop) : caPem_(std::move(caPem)), stop_(stop) {}

  Result<HttpAnswer> Get(const std::string& url) const;
  Result<HttpAnswer> Head(const std::string& url) const;
  Result<HttpAnswer> PostJose(const std::string& url, const std::string& body) const;

 private:
  Result<HttpAnswer> perform(const std::string& url, const char* method, const std::string* body) const;

  std::string caPem_;
  const std::atomic<bool>* stop_;
};

// Limits of every request: directory, account, order and certificate
// answers are a few KiB.
inline constexpr long kHttpConnectSeconds = 10;
inline constexpr long kHttpRequestSeconds = 30;
inline constexpr std::size_t kHttpMaxBody = 1 << 20;
inline constexpr std::size_t kHttpMaxHeader = 16 << 10;

}  // namespace pellaquin
