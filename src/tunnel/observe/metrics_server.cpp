#include "tunnel/observe/metrics_server.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "tunnel/engine/accept_backoff.h"
#include "tunnel/engine/address.h"
#include "tunnel/engine/listener.h"
#include "tunnel/engine/no_throw.h"
#include "tunnel/engine/task_report.h"

namespace pellaquin {
namespace {

using namespace std::chrono_literals;

// A scraper sends a few hundred bytes; more than this is not one.
constexpr std::size_t kMaxRequest = 8 * 1024;
// Exchanges served at once. Each holds a descriptor and a few kilobytes, so
// there is room for a crowd of idle clients beside the probes; the bound
// keeps the listener's share of the descriptors small. A client over it is
// answered 503 at once.
constexpr int kMaxClients = 256;
// A probe or scraper sends its request head as it connects: a client that
// does not is closed soon, so idle ones cannot keep the places taken.
constexpr auto kHeadTime = 2s;
// Writing the answer, which for an exposition may be long and its reader slow.
constexpr auto kWriteTime = 10s;

struct Response {
  std::string_view Status;  // code and reason
  std::string_view Type;
  std::string Body;
};

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4; charset=utf-8";

Response badRequest() { return {"400 Bad Request", kPlain, "bad request\n"}; }

// The tunnels that do not listen are named by their warnings and by the
// "listening" series, not to whoever may reach this port.
Response health(const Metrics& metrics) {
  if (metrics.Ready()) return {"200 OK", kPlain, "ok\n"};
  return {"503 Service Unavailable", kPlain, "not ready\n"};
}

std::string render(const Response& response) {
  return "HTTP/1.1 " + std::string(response.Status) + "\r\nContent-Type: " + std::string(response.Type) +
         "\r\nContent-Length: " + std::to_string(response.Body.size()) + "\r\nConnection: close\r\n\r\n" +
         response.Body;
}

// The answer to a request head (up to its empty line): only the request
// line counts, "GET <path>[?query] HTTP/1.x".
Response answer(std::string_view head, const Metrics& metrics) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto firstSpace = line.find(' ');
  const auto lastSpace = line.rfind(' ');
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return badRequest();
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = line.substr(lastSpace + 1);
  const bool valid = !method.empty() && method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos &&
                     target.starts_with('/') && target.find(' ') == std::string_view::npos &&
                     (version == "HTTP/1.0" || version == "HTTP/1.1");
  if (!valid) return badRequest();
  const std::string_view path = target.substr(0, target.find('?'));
  if (method == "GET" && path == "/metrics") return {"200 OK", kExposition, metrics.Render()};
  if (method == "GET" && path == "/healthz") return health(metrics);
  return {"404 Not Found", kPlain, "not found\n"};
}

// Where the head ends, just past its empty line; npos before it came. A line
// may end in a bare LF, as hand-typed requests and some tools send it.
std::size_t headEnd(std::string_view data) {
  const std::size_t lastLine = std::min(data.find("\n\n"), data.find("\n\r\n"));
  return lastLine == std::string_view::npos ? lastLine : data.find('\n', lastLine + 1) + 1;
}

// The request head, or nothing when the client ends, breaks or sends more
// than a request may hold before its empty line.
asio::awaitable<std::optional<std::string>> readHead(StreamSocket& socket) {
  std::string head;
  char chunk[1024];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) co_return std::nullopt;
    head.append(chunk, n);
    const auto end = headEnd(head);
    if (end != std::string::npos) co_return head.substr(0, end);
    if (head.size() > kMaxRequest) co_return std::nullopt;
  }
}

// Closes the socket once the time is up, which ends whatever waits on it; a
// later call sets a new time. The wait shares the socket, so that it may
// outlive the exchange.
void closeAfter(asio::steady_timer& deadline, const std::shared_ptr<StreamSocket>& socket,
                std::chrono::steady_clock::duration time) {
  deadline.expires_after(time);
  deadline.async_wait([socket](const std::error_code& ec) {
    std::error_code ignored;
    if (!ec) socket->close(ignored);
  });
}

asio::awaitable<void> serve(std::shared_ptr<StreamSocket> socket, const Metrics& metrics, int& clients) {
  struct Leave {
    int& clients;
    ~Leave() { --clients; }
  } leave{clients};
  asio::steady_timer deadline(socket->get_executor());
  closeAfter(deadline, socket, kHeadTime);
  const auto head = co_await readHead(*socket);
  if (!socket->is_open()) co_return;
  closeAfter(deadline, socket, kWriteTime);
  const std::string out = render(head ? answer(*head, metrics) : badRequest());
  co_await asio::async_write(*socket, asio::buffer(out), kNoThrow);
  std::error_code ignored;
  socket->shutdown(asio::socket_base::shutdown_both, ignored);
  deadline.cancel();
}

// A client over the limit is told so at once, with no task of its own: the
// short answer fits an empty send buffer. What it sent already is read
// first, since closing on unread bytes would reset the connection and could
// lose the answer.
void refuse(StreamSocket& socket) {
  std::error_code ec;
  socket.non_blocking(true, ec);
  char discard[1024];
  for (std::size_t read = 0; !ec && read <= kMaxRequest;) read += socket.read_some(asio::buffer(discard), ec);
  socket.write_some(asio::buffer(render({"503 Service Unavailable", kPlain, "busy\n"})), ec);
  socket.shutdown(asio::socket_base::shutdown_both, ec);
}

asio::awaitable<void> acceptLoop(StreamAcceptor acceptor, const Metrics& metrics) {
  int clients = 0;
  AcceptBackoff backoff;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) {
      co_await backoff.Pause();  // out of descriptors, most likely: wait rather than spin
      continue;
    }
    backoff.Reset();
    if (clients >= kMaxClients) {
      refuse(socket);
      continue;
    }
    ++clients;
    asio::co_spawn(acceptor.get_executor(), serve(std::make_shared<StreamSocket>(std::move(socket)), metrics, clients),
                   ReportEscaped);
  }
}

}  // namespace

void StartMetricsServer(asio::io_context& context, Metrics& metrics) {
  const ListenSocket socket{SocketAddressOf(metrics.Address().Host, metrics.Address().Port), false, std::nullopt};
  auto acceptor = OpenListener(context, socket);
  if (!acceptor) {
    WarnError(acceptor.error(), "Failed to start metrics listener: %s.", {socket.Address.Text});
    return;
  }
  asio::co_spawn(context, acceptLoop(std::move(*acceptor), metrics), ReportEscaped);
}

}  // namespace pellaquin
