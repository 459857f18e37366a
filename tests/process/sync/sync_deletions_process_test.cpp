// A person's deletion of a root's last files, in two running programs of one account and the stub
// cloud: the last chat, the last code session and the only skill deleted on one computer stay
// deleted on both, run after run and after a restart of both; a cloud that lost a root's files
// still gets them back from the computer that holds them.
#include <signal.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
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

// Skills the window's review deletes wait in this computer's trash ("skills/.trash"): the trash never
// goes up, a trash an earlier version sent up is neither fetched nor deleted, and the deletion
// itself still reaches the other computer.
TEST_F(SyncDeletions, ASkillsTrashStaysOnItsComputerAndTheDeletionTravels) {
  auto a = start_device("a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(settled(*a));
  auto b = start_device("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(settled(*b));
  // Deleted yesterday on a computer of the earlier version (the trash keeps 30 days).
  const auto yesterday = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(24)).count();
  const std::string older_trash = ".trash/old-" + std::to_string(yesterday) + "/SKILL.md";
  const std::string older_bytes = "---\nname: old\ndescription: thrown away\n---\nOld.\n";
  stub_.with_sync([&](auto& s) { s.roots["skills"][older_trash] = {older_bytes, yesterday}; });
  for (const std::string slug : {"tidy", "keep"})
    write_file(data(*a) / "skills" / slug / "SKILL.md",
               "---\nname: " + slug + "\ndescription: " + slug + "s\n---\nDo " + slug + ".\n");
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_TRUE(fs::exists(data(*b) / "skills" / "tidy" / "SKILL.md"));

  // The skills review's delete, which keeps the skill in the trash.
  const json applied = invoke(a->page, "skills_review_apply",
                              {{"verdicts", json::array({json{{"slug", "tidy"}, {"action", "delete"}}})}});
  ASSERT_EQ(applied.value("deleted", 0), 1) << applied;
  const json trash_a = invoke(a->page, "skills_trash");
  auto slugs = [](const json& trash) {
    std::vector<std::string> out;
    for (const auto& e : trash) out.push_back(e.value("slug", ""));
    return out;
  };
  EXPECT_EQ(slugs(trash_a), std::vector<std::string>{"tidy"}) << "A's trash, before its run: " << trash_a;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(sync(*a), "");
    ASSERT_EQ(sync(*b), "");
  }

  std::vector<std::string> cloud_trash;
  const auto store = stub_.sync_store();
  for (const auto& [path, f] : store.roots.at("skills"))
    if (path.starts_with(".trash")) cloud_trash.push_back(path);
  auto trash_files = [](const Device& d) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data(d) / "skills" / ".trash", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), data(d) / "skills").generic_string());
    return out;
  };
  EXPECT_EQ(cloud_trash, std::vector<std::string>{older_trash}) << "the cloud holds the older trash only";
  const auto older = store.roots.at("skills").find(older_trash);
  EXPECT_TRUE(older != store.roots.at("skills").end() && older->second.bytes == older_bytes)
      << "the older trash is kept as it was";
  EXPECT_FALSE(in_cloud("skills", "tidy/SKILL.md")) << "the deletion went up";
  EXPECT_TRUE(in_cloud("skills", "keep/SKILL.md"));
  EXPECT_FALSE(fs::exists(data(*b) / "skills" / "tidy")) << "the deletion reached B";
  EXPECT_TRUE(fs::exists(data(*b) / "skills" / "keep" / "SKILL.md"));
  EXPECT_EQ(trash_files(*b), std::vector<std::string>{}) << "B holds no trash of A's or of the older version's";
  EXPECT_EQ(trash_files(*a), std::vector<std::string>{".trash/" + trash_a[0].value("id", "") + "/SKILL.md"})
      << "A's trash holds its deleted skill, and nothing from the cloud";
  EXPECT_EQ(slugs(invoke(b->page, "skills_trash")), std::vector<std::string>{});
  EXPECT_EQ(slugs(invoke(a->page, "skills_trash")), std::vector<std::string>{"tidy"});
}

}  // namespace
}  // namespace velk::app
