#include "platform/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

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

// A waited helper's exit code comes back, and what it left running ends with it.
TEST(RunHelper, WhatAWaitedHelperLeftRunningEndsWithIt) {
  util::testing::TempDir tmp;
  const auto pid_file = tmp.path() / "left.pid";
  auto code = run_helper({"/bin/sh", "-c", "sleep 600 & echo $! > '" + pid_file.string() + "'; exit 3"},
                         std::chrono::minutes(2));
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 3);
  std::ifstream in(pid_file);
  pid_t left = 0;
  ASSERT_TRUE(in >> left);
  // Gone, or a zombie whose parent has yet to reap it.
  const auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(left) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended()) << "the helper's sleep " << left << " outlived it";
  if (!ended()) ::kill(left, SIGKILL);
}

TEST(RunHelper, AMissingProgramIsNotFound) {
  auto code = run_helper({"velk-no-such-helper"}, std::chrono::seconds(30));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "not_found");
}

}  // namespace
}  // namespace velk::platform
