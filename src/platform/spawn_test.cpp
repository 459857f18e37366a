#include "platform/spawn.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "testkit/descriptors.hpp"
#include "util/test_tempdir.hpp"

namespace velk::platform {
namespace {

// A helper the program starts (the opener, the system settings) holds none of its descriptors,
// whether or not whoever opened them asked for close-on-exec.
TEST(RunHelper, AStartedHelperHoldsNoneOfTheProgramsSockets) {
  const int sock = testkit::inheritable_socket();
  ASSERT_GE(sock, 0);
  util::testing::TempDir tmp;
  const auto listing = tmp.path() / "fds.txt";
  auto code = run_helper({"/bin/sh", "-c", "ls -l /proc/$$/fd > '" + listing.string() + "' 2>&1"},
                         std::chrono::minutes(2));
  ::close(sock);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  std::ifstream in(listing);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("/dev/null"), std::string::npos) << text.str();  // the listing ran
  EXPECT_EQ(testkit::socket_lines(text.str()), "") << text.str();
}

}  // namespace
}  // namespace velk::platform
