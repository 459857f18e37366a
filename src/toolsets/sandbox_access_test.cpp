// The installer's streaming run in the real sandbox (bubblewrap): the shell it starts holds none of
// the program's descriptors.
#include "toolsets/sandbox_access.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "runtime/linux_sandbox.hpp"
#include "runtime/runtime.hpp"
#include "testkit/descriptors.hpp"
#include "testkit/skip.hpp"
#include "util/test_tempdir.hpp"

namespace velk::toolsets {
namespace {

using namespace std::chrono_literals;

class StreamingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    runtime::linux_sandbox::Options o;
    o.data_dir = dir_.path();
    o.network = false;
    runtime::linux_sandbox::configure(o);
  }
  void TearDown() override {
    runtime::linux_sandbox::stop();
    runtime::linux_sandbox::configure({});
  }
  util::testing::TempDir dir_;
};

// An install script's shell holds none of the program's sockets, whether or not whoever opened
// them asked for close-on-exec: it lists its own descriptors from inside the sandbox.
TEST_F(StreamingRun, TheShellItStartsHoldsNoneOfTheProgramsSockets) {
  const int sock = testkit::inheritable_socket();
  ASSERT_GE(sock, 0);
  std::string listing;
  auto out = run_streaming("root", "ls -l /proc/$$/fd", 2min, [&](std::string_view line) {
    listing.append(line).append("\n");
  });
  ::close(sock);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->code, 0) << out->stderr_text;
  EXPECT_NE(listing.find("pipe:"), std::string::npos) << listing;  // the listing ran: its output is our pipe
  EXPECT_EQ(testkit::socket_lines(listing), "") << listing;
}

}  // namespace
}  // namespace velk::toolsets
