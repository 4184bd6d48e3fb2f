#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "tunnel/connection/routes.h"
#include "tunnel/engine/engine.h"

namespace pellaquin {

// A listener and the tunnels its new connections go to: one, or several
// sharing its address by name. It belongs to its acceptor's io_context: a
// reload swaps the settings and a removal or a stop closes the acceptor on
// that context's thread, so the accept loop needs no lock, and connections
// keep the settings they started with.
class ListeningTunnel : public std::enable_shared_from_this<ListeningTunnel> {
 public:
  // Accepts on `acceptor` until closed, handing each connection to the next
  // context of the engine.
  static std::shared_ptr<ListeningTunnel> Start(asio::ip::tcp::acceptor acceptor, std::string listenText,
                                                std::shared_ptr<const Routes> routes, Engine& engine);

  // The address and port it listens on, as configured.
  const std::string& ListenText() const { return listenText_; }

  // For the process's control (reloads and stops), on any one thread: once
  // this returns, connections accepted go to these tunnels.
  void Replace(std::shared_ptr<const Routes> routes);
  // As Replace: once this returns, the listener is closed; the connections
  // it accepted go on.
  void Close();

  ListeningTunnel(asio::ip::tcp::acceptor acceptor, std::string listenText, std::shared_ptr<const Routes> routes,
                  Engine& engine);

 private:
  asio::awaitable<void> acceptLoop();
  template <typename Act>
  void onOwnThread(Act act);

  asio::ip::tcp::acceptor acceptor_;
  const std::string listenText_;
  std::shared_ptr<const Routes> routes_;
  Engine& engine_;
};

}  // namespace pellaquin
