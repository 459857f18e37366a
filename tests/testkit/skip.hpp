#pragma once
// A test that needs a program or a privilege this machine lacks skips on a developer's machine;
// under CI=true it fails and names what is missing instead, so a set-up gap never passes as a skip.
//
//   if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
//
// Like GTEST_SKIP it returns from the current function (a void one). Header only: every test
// binary can use it without linking the test kit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace velk::testkit {

// True when the environment says CI=true.
inline bool under_ci() {
  const char* value = std::getenv("CI");
  return value != nullptr && std::string_view(value) == "true";
}

}  // namespace velk::testkit

#define VELK_SKIP_OR_FAIL()                                                                   \
  return GTEST_MESSAGE_("", ::velk::testkit::under_ci() ? ::testing::TestPartResult::kFatalFailure \
                                                        : ::testing::TestPartResult::kSkip)        \
         << (::velk::testkit::under_ci() ? "missing under CI=true: " : "")
