#include "tunnel/metrics_server.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/status.h"
#include "tunnel/accept_backoff.h"
#include "tunnel/address.h"
#include "tunnel/listener.h"
#include "tunnel/no_throw.h"
#include "tunnel/task_report.h"

namespace pellaquin {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A scraper sends a few hundred bytes; more than this is not one.
constexpr std::size_t kMaxRequest = 8 * 1024;
// Clients served at once; more are closed at once.
constexpr int kMaxClients = 8;
// The whole exchange, request read and response written.
constexpr auto kExchangeTime = 10s;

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

// The answer to a request head (up to its empty line): only the request
// line counts, "GET <path>[?query] HTTP/1.x".
Response answer(std::string_view head, const Metrics& metrics) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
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

// The request head, or nothing when the client ends, breaks or sends more
// than a request may hold before its empty line.
asio::awaitable<std::optional<std::string>> readHead(tcp::socket& socket) {
  std::string head;
  char chunk[1024];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) co_return std::nullopt;
    head.append(chunk, n);
    const auto end = head.find("\r\n\r\n");
    if (end != std::string::npos) co_return head.substr(0, end + 2);
    if (head.size() > kMaxRequest) co_return std::nullopt;
  }
}

asio::awaitable<void> serve(tcp::socket socket, const Metrics& metrics, int& clients) {
  struct Leave {
    int& clients;
    ~Leave() { --clients; }
  } leave{clients};
  // The deadline closes the socket, which ends whatever waits on it.
  asio::steady_timer deadline(socket.get_executor(), kExchangeTime);
  deadline.async_wait([&socket](const std::error_code& ec) {
    if (!ec) socket.close();
  });
  const auto head = co_await readHead(socket);
  const Response response = head ? answer(*head, metrics) : badRequest();
  std::string out = "HTTP/1.1 " + std::string(response.Status) + "\r\nContent-Type: " + std::string(response.Type) +
                    "\r\nContent-Length: " + std::to_string(response.Body.size()) + "\r\nConnection: close\r\n\r\n" +
                    response.Body;
  if (socket.is_open()) co_await asio::async_write(socket, asio::buffer(out), kNoThrow);
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  deadline.cancel();
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, const Metrics& metrics) {
  int clients = 0;
  AcceptBackoff backoff;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec) {
      co_await backoff.Pause();  // out of descriptors, most likely: wait rather than spin
      continue;
    }
    backoff.Reset();
    if (clients >= kMaxClients) continue;  // the socket closes as it goes
    ++clients;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), metrics, clients), ReportEscaped);
  }
}

}  // namespace

void StartMetricsServer(asio::io_context& context, Metrics& metrics) {
  TCPListen listen;
  listen.Addr = metrics.Address().Host;
  listen.Port = metrics.Address().Port;
  auto acceptor = OpenListener(context, listen);
  if (!acceptor) {
    WarnError(acceptor.error(), "Failed to start metrics listener: %s.", {HostPort(listen.Addr, listen.Port)});
    return;
  }
  asio::co_spawn(context, acceptLoop(std::move(*acceptor), metrics), ReportEscaped);
}

}  // namespace pellaquin
