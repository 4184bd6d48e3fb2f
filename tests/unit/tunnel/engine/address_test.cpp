/*
 * Pins the exact text that HostPort and AsioError produce.
 */
#include "tunnel/engine/address.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pellaquin {
namespace {

// A colon alone triggers the brackets, so an already bracketed host gets a second pair; the port
// is printed unchecked, even -1.
TEST(HostPort, BracketsHostsWithColons) {
  EXPECT_EQ(HostPort("127.0.0.1", 443), "127.0.0.1:443");
  EXPECT_EQ(HostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(HostPort("", 443), ":443");
  EXPECT_EQ(HostPort("[::1]", 443), "[[::1]]:443");
  EXPECT_EQ(HostPort("host", -1), "host:-1");
}

// The empty second argument leaves no trace in the message.
TEST(AsioError, LowerCaseReason) {
  const Error err = AsioError("dial tcp a:1: connect", "", std::error_code(ECONNREFUSED, std::system_category()));
  EXPECT_EQ(err.Message(), "dial tcp a:1: connect: connection refused");
  EXPECT_EQ(err.Code(), ECONNREFUSED);
}

}  // namespace
}  // namespace pellaquin
