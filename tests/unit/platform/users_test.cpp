/*
 * Checks the lookup of user and group names in the system's databases, comparing the results of
 * GetUserIds and CurrentUserName with what getpwnam, getgrnam and getpwuid return. An empty group
 * name selects the user's primary group. The machine running it needs a nobody user and a users
 * group.
 */
#include "platform/users.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace pellaquin {
namespace {

TEST(GetUserIds, UserWithPrimaryOrNamedGroup) {
  const passwd* nobody = ::getpwnam("nobody");
  const group* users = ::getgrnam("users");
  ASSERT_NE(nobody, nullptr);
  ASSERT_NE(users, nullptr);
  // If both groups had the same ID, the "nobody" rows could not tell the named group from the
  // primary one.
  ASSERT_NE(nobody->pw_gid, users->gr_gid);

  struct Case {
    const char* user;
    const char* group;
    std::uint32_t uid;
    std::uint32_t gid;
  };
  // The IDs are copied into the table because getpwnam and getgrnam return static storage that a
  // later lookup may overwrite.
  const Case cases[] = {
      {"root", "", 0, 0},
      {"nobody", "", nobody->pw_uid, nobody->pw_gid},
      {"nobody", "users", nobody->pw_uid, users->gr_gid},
      {"root", "users", 0, users->gr_gid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.group);
    const auto ids = GetUserIds(c.user, c.group);
    ASSERT_TRUE(ids) << ids.error().Message();
    EXPECT_EQ(ids->Uid, c.uid);
    EXPECT_EQ(ids->Gid, c.gid);
  }
}

TEST(GetUserIds, UnknownNamesAreErrors) {
  struct Case {
    const char* user;
    const char* group;
    const char* message;
  };
  // In the second row only the user is unknown to the system, so a valid group must not hide that
  // error.
  const Case cases[] = {
      {"pellaquin-no-such-user", "", "user: unknown user pellaquin-no-such-user"},
      {"pellaquin-no-such-user", "users", "user: unknown user pellaquin-no-such-user"},
      {"0", "", "user: unknown user 0"},  // digits are a name, not an ID
      {"", "", "user: unknown user "},
      {"root", "pellaquin-no-such-group", "group: unknown group pellaquin-no-such-group"},
      {"root", "0", "group: unknown group 0"},
  };
  for (const Case& c : cases) {
    const auto ids = GetUserIds(c.user, c.group);
    ASSERT_FALSE(ids) << c.user << ":" << c.group;
    EXPECT_EQ(ids.error().Message(), c.message);
  }
}

TEST(CurrentUserName, IsTheRealUsersLoginName) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const auto name = CurrentUserName();
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, me->pw_name);
}

}  // namespace
}  // namespace pellaquin
