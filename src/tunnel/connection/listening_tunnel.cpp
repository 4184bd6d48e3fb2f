#include "tunnel/connection/listening_tunnel.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <future>

#include "base/status.h"
#include "tunnel/connection/connection_steps.h"
#include "tunnel/engine/accept_backoff.h"
#include "tunnel/engine/address.h"
#include "tunnel/engine/no_throw.h"
#include "tunnel/engine/task_report.h"

namespace pellaquin {

std::shared_ptr<ListeningTunnel> ListeningTunnel::Start(StreamAcceptor acceptor, std::string listenText,
                                                        std::shared_ptr<const Routes> routes, Engine& engine) {
  auto tunnel = std::make_shared<ListeningTunnel>(std::move(acceptor), std::move(listenText), std::move(routes), engine);
  asio::co_spawn(tunnel->acceptor_.get_executor(), tunnel->acceptLoop(), ReportEscaped);
  return tunnel;
}

ListeningTunnel::ListeningTunnel(StreamAcceptor acceptor, std::string listenText,
                                 std::shared_ptr<const Routes> routes, Engine& engine)
    : acceptor_(std::move(acceptor)),
      file_(SocketFile::Of(acceptor_)),
      listenText_(std::move(listenText)),
      routes_(std::move(routes)),
      engine_(engine) {}

void ListeningTunnel::Replace(std::shared_ptr<const Routes> routes) {
  onOwnThread([&] { routes_ = std::move(routes); });
}

void ListeningTunnel::Close() {
  onOwnThread([this] {
    std::error_code ignored;
    acceptor_.close(ignored);
  });
  file_.Remove();
}

// Runs `act` on the acceptor's thread and returns once it has run, so that a
// reload reports what is already so: a removed port refuses from then on, and
// a changed tunnel's next connection has the new settings. Engine threads
// never wait for the caller, so waiting cannot deadlock. Before the engine
// runs, the caller is the only thread there is.
template <typename Act>
void ListeningTunnel::onOwnThread(Act act) {
  auto& context = static_cast<asio::io_context&>(asio::query(acceptor_.get_executor(), asio::execution::context));
  if (!engine_.Running() || context.get_executor().running_in_this_thread()) return act();
  std::promise<void> done;
  asio::post(context, [&] {
    act();
    done.set_value();
  });
  done.get_future().wait();
}

asio::awaitable<void> ListeningTunnel::acceptLoop() {
  const auto self = shared_from_this();  // the loop keeps its tunnel
  AcceptBackoff backoff;
  while (acceptor_.is_open()) {
    asio::io_context& context = engine_.Next();
    auto [ec, client] = co_await acceptor_.async_accept(context, kNoThrow);
    if (!acceptor_.is_open()) break;  // closed while waiting: not a failure
    if (ec) {
      WarnError(AsioError("accept " + SocketName(listenText_) + ": accept", "", ec), "Failed to build connect from client: %s.",
                {routes_->Front().Settings->Keys.Name});
      co_await backoff.Pause();
      continue;
    }
    backoff.Reset();
    asio::co_spawn(context, handleConn(std::move(client), routes_), ReportEscaped);
  }
}

}  // namespace pellaquin
