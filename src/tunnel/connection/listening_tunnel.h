#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "tunnel/connection/routes.h"
#include "tunnel/engine/engine.h"
#include "tunnel/engine/stream_socket.h"
#include "tunnel/engine/unix_socket.h"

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
  static std::shared_ptr<ListeningTunnel> Start(StreamAcceptor acceptor, std::string listenText,
                                                std::shared_ptr<const Routes> routes, Engine& engine);

  // The address and port it listens on, or its Unix socket, as configured.
  const std::string& ListenText() const { return listenText_; }

  // For the process's control (reloads and stops), on any one thread: once
  // this returns, connections accepted go to these tunnels.
  void Replace(std::shared_ptr<const Routes> routes);
  // As Replace: once this returns, the listener is closed (its socket file
  // removed); the connections it accepted go on.
  void Close();
  // Removes its socket file, as the process ends; from the thread that
  // reloads and stops the process, as Close.
  void RemoveSocketFile() { file_.Remove(); }

  ListeningTunnel(StreamAcceptor acceptor, std::string listenText, std::shared_ptr<const Routes> routes,
                  Engine& engine);

 private:
  asio::awaitable<void> acceptLoop();
  template <typename Act>
  void onOwnThread(Act act);

  StreamAcceptor acceptor_;
  SocketFile file_;  // of a Unix socket's path
  const std::string listenText_;
  std::shared_ptr<const Routes> routes_;
  Engine& engine_;
};

}  // namespace pellaquin
