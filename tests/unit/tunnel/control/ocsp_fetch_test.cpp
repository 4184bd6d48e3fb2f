/*
 * Feeds raw HTTP answers to OcspAnswerBody and checks what comes back: the exact body bytes, or an
 * error with its exact text. Both tests walk a table, so a new case is one more row.
 */
#include "tunnel/control/ocsp_fetch.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(OcspAnswerBody, TakesTheBodyOfACompleteSuccess) {
  struct Case {
    std::string answer;
    std::string body;
  };
  // The last row passes its length because a plain literal would end at the NUL: 15 bytes of
  // status line, 4 of line ends and 6 of body make 25. Only the first blank line ends the headers.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc"},
      {"HTTP/1.1 200\r\ncontent-length:  2 \r\n\r\nabc", "ab"},  // what follows the length is not the body
      {"HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\n\r\nabc", "abc"},  // no length: to the end
      {std::string("HTTP/1.0 200 OK\r\n\r\n\0\r\n\r\nx", 25), std::string("\0\r\n\r\nx", 6)},
  };
  for (const Case& c : cases) {
    auto body = OcspAnswerBody(c.answer);
    ASSERT_TRUE(body) << c.answer << ": " << body.error().Message();
    EXPECT_EQ(*body, c.body);
  }
}

TEST(OcspAnswerBody, RefusesEverythingElse) {
  struct Case {
    std::string answer;
    std::string error;
  };
  // The status must be exactly 200, so 2000 fails though it begins alike. The 23-digit length does
  // not fit 64 bits and is refused, not wrapped or clamped.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n", "the answer ends before its headers do"},
      {"HTTP/1.0 500 Internal Server Error\r\n\r\n", "the responder answered \"HTTP/1.0 500 Internal Server Error\""},
      {"HTTP/1.0 2000 OK\r\n\r\n", "the responder answered \"HTTP/1.0 2000 OK\""},
      {"SPDY 200 OK\r\n\r\n", "the responder answered \"SPDY 200 OK\""},
      {"HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nabc", "the answer is shorter than its Content-Length"},
      {"HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nabc", "the answer's Content-Length is not a byte count"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "the answer's Content-Length is not a byte count"},
  };
  for (const Case& c : cases) {
    auto body = OcspAnswerBody(c.answer);
    ASSERT_FALSE(body) << c.answer;
    EXPECT_EQ(body.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace pellaquin
