#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/tunnel_keys.h"
#include "tunnel/engine/stream_socket.h"

namespace pellaquin {

// The endpoint of a Unix socket's path, or of "@name" in the abstract
// namespace; `op` names the step in the error when the name is too long.
Result<StreamEndpoint> UnixEndpoint(std::string_view unixPath, std::string_view op);

// Gives a Unix listener's socket file its "socket-mode", when it has one: at
// the open, and again when a reload changes the tunnel.
Error ApplySocketMode(const ListenSocket& socket);

// A listener on a Unix socket. A socket file left at the path is replaced
// only when nothing accepts on it; any other file there is an error. The
// file gets the socket's mode before the listener accepts.
Result<StreamAcceptor> OpenUnixListener(asio::io_context& context, const ListenSocket& socket);

// The file a listener's Unix socket made, removed once the listener stops:
// only while the path still holds that very file, so that a process started
// meanwhile on the same path keeps its own. Nothing for a TCP listener or an
// abstract name.
class SocketFile {
 public:
  SocketFile() = default;
  static SocketFile Of(const StreamAcceptor& acceptor);

  // Removes the file; later calls do nothing.
  void Remove();

 private:
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace pellaquin
