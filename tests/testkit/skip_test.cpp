/*
 * Runs the skip macro under several values of CI and checks the kind and text of the result it
 * records. The results are intercepted, so the expected skips and failures do not become this
 * test's own.
 */
#include "testkit/skip.hpp"

#include <gtest/gtest-spi.h>

#include <optional>

#include "util/test_tempdir.hpp"

namespace velk::testkit {
namespace {

// The macro returns from the function it stands in, so it needs this void one; inside the test it
// would end the loop.
void needs_a_program() { VELK_SKIP_OR_FAIL() << "frobnicate is not installed"; }

TEST(SkipOrFail, SkipsLocallyAndFailsUnderCiNamingWhatIsMissing) {
  struct Case {
    std::optional<std::string> ci;
    ::testing::TestPartResult::Type type;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, ::testing::TestPartResult::kSkip, "frobnicate is not installed"},
      {"false", ::testing::TestPartResult::kSkip, "frobnicate is not installed"},
      {"1", ::testing::TestPartResult::kSkip, "frobnicate is not installed"},
      {"true", ::testing::TestPartResult::kFatalFailure, "missing under CI=true: frobnicate is not installed"},
  };
  for (const auto& c : cases) {
    const std::string ci_text = c.ci.value_or("(unset)");
    util::testing::ScopedEnv ci("CI", c.ci.value_or(""));
    // Unset and empty are different cases: only here does getenv() return null.
    if (!c.ci) ::unsetenv("CI");
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      needs_a_program();
    }
    // The reporter's scope has ended, so these checks report to the real test again. Stopping here
    // on a wrong count keeps the index below valid.
    ASSERT_EQ(results.size(), 1) << ci_text;
    EXPECT_EQ(results.GetTestPartResult(0).type(), c.type) << ci_text;
    EXPECT_EQ(std::string(results.GetTestPartResult(0).message()), c.message) << ci_text;
  }
}

}  // namespace
}  // namespace velk::testkit
