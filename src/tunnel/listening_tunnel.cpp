/*
 * Accepts TCP connections for one tunnel and spawns a handler for each on a context the engine
 * picks. Replace and Close post their work to the acceptor's executor, where the accept loop runs
 * too, so settings and acceptor change only while the loop is suspended. The loop and the posted
 * tasks hold shared pointers to the tunnel, which keep it alive until they end.
 */
#include "tunnel/listening_tunnel.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "base/status.h"
#include "tunnel/accept_backoff.h"
#include "tunnel/address.h"
#include "tunnel/connection_steps.h"
#include "tunnel/memory_return.h"
#include "tunnel/no_throw.h"
#include "tunnel/task_report.h"

namespace pellaquin {

std::shared_ptr<ListeningTunnel> ListeningTunnel::Start(asio::ip::tcp::acceptor acceptor, std::string listenText,
                                                        std::shared_ptr<const TunnelSettings> settings,
                                                        Engine& engine) {
  auto tunnel = std::make_shared<ListeningTunnel>(std::move(acceptor), std::move(listenText), std::move(settings), engine);
  // Spawned here and not in the constructor, because shared_from_this needs a shared_ptr that
  // already owns the tunnel.
  asio::co_spawn(tunnel->acceptor_.get_executor(), tunnel->acceptLoop(), ReportEscaped);
  return tunnel;
}

// The slot limit is read from the member settings_, as the parameter has been moved from by then;
// settings_ must therefore stay declared before slots_.
ListeningTunnel::ListeningTunnel(asio::ip::tcp::acceptor acceptor, std::string listenText,
                                 std::shared_ptr<const TunnelSettings> settings, Engine& engine)
    : acceptor_(std::move(acceptor)),
      listenText_(std::move(listenText)),
      settings_(std::move(settings)),
      slots_(std::make_shared<ConnectionSlots>(settings_->MaxConnections)),
      engine_(engine) {}

void ListeningTunnel::Replace(std::shared_ptr<const TunnelSettings> settings) {
  asio::post(acceptor_.get_executor(), [self = shared_from_this(), settings = std::move(settings)]() mutable {
    // Running connections share this same slots object, so only its limit changes. The limit is
    // read before the move below empties settings.
    self->slots_->SetLimit(settings->MaxConnections);
    self->settings_ = std::move(settings);
  });
}

void ListeningTunnel::Close() {
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    std::error_code ignored;
    self->acceptor_.close(ignored);
  });
}

asio::awaitable<void> ListeningTunnel::acceptLoop() {
  const auto self = shared_from_this();  // the loop keeps its tunnel
  AcceptBackoff backoff;
  while (acceptor_.is_open()) {
    // Chosen before the accept, because the client's socket is created on this context and its
    // handler is spawned there too.
    asio::io_context& context = engine_.Next();
    auto [ec, client] = co_await acceptor_.async_accept(context, kNoThrow);
    if (!acceptor_.is_open()) break;  // closed while waiting: not a failure
    if (ec) {
      WarnError(AsioError("accept tcp " + listenText_ + ": accept", "", ec), "Failed to build connect from client: %s.",
                {settings_->Name});
      // An accept that failed may well fail again at once; the pause keeps the loop from spinning
      // and flooding the log.
      co_await backoff.Pause();
      continue;
    }
    backoff.Reset();
    NoteConnectionActivity();
    asio::co_spawn(context, handleConn(std::move(client), settings_, slots_), ReportEscaped);
  }
}

}  // namespace pellaquin
