/*
 * Normalises slash-separated paths by their text; Join, Dir and Abs hand their work to Clean. Only
 * Abs asks the system for anything: the current directory, for a relative path.
 */
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pellaquin::path {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingDotDots = 0;  // ".." elements that cannot be resolved in a relative path
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The first leadingDotDots entries are kept ".." elements that nothing may cancel:
      // "a/../../b" pops "a", keeps the second ".." and gives "../b". A rooted path drops the
      // surplus instead, so "/../a" gives "/a".
      if (parts.size() > leadingDotDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view first, std::string_view second) {
  if (first.empty() && second.empty()) return "";
  if (first.empty()) return Clean(second);
  if (second.empty()) return Clean(first);
  std::string joined(first);
  joined += '/';
  joined += second;
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" is cut to "/"; an empty text would be cleaned to ".".
  return Clean(path.substr(0, slash + 1));
}

bool IsAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Fail(Error::System("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at getcwd's terminator, or its zero padding would end up inside the joined
  // path.
  cwd.resize(cwd.find('\0'));
  return Join(cwd, path);
}

}  // namespace pellaquin::path
