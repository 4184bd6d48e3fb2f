/*
 * Loops over write and read until the whole text or input is through, since one call may move only
 * part of it.
 */
#include "base/descriptor_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pellaquin {

int WriteAll(int fd, std::string_view text) {
  std::size_t written = 0;
  return WriteAll(fd, text, written);
}

int WriteAll(int fd, std::string_view text, std::size_t& written) {
  for (written = 0; written < text.size();) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

int ReadAll(int fd, std::string& out, std::size_t limit) {
  char buf[65536];
  for (std::size_t left = limit; left > 0;) {
    // Asking for no more than left keeps bytes past the limit unread in the descriptor.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // End of input and a reached limit both return 0.
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace pellaquin
