// The program users run is built with this kind of build_values: whatever its environment says,
// no trusted value is replaced and no test hook is read.
#include <gtest/gtest.h>

#include "util/build_values.hpp"
#include "util/test_tempdir.hpp"

namespace velk::util {
namespace {

TEST(ProductBuildValues, TheEnvironmentReplacesNothing) {
  EXPECT_FALSE(test_build());
  // Without the maker's values the sandbox's set-up builds Debian, and the texts say so.
  EXPECT_EQ(sandbox_os_name(), "Debian 12");
  for (const char* name : {"VELK_SANDBOX_IMAGE_KEY", "VELK_SANDBOX_BASE_SHA256", "VELK_HEARTBEAT_TICK_MS",
                           "VELK_CLOUD_TIME_PERCENT", "VELK_SANDBOX_ROOT_CACHE"}) {
    testing::ScopedEnv set(name, "from-the-environment");
    EXPECT_EQ(trusted_value(name, "built-in"), "built-in") << name;
    EXPECT_EQ(test_env(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace velk::util
