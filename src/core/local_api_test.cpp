#include "core/local_api.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "util/test_tempdir.hpp"

namespace velk::core {
namespace {

TEST(LocalApiPort, TakesAWholePortNumberFromTheEnvironmentElseTheFixedOne) {
  struct Case {
    std::optional<const char*> env;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, 18493}, {"", 18493},       {"20000", 20000}, {"0", 0},         {"65535", 65535},
      {"65536", 18493},      {"-1", 18493},     {"80x", 18493},   {" 8080", 18493}, {"port", 18493},
  };
  for (const auto& c : cases) {
    util::testing::ScopedEnv env("VELK_LOCAL_API_PORT", c.env.value_or(""));
    if (!c.env) ::unsetenv("VELK_LOCAL_API_PORT");
    EXPECT_EQ(local_api_port(), c.port) << c.env.value_or("unset");
  }
}

}  // namespace
}  // namespace velk::core
