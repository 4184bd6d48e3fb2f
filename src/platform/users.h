#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace pellaquin {

struct UserIds {
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
};

// The IDs the background process takes on: the user's, and the named group's
// or, when the group name is empty, the user's primary group. Names are looked
// up as names only, never read as numeric IDs. Errors read
// "user: unknown user NAME" and "group: unknown group NAME".
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

// The login name of the process's real user ID.
Result<std::string> CurrentUserName();

}  // namespace pellaquin
