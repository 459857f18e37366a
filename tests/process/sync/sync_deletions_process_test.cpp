// A person's deletion of a root's last files, in two running programs of one account and the stub
// cloud: the last chat, the last code session and the only skill deleted on one computer stay
// deleted on both, run after run and after a restart of both; a cloud that lost a root's files
// still gets them back from the computer that holds them.
#include <signal.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "process/sync/sync_program_fixture.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class SyncDeletions : public testing::SyncDevices {
 protected:
  // The devices' own timed runs stay out of the test's steps.
  int time_percent() const override { return 100; }
  static fs::path data(const Device& d) { return d.home / ".velk"; }
  bool in_cloud(const std::string& root, const std::string& path) {
    auto store = stub_.sync_store();
    return store.roots[root].contains(path);
  }
};

TEST_F(SyncDeletions, TheLastChatSessionAndSkillDeletedOnOneComputerStayDeleted) {
  pid_t pid_a = -1, pid_b = -1;
  auto a = start_device("a", &pid_a);
  ASSERT_TRUE(a);
  ASSERT_TRUE(settled(*a));
  auto b = start_device("b", &pid_b);
  ASSERT_TRUE(b);
  ASSERT_TRUE(settled(*b));

  const json turn = {{"id", "t1"}, {"status", "completed"}, {"answer", "hello"}};
  invoke(a->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "private"}, {"turns", {turn}}}}});
  const json session =
      invoke(a->page, "code_call", {{"method", "new_session"}, {"params", {{"folder", "demo"}, {"mode", "ask"}}}});
  ASSERT_TRUE(session.contains("id")) << session;
  const std::string session_id = session["id"];
  const std::string session_file = session_id + ".json";
  write_file(data(*a) / "skills" / "tidy" / "SKILL.md", "---\nname: tidy\ndescription: tidies\n---\nTidy up.\n");
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  // What is deleted, root by root: the file in the cloud and where it stands on each computer.
  struct Gone {
    std::string root, path;
    fs::path on_a, on_b;
  };
  const std::vector<Gone> gone = {
      {"chats", "c1.json", data(*a) / "chats" / "c1.json", data(*b) / "chats" / "c1.json"},
      {"code", session_file, data(*a) / "code" / "sessions" / session_file, data(*b) / "code" / "sessions" / session_file},
      {"skills", "tidy/SKILL.md", data(*a) / "skills" / "tidy" / "SKILL.md", data(*b) / "skills" / "tidy" / "SKILL.md"},
  };
  for (const auto& g : gone) ASSERT_TRUE(fs::exists(g.on_b)) << g.root << " reached B";

  EXPECT_TRUE(invoke(b->page, "delete_chat", {{"id", "c1"}}).is_null());
  invoke(b->page, "code_call", {{"method", "delete_session"}, {"params", {{"id", session_id}}}});
  EXPECT_TRUE(invoke(b->page, "delete_skill", {{"slug", "tidy"}}).is_null());
  for (const auto& g : gone) ASSERT_FALSE(fs::exists(g.on_b)) << g.root << " deleted on B";
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");
  // Both restart; their runs after connecting go, then one run each.
  auto restart = [&](const Device& d, pid_t& pid) -> std::optional<Device> {
    ::kill(pid, SIGKILL);
    wait_exit(pid);
    auto page = launch_in(d.home, &pid);
    if (!page) return std::nullopt;
    return Device{d.home, *page};
  };
  auto a2 = restart(*a, pid_a);
  ASSERT_TRUE(a2);
  auto b2 = restart(*b, pid_b);
  ASSERT_TRUE(b2);
  ASSERT_TRUE(settled(*a2));
  ASSERT_TRUE(settled(*b2));
  ASSERT_EQ(sync(*a2), "");
  ASSERT_EQ(sync(*b2), "");
  int back = 0;
  for (const auto& g : gone) {
    EXPECT_FALSE(fs::exists(g.on_a)) << g.root << ": back on A";
    EXPECT_FALSE(fs::exists(g.on_b)) << g.root << ": back on B";
    EXPECT_FALSE(in_cloud(g.root, g.path)) << g.root << ": back in the cloud";
    back += fs::exists(g.on_a) + fs::exists(g.on_b);
  }
  EXPECT_EQ(back, 0) << "of " << 2 * gone.size() << " deleted files back";
  bool listed = false;
  for (const auto& c : invoke(a2->page, "list_chats")) listed = listed || c.value("id", "") == "c1";
  EXPECT_FALSE(listed) << "A lists the deleted chat";

  // A cloud that lost a root's files, all of them: the computer that holds them sends them again.
  invoke(a2->page, "save_chat", {{"chat", {{"id", "c2"}, {"title", "kept"}, {"turns", {turn}}}}});
  ASSERT_EQ(sync(*a2), "");
  ASSERT_EQ(sync(*b2), "");
  ASSERT_TRUE(fs::exists(data(*b2) / "chats" / "c2.json"));
  stub_.with_sync([](auto& s) { s.roots.erase("chats"); });
  ASSERT_EQ(sync(*b2), "");
  EXPECT_TRUE(fs::exists(data(*b2) / "chats" / "c2.json")) << "deleted on B for a cloud that lost it";
  EXPECT_TRUE(in_cloud("chats", "c2.json")) << "not sent again";
  ASSERT_EQ(sync(*a2), "");
  EXPECT_TRUE(fs::exists(data(*a2) / "chats" / "c2.json"));
}

}  // namespace
}  // namespace velk::app
