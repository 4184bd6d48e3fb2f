/*
 * Opens listeners on Unix sockets and removes the files they make. Opening keeps a fixed order:
 * build the address, clear a stale file from the path, bind, set the mode, listen. Names starting
 * with '@' are abstract and skip the steps that touch a file. SocketFile remembers which file a
 * bound listener made, and opening uses it as well, to take that file back when a step after bind
 * fails.
 */
#include "tunnel/engine/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <cerrno>

#include "config/unix_address.h"
#include "tunnel/engine/address.h"

namespace pellaquin {
namespace {

std::string nameOf(const ListenSocket& socket) { return "listen " + SocketName(socket.Address.Text); }

// Whether a process accepts on the socket file: a connect that succeeds,
// or finds the backlog full (EAGAIN), finds it alive.
bool accepting(const StreamEndpoint& endpoint) {
  // The probe does not block, so a listener with a full backlog answers at once instead of holding
  // up the open.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool alive = ::connect(probe, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0 ||
                     errno == EAGAIN || errno == EINPROGRESS;
  ::close(probe);
  return alive;
}

// Clears the way for bind: nothing there, or a socket file nobody accepts
// on (left by a process that ended without removing it), which goes.
Error clearPath(const std::string& path, const StreamEndpoint& endpoint, const std::string& name) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};  // absent, or bind will say why
  // lstat does not follow links, so a symbolic link is refused here even when it leads to a
  // socket.
  if (!S_ISSOCK(status.st_mode)) return Error(name + ": bind: " + path + " exists and is not a socket");
  if (accepting(endpoint)) return Error::System(name + ": bind", "", EADDRINUSE);
  // ENOENT means the file went away after the check above, which leaves the path just as clear.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::System(name + ": remove stale socket", "", errno);
  return {};
}

}  // namespace

Result<StreamEndpoint> UnixEndpoint(std::string_view unixPath, std::string_view op) {
  // The limit is inclusive and counts the leading '@', which the zero byte below replaces one for
  // one.
  if (unixPath.size() > kMaxUnixPath) return Fail(Error::System(op, "", ENAMETOOLONG));
  std::string name(unixPath);
  if (name.starts_with('@')) name[0] = '\0';  // the abstract namespace
  return StreamEndpoint(asio::local::stream_protocol::endpoint(name));
}

Error ApplySocketMode(const ListenSocket& socket) {
  const std::string& path = socket.Address.UnixPath;
  // With no mode, no path or an abstract name there is nothing to change, and that counts as
  // success.
  if (!socket.Mode || path.empty() || path.starts_with('@')) return {};
  if (::chmod(path.c_str(), static_cast<mode_t>(*socket.Mode)) == 0) return {};
  return Error::System(nameOf(socket) + ": chmod", "", errno);
}

Result<StreamAcceptor> OpenUnixListener(asio::io_context& context, const ListenSocket& socket) {
  const std::string name = nameOf(socket);
  const std::string& path = socket.Address.UnixPath;
  const auto endpoint = UnixEndpoint(path, name + ": bind");
  if (!endpoint) return Fail(endpoint.error());
  const bool isFile = !path.starts_with('@');
  if (isFile) {
    if (Error err = clearPath(path, *endpoint, name)) return Fail(err);
  }
  StreamAcceptor acceptor(context);
  std::error_code ec;
  // ec is captured by reference, so this reports the step that has just failed. SocketFile::Of has
  // an ec of its own and leaves this one as it was.
  const auto failed = [&](const char* step) { return Fail(AsioError(name + ": " + step, "", ec)); };
  acceptor.open(endpoint->protocol(), ec);
  if (ec) return failed("socket");
  acceptor.bind(*endpoint, ec);
  if (ec) return failed("bind");
  // Before listen, so that no client connects while the mode is bind's.
  if (Error err = ApplySocketMode(socket)) {
    // bind made the file, so a failure from here on has to remove it. The acceptor must still be
    // open, because Of asks it for its local address.
    SocketFile::Of(acceptor).Remove();
    return Fail(err);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    SocketFile::Of(acceptor).Remove();
    return failed("listen");
  }
  return acceptor;
}

SocketFile SocketFile::Of(const StreamAcceptor& acceptor) {
  SocketFile file;
  std::error_code ec;
  const StreamEndpoint local = acceptor.local_endpoint(ec);
  if (ec || local.protocol().family() != AF_UNIX) return file;
  const auto* address = reinterpret_cast<const sockaddr_un*>(local.data());
  // The bytes of the name alone. On Linux sun_path starts at offset 2, so a size of 14 leaves 12
  // for "/run/a.sock" and its zero byte, and strnlen then gives 11.
  const std::size_t length = local.size() - offsetof(sockaddr_un, sun_path);
  if (length == 0 || address->sun_path[0] == '\0') return file;  // unnamed or abstract: no file
  std::string path(address->sun_path, ::strnlen(address->sun_path, length));
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return file;
  // Set only once lstat has succeeded, so a path_ that is not empty always comes with the device
  // and inode that Remove compares.
  file.path_ = std::move(path);
  file.device_ = status.st_dev;
  file.inode_ = status.st_ino;
  return file;
}

void SocketFile::Remove() {
  if (path_.empty()) return;
  struct stat status {};
  if (::lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace pellaquin
