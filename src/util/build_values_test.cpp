// Trusted keys and digests are build values: only a test build takes them from the environment.
#include "util/build_values.hpp"

#include <gtest/gtest.h>

#include "util/test_tempdir.hpp"

namespace velk::util {
namespace {

using testing::ScopedEnv;

TEST(TrustedValue, OnlyATestBuildTakesItFromTheEnvironment) {
  {
    ScopedEnv set("VELK_TRUSTED_PROBE", "from-the-environment");
    EXPECT_EQ(trusted_value_in<false>("VELK_TRUSTED_PROBE", "built-in"), "built-in");
    EXPECT_EQ(trusted_value_in<true>("VELK_TRUSTED_PROBE", "built-in"), "from-the-environment");
    EXPECT_EQ(trusted_value("VELK_TRUSTED_PROBE", "built-in"), test_build() ? "from-the-environment" : "built-in");
  }
  // An empty variable replaces nothing, even in a test build.
  ScopedEnv empty("VELK_TRUSTED_PROBE", "");
  EXPECT_EQ(trusted_value_in<true>("VELK_TRUSTED_PROBE", "built-in"), "built-in");
}

}  // namespace
}  // namespace velk::util
