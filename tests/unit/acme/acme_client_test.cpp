/*
 * Checks that ProblemText reduces an ACME problem document to one line of text, whichever of its
 * members are present.
 */
#include "acme/acme_client.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(ProblemText, ShortensTheTypeAndKeepsTheDetail) {
  using Json = nlohmann::json;
  EXPECT_EQ(ProblemText(Json{{"type", "urn:ietf:params:acme:error:unauthorized"}, {"detail", "no"}}),
            "unauthorized: no");
  EXPECT_EQ(ProblemText(Json{{"type", "about:blank"}}), "about:blank");
  EXPECT_EQ(ProblemText(Json{{"detail", "only this"}}), "only this");
  // With exceptions off, a failed parse gives a discarded value, which ProblemText must accept.
  EXPECT_EQ(ProblemText(Json::parse("<html>", nullptr, false)), "no problem document");
  EXPECT_EQ(ProblemText(Json{{"type", 5}}), "no problem document");
}

}  // namespace
}  // namespace pellaquin
