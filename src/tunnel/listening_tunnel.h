#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "tunnel/engine.h"
#include "tunnel/tunnel_settings.h"

namespace pellaquin {

// A tunnel's listener and the settings its new connections start with. It
// belongs to its acceptor's io_context: a reload swaps the settings and a
// removal or a stop closes the acceptor by posting there, so the accept
// loop needs no lock, and connections keep the settings they started with.
class ListeningTunnel : public std::enable_shared_from_this<ListeningTunnel> {
 public:
  // Accepts on `acceptor` until closed, handing each connection to the next
  // context of the engine.
  static std::shared_ptr<ListeningTunnel> Start(asio::ip::tcp::acceptor acceptor, std::string listenText,
                                                std::shared_ptr<const TunnelSettings> settings, Engine& engine);

  // From any thread: connections accepted from now on get these settings.
  void Replace(std::shared_ptr<const TunnelSettings> settings);
  // From any thread: stops accepting and closes the listener; the
  // connections it accepted go on.
  void Close();

  ListeningTunnel(asio::ip::tcp::acceptor acceptor, std::string listenText,
                  std::shared_ptr<const TunnelSettings> settings, Engine& engine);

 private:
  asio::awaitable<void> acceptLoop();

  asio::ip::tcp::acceptor acceptor_;
  const std::string listenText_;
  std::shared_ptr<const TunnelSettings> settings_;
  std::shared_ptr<ConnectionSlots> slots_;
  Engine& engine_;
};

}  // namespace pellaquin
