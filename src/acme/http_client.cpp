/*
 * Performs single HTTPS requests with libcurl and returns the body, a few headers and the status.
 * Get, Head and PostJose all end in perform, which sets up a new handle for each request and
 * blocks until it is done. During the transfer libcurl calls onBody, onHeader and onProgress,
 * which share one Transfer on perform's stack. They enforce the size limits and let the stop flag
 * end a request early.
 */
#include "acme/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/text.h"

namespace pellaquin {
namespace {

struct Transfer {
  HttpAnswer answer;
  std::size_t headerBytes = 0;
  bool tooLarge = false;
  const std::atomic<bool>* stop = nullptr;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* transfer = static_cast<Transfer*>(arg);
  const std::size_t bytes = size * count;
  // Checked before appending, so Body never grows past kHttpMaxBody; a body of exactly that size
  // still passes.
  if (transfer->answer.Body.size() + bytes > kHttpMaxBody) {
    transfer->tooLarge = true;
    return 0;  // the library ends the transfer with a write error
  }
  transfer->answer.Body.append(data, bytes);
  return bytes;
}

// The headers the protocol reads; a redirect's or an interim answer's are
// overwritten by the final one's.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* arg) {
  auto* transfer = static_cast<Transfer*>(arg);
  const std::size_t bytes = size * count;
  // Adds up over all header lines of the transfer, including those of interim answers.
  transfer->headerBytes += bytes;
  if (transfer->headerBytes > kHttpMaxHeader) {
    transfer->tooLarge = true;
    return 0;
  }
  const std::string_view line(data, bytes);
  const auto colon = line.find(':');
  // The status line and the blank line that ends the headers have no colon and are passed over.
  // Only the first colon splits, so a URL in Location keeps its own.
  if (colon == std::string_view::npos) return bytes;
  const std::string name = AsciiLower(line.substr(0, colon));
  const std::string value(TrimSpace(line.substr(colon + 1)));
  HttpAnswer& answer = transfer->answer;
  if (name == "content-type") answer.ContentType = value;
  if (name == "location") answer.Location = value;
  if (name == "replay-nonce") answer.ReplayNonce = value;
  if (name == "retry-after") answer.RetryAfter = value;
  return bytes;
}

// A nonzero result makes libcurl abort. It also calls this while no data flows, so a stop ends a
// stalled request too; perform then reports it as an http error.
int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<Transfer*>(arg);
  return transfer->stop && transfer->stop->load() ? 1 : 0;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<HttpAnswer> HttpClient::Get(const std::string& url) const { return perform(url, "GET", nullptr); }
Result<HttpAnswer> HttpClient::Head(const std::string& url) const { return perform(url, "HEAD", nullptr); }
Result<HttpAnswer> HttpClient::PostJose(const std::string& url, const std::string& body) const {
  return perform(url, "POST", &body);
}

// A status of 400 or above is still a successful result here, so callers must look at Status
// themselves.
Result<HttpAnswer> HttpClient::perform(const std::string& url, const char* method, const std::string* body) const {
  initOnce();
  CurlPtr curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail(Error("http: cannot start a request"));
  Transfer transfer;
  transfer.stop = stop_;
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
  // several threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kHttpConnectSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kHttpRequestSeconds);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "pellaquin");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  // Without this libcurl does not call onProgress, and the stop flag would go unseen.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  // With an empty caPem_ libcurl's default CA certificates stay in force.
  if (!caPem_.empty()) {
    curl_blob blob{const_cast<char*>(caPem_.data()), caPem_.size(), CURL_BLOB_COPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  }
  HeaderList headers(nullptr, curl_slist_free_all);
  if (std::string_view(method) == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (body) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/jose+json"));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // libcurl does not copy the body or the header list, so both must live until curl_easy_perform
    // returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  const CURLcode code = curl_easy_perform(handle);
  // Comes before the code check, because a callback that refuses data would otherwise show up as a
  // mere write error.
  if (transfer.tooLarge) return Fail(Error("http: " + url + ": the answer is too large"));
  if (code != CURLE_OK) return Fail(Error("http: " + url + ": " + curl_easy_strerror(code)));
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.answer.Status);
  return std::move(transfer.answer);
}

}  // namespace pellaquin
