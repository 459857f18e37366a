// The program users run is built with the product kind of build values: a test hook set in its
// environment changes nothing about how it reaches the sandbox.
#include <gtest/gtest.h>

#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "util/test_tempdir.hpp"

namespace velk::runtime {
namespace {

TEST(RuntimeInTheProduct, TheNoSandboxHookIsNotRead) {
  util::testing::ScopedEnv off("VELK_TEST_NO_SANDBOX", "1");
  EXPECT_NE(sandbox_command("velk", {"true"}).program, kNoSandboxInTests);
  EXPECT_EQ(sandbox_installed(), linux_sandbox::program_found("bwrap"));
}

}  // namespace
}  // namespace velk::runtime
