/*
 * Sends one OCSP request over plain HTTP and extracts the body of the reply. FetchOcsp parses the
 * URL, dials, writes the request and reads until the responder closes, while a timer stands ready
 * to close the socket. The collected text then goes to OcspAnswerBody, which checks the status
 * line and cuts the body to its declared length.
 */
#include "tunnel/control/ocsp_fetch.h"

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <chrono>
#include <memory>

#include "base/text.h"
#include "config/records.h"
#include "tls/ocsp_staples.h"
#include "tunnel/connection/dialer.h"
#include "tunnel/engine/no_throw.h"

namespace pellaquin {
namespace {

// Headers are few and short; with the body this bounds what is read.
constexpr std::size_t kMaxHeaders = 16 * 1024;

// The socket and the deadline that may close it, shared with the timer's
// handler, which can run after the fetch has returned.
struct Exchange {
  // The timer takes its executor from the socket, so `socket` must stay declared before `timer`:
  // members are initialized in that order.
  explicit Exchange(StreamSocket connected) : socket(std::move(connected)), timer(socket.get_executor()) {}
  StreamSocket socket;
  asio::steady_timer timer;
  bool expired = false;
};

// HTTP/1.0 with "Connection: close" asks for an answer that ends with the connection, which
// readAnswer waits for, and for no chunked encoding, which OcspAnswerBody does not decode.
std::string postOf(const ResponderUrl& url, const std::string& request) {
  return "POST " + url.Path + " HTTP/1.0\r\nHost: " + url.Host + "\r\nContent-Type: application/ocsp-request\r\n" +
         "Content-Length: " + std::to_string(request.size()) + "\r\nConnection: close\r\n\r\n" + request;
}

// Everything the responder sends until it closes, within the bound.
asio::awaitable<Result<std::string>> readAnswer(StreamSocket& socket) {
  std::string answer;
  char buffer[4096];
  for (;;) {
    auto [ec, size] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    answer.append(buffer, size);
    // Checked before the end of the stream, so an answer whose last bytes pass the bound is
    // refused too.
    if (answer.size() > kMaxHeaders + kMaxOcspResponse) co_return Fail(Error("the answer is too large"));
    if (ec == asio::error::eof) co_return answer;
    if (ec) co_return Fail(Error("read: " + ec.message()));
  }
}

}  // namespace

Result<std::string> OcspAnswerBody(std::string_view answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return Fail(Error("the answer ends before its headers do"));
  const std::string_view head = answer.substr(0, end);
  std::string_view body = answer.substr(end + 4);
  const std::string_view status = head.substr(0, head.find("\r\n"));
  const bool ok = status.starts_with("HTTP/1.") && status.substr(8, 4) == " 200" && (status.size() == 12 || status[12] == ' ');
  if (!ok) {
    return Fail(Error("the responder answered \"" + std::string(status) + "\""));
  }
  for (std::string_view rest = head; !rest.empty();) {
    const std::size_t lf = rest.find("\r\n");
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !EqualFold(TrimSpace(line.substr(0, colon)), "content-length")) continue;
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    std::size_t length = 0;
    const auto [last, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // from_chars stops at the first character that is no digit, so "12x" leaves `last` short of
    // the end; an empty or overflowing value sets `ec`.
    if (ec != std::errc() || last != value.data() + value.size()) {
      return Fail(Error("the answer's Content-Length is not a byte count"));
    }
    if (length > body.size()) return Fail(Error("the answer is shorter than its Content-Length"));
    // Bytes past the declared length are dropped. A repeated header is measured against the body
    // already cut: 10 and then 20 fails.
    body = body.substr(0, length);
  }
  return std::string(body);
}

asio::awaitable<Result<std::string>> FetchOcsp(const std::string& url, const std::string& request) {
  auto where = ParseResponderUrl(url);
  if (!where) co_return Fail(where.error());
  const BackendKeys responder{SocketAddressOf(where->Host, where->Port), where->Host, 1};
  auto dialed = co_await Dial(responder, std::chrono::seconds(kOcspFetchSeconds), nullptr);
  if (!dialed) co_return Fail(dialed.error().Err);
  auto exchange = std::make_shared<Exchange>(std::move(dialed->Socket()));
  // Dial had the same limit for itself, so connecting and exchanging together may take about twice
  // kOcspFetchSeconds.
  exchange->timer.expires_after(std::chrono::seconds(kOcspFetchSeconds));
  // The handler's copy of `exchange` keeps the socket and timer alive until it has run, even when
  // cancelled.
  exchange->timer.async_wait([exchange](const std::error_code& ec) {
    if (ec) return;
    exchange->expired = true;
    std::error_code ignored;
    exchange->socket.close(ignored);
  });
  const std::string post = postOf(*where, request);
  auto [writeError, written] = co_await asio::async_write(exchange->socket, asio::buffer(post), kNoThrow);
  Result<std::string> answer = Fail(Error("write: " + writeError.message()));
  // Not one expression: the compiler mishandles co_await inside a conditional.
  if (!writeError) answer = co_await readAnswer(exchange->socket);
  exchange->timer.cancel();
  // Tested before `answer`, because closing the socket makes the pending read or write fail, and
  // that error would hide the timeout.
  if (exchange->expired) co_return Fail(Error("no answer within " + std::to_string(kOcspFetchSeconds) + " seconds"));
  if (!answer) co_return answer;
  co_return OcspAnswerBody(*answer);
}

}  // namespace pellaquin
