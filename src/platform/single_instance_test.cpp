/*
 * Exercises claim_instance and send_activation against real Unix sockets, each test in its own
 * temporary folder. A first claim becomes the primary and listens on instance.sock; later claims
 * and requests use the same InstanceOptions, so they meet in the same folder. Requests come out
 * through the handler that set_on_activate installs, here one that fills an Inbox, and the test
 * waits on that Inbox before it reads what arrived.
 */
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

namespace velk::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects activation requests; waits with a deadline, never a fixed pause.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ActivationRequest> got;

  // The handler captures this, so the Inbox has to stay at its address for as long as the handler
  // can be called.
  ActivateFn handler() {
    return [this](const ActivationRequest& r) {
      std::lock_guard lock(mutex);
      got.push_back(r);
      changed.notify_all();
    };
  }
  // The predicate is checked under the lock before the first sleep, so requests that arrived
  // earlier count too. It accepts more than count; a test that needs an exact number also checks
  // size().
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return got.size() >= count; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velk-instance-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, which is why it gets tmpl's own buffer
    // and root_ is set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    options_.dir = root_;
    options_.connect_wait = 200ms;
    options_.io_limit = 2s;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  InstanceOptions options_;
};

TEST_F(SingleInstanceTest, SecondStartReachesTheFirst) {
  auto first = claim_instance(options_);
  ASSERT_FALSE(first.another_running());
  ASSERT_TRUE(first.primary->listening());
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "instance.sock").c_str(), &st), 0);
  // Masking with 0777 leaves the permission bits: only the owner may read or write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = claim_instance(options_);
  EXPECT_TRUE(second.another_running());

  Inbox inbox;
  first.primary->set_on_activate(inbox.handler());
  // The first link carries '?' and '=' to show that such characters arrive unchanged; the next
  // request shows that an empty list is valid.
  ASSERT_TRUE(send_activation({true, {"velk://a?b=1", "velk://c"}}, options_));
  ASSERT_TRUE(send_activation({true, {}}, options_));
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_TRUE(inbox.got[0].show);
  EXPECT_EQ(inbox.got[0].links, (std::vector<std::string>{"velk://a?b=1", "velk://c"}));
  EXPECT_TRUE(inbox.got[1].links.empty());
}

TEST_F(SingleInstanceTest, RequestsBeforeTheHandlerAreKept) {
  auto first = claim_instance(options_);
  ASSERT_TRUE(first.primary);
  // No handler is installed yet, so the primary has to hold this request until set_on_activate is
  // called.
  ASSERT_TRUE(send_activation({true, {"velk://early"}}, options_));
  Inbox inbox;
  first.primary->set_on_activate(inbox.handler());
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].links, std::vector<std::string>{"velk://early"});
}

TEST_F(SingleInstanceTest, LockIsFreedWhenTheFirstEnds) {
  {
    // The inner scope destroys the primary, so the send below finds no listener and the later
    // claim can become primary.
    auto first = claim_instance(options_);
    ASSERT_TRUE(first.primary);
  }
  EXPECT_FALSE(send_activation({true, {}}, options_));  // nobody listens
  // A socket file left behind (a crash) does not stop the next first instance.
  { std::ofstream(root_ / "instance.sock") << "stale"; }
  auto again = claim_instance(options_);
  ASSERT_TRUE(again.primary);
  EXPECT_TRUE(again.primary->listening());
  Inbox inbox;
  again.primary->set_on_activate(inbox.handler());
  EXPECT_TRUE(send_activation({true, {}}, options_));
  EXPECT_TRUE(inbox.wait_for(1));
}

TEST_F(SingleInstanceTest, RefusesPeersOfAnotherUser) {
  InstanceOptions server = options_;
  // The real client runs under getuid(), which now differs from the uid this listener accepts.
  server.allowed_uid = ::getuid() + 1;  // as if this process were someone else
  auto first = claim_instance(server);
  ASSERT_TRUE(first.primary);
  Inbox inbox;
  first.primary->set_on_activate(inbox.handler());
  EXPECT_FALSE(send_activation({true, {"velk://x"}}, options_));

  // And a later start refuses to talk to a listener that is not its own user's.
  first.primary.reset();
  // This claim can be primary only because the reset above gave up the first one.
  auto mine = claim_instance(options_);
  ASSERT_TRUE(mine.primary);
  Inbox mine_inbox;
  mine.primary->set_on_activate(mine_inbox.handler());
  InstanceOptions client = options_;
  // Now the roles are swapped: the listener accepts this user, but the client expects a different
  // owner.
  client.allowed_uid = ::getuid() + 1;
  EXPECT_FALSE(send_activation({true, {"velk://y"}}, client));
  // A proper request afterwards is the only one that arrives.
  ASSERT_TRUE(send_activation({true, {"velk://z"}}, options_));
  ASSERT_TRUE(mine_inbox.wait_for(1));
  EXPECT_EQ(mine_inbox.size(), 1u);
  EXPECT_EQ(mine_inbox.got[0].links, std::vector<std::string>{"velk://z"});
  EXPECT_EQ(inbox.size(), 0u);
}

TEST_F(SingleInstanceTest, IgnoresMalformedRequests) {
  auto first = claim_instance(options_);
  ASSERT_TRUE(first.primary);
  Inbox inbox;
  first.primary->set_on_activate(inbox.handler());
  // Three bad requests: an unknown first line, one without the closing "end" line, and 70000 bytes
  // with no line break. Shutting down the write side after each one gives the listener an end of
  // input, while this side can still read a reply.
  for (std::string garbage : {std::string("hello\nend\n"), std::string("velk-activate 1\nshow\n"),
                              std::string(70000, 'x')}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (root_ / "instance.sock").string();
    // The extra byte copies the terminating zero along with the path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char reply[8];
    // Both 0 (closed) and -1 (connection reset) count as a refusal.
    EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0);  // no "ok"
    ::close(fd);
  }
  ASSERT_TRUE(send_activation({false, {"velk://after"}}, options_));
  ASSERT_TRUE(inbox.wait_for(1));
  // A count of one shows that none of the bad requests reached the handler, and that the listener
  // still works after them.
  EXPECT_EQ(inbox.size(), 1u);
  EXPECT_FALSE(inbox.got[0].show);
}

TEST_F(SingleInstanceTest, WorksInAFolderTooLongForASocketPath) {
  // The two names alone take 121 characters with the slash between them, more than the 108 bytes
  // of sun_path on Linux, while each stays within the usual limit for one file name.
  fs::path deep = root_ / std::string(60, 'a') / std::string(60, 'b');
  fs::create_directories(deep);
  options_.dir = deep;
  auto first = claim_instance(options_);
  ASSERT_TRUE(first.primary);
  ASSERT_TRUE(first.primary->listening());
  EXPECT_TRUE(claim_instance(options_).another_running());
  Inbox inbox;
  first.primary->set_on_activate(inbox.handler());
  ASSERT_TRUE(send_activation({true, {"velk://deep"}}, options_));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].links, std::vector<std::string>{"velk://deep"});
}

}  // namespace
}  // namespace velk::platform
