/*
 * Pins unpadded output in the URL-safe alphabet and a decoder that also takes padding.
 */
#include "base/base64url.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(Base64Url, RoundTripsAndRefusesOtherAlphabets) {
  for (std::string bytes :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xfb\xff\x00", 3)}) {
    EXPECT_EQ(DecodeBase64Url(EncodeBase64Url(bytes)), bytes);
  }
  EXPECT_EQ(EncodeBase64Url("\xfb\xff"), "-_8");
  EXPECT_EQ(DecodeBase64Url("Zm8="), "fo");
  EXPECT_FALSE(DecodeBase64Url("+/8"));
  // One character carries only six bits, too few for a byte.
  EXPECT_FALSE(DecodeBase64Url("Z"));
}

}  // namespace
}  // namespace pellaquin
