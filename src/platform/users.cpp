/*
 * Turns user and group names into numeric IDs, and the real user ID into a login name, through the
 * system's account databases. The queries go through lookUp, which does the retrying, while its
 * callers own the entry and the buffer. Callers test the returned errno before found, which keeps
 * a failed lookup apart from a missing entry.
 */
#include "platform/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pellaquin {
namespace {

// Runs one of the reentrant database lookups (getpwnam_r and its kin),
// growing the buffer until the entry fits. Returns the lookup's errno; 0
// with found false means there is no such entry.
template <typename Entry, typename Lookup>
int lookUp(int sizeHint, Entry& entry, std::vector<char>& buffer, bool& found, Lookup lookup) {
  const long hint = ::sysconf(sizeHint);
  buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    Entry* result = nullptr;
    const int err = lookup(&entry, buffer.data(), buffer.size(), &result);
    // A buffer that starts at 1024 bytes grows to 2048, 4096 and so on. Once it has reached 1 MiB,
    // ERANGE goes back to the caller as an error, so the loop ends.
    if (err == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    found = err == 0 && result != nullptr;
    return err;
  }
}

}  // namespace

Result<UserIds> GetUserIds(const std::string& user, const std::string& group) {
  struct passwd pw {};
  std::vector<char> pwBuffer;
  bool found = false;
  int err = lookUp(_SC_GETPW_R_SIZE_MAX, pw, pwBuffer, found, [&](passwd* e, char* b, std::size_t n, passwd** r) {
    return ::getpwnam_r(user.c_str(), e, b, n, r);
  });
  if (err != 0) return Fail(Error::System("user: lookup username", user, err));
  if (!found) return Fail(Error("user: unknown user " + user));

  UserIds ids{pw.pw_uid, pw.pw_gid};
  // The user's own entry has already supplied the primary group, so the group database isn't
  // consulted.
  if (group.empty()) return ids;

  struct group gr {};
  std::vector<char> grBuffer;
  err = lookUp(_SC_GETGR_R_SIZE_MAX, gr, grBuffer, found, [&](struct group* e, char* b, std::size_t n, struct group** r) {
    return ::getgrnam_r(group.c_str(), e, b, n, r);
  });
  if (err != 0) return Fail(Error::System("user: lookup groupname", group, err));
  if (!found) return Fail(Error("group: unknown group " + group));
  ids.Gid = gr.gr_gid;
  return ids;
}

Result<std::string> CurrentUserName() {
  const uid_t uid = ::getuid();
  struct passwd pw {};
  std::vector<char> buffer;
  bool found = false;
  const int err = lookUp(_SC_GETPW_R_SIZE_MAX, pw, buffer, found, [&](passwd* e, char* b, std::size_t n, passwd** r) {
    return ::getpwuid_r(uid, e, b, n, r);
  });
  if (err != 0) return Fail(Error::System("user: lookup userid", std::to_string(uid), err));
  if (!found) return Fail(Error("user: unknown userid " + std::to_string(uid)));
  // pw_name points into buffer, which is gone after the return, so the name is copied out here.
  return std::string(pw.pw_name);
}

}  // namespace pellaquin
