#include "tls/cert_material.h"

#include <gtest/gtest.h>

namespace pellaquin {
namespace {

TEST(ResolveConfigName, JoinsRelativeNamesToTheConfigurationsDirectory) {
  const struct {
    const char* config;
    const char* name;
    const char* want;
  } cases[] = {
      {"/etc/pellaquin/config.json", "certs/server.pem", "/etc/pellaquin/certs/server.pem"},
      {"/etc/pellaquin/config.json", "../keys/server.key", "/etc/keys/server.key"},
      {"/etc/pellaquin/config.json", " \tcerts//./a.pem \n", "/etc/pellaquin/certs/a.pem"},
      {"/etc/pellaquin/config.json", "/abs//x/../y.pem", "/abs//x/../y.pem"},  // absolute: as written
      {"/etc/pellaquin/config.json", "  ", ""},
      {"config.json", "server.pem", "server.pem"},
      {"config.json", "./a/../server.pem", "server.pem"},
      {"conf/../x/config.json", "../a.pem", "a.pem"},
      {"../config.json", "a.pem", "../a.pem"},
      {"/config.json", "../a.pem", "/a.pem"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveConfigName(c.config, c.name), c.want) << c.config << " " << c.name;
}

}  // namespace
}  // namespace pellaquin
