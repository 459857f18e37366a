// Two accounts on one computer, in the running program, against a stub cloud that keeps each
// account's files apart: what the sync last synced belongs to the account it synced with, so
// signing in with another account (new, all but empty) deletes nothing here, and the files go up to it
// as new ones; signing back into the first account loses nothing either.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "process/sync/sync_program_fixture.hpp"
#include "testkit/cloud_stub.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class SyncAccounts : public testing::SyncDevices {
 protected:
  // The program's own timed runs stay out of the test's steps; the run after connecting does not.
  int time_percent() const override { return 100; }

  static bool signed_out(const Device& d) {
    invoke(d.page, "cloud_logout");
    return testing::wait_until([&] { return invoke(d.page, "cloud_status")["logged_in"] == false; });
  }

  // The files of the synced folders here, as root and path the way the cloud names them.
  static std::set<std::pair<std::string, std::string>> files_here(const Device& d) {
    const fs::path data = d.home / ".velk";
    std::set<std::pair<std::string, std::string>> out;
    const std::map<std::string, fs::path> folders = {{"chats", data / "chats"},
                                                     {"skills", data / "skills"},
                                                     {"profile", data / "profile"},
                                                     {"memory:default", d.vault()}};
    for (const auto& [root, folder] : folders) {
      if (!fs::exists(folder)) continue;
      for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out.emplace(root, fs::relative(e.path(), folder).generic_string());
    }
    if (fs::exists(data / "heartbeats.json")) out.emplace("state", "heartbeats.json");
    return out;
  }
  std::set<std::pair<std::string, std::string>> files_in_cloud() {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& [root, files] : stub_.sync_store().roots)
      for (const auto& [path, f] : files) out.emplace(root, path);
    return out;
  }
  static std::size_t missing(const std::set<std::pair<std::string, std::string>>& want,
                             const std::set<std::pair<std::string, std::string>>& have) {
    std::size_t n = 0;
    for (const auto& f : want) n += have.contains(f) ? 0 : 1;
    return n;
  }
};

TEST_F(SyncAccounts, SigningInWithAnotherAccountDeletesNothingHereAndTheFilesGoUpAsNew) {
  auto pc = start_device("pc");
  ASSERT_TRUE(pc);
  ASSERT_TRUE(settled(*pc));
  const fs::path data = pc->home / ".velk";
  const json turn = {{"id", "t1"}, {"status", "completed"}, {"answer", "hello"}};
  invoke(pc->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "a chat"}, {"turns", {turn}}}}});
  write_file(data / "skills" / "tidy" / "SKILL.md", "---\nname: tidy\ndescription: tidies\n---\nTidy up.\n");
  write_file(data / "profile" / "about.md", "Ada, who writes programs.\n");
  constexpr int kNotes = 12;
  for (int i = 0; i < kNotes; ++i)
    invoke(pc->page, "write_memory_note", {{"id", "note-" + std::to_string(i)}, {"content", "note " + std::to_string(i)}});
  const json heartbeat = add_heartbeat(pc->page, "Daily");
  ASSERT_TRUE(heartbeat.contains("id")) << heartbeat;
  ASSERT_EQ(sync(*pc), "");
  const auto made = files_here(*pc);
  ASSERT_GE(made.size(), static_cast<std::size_t>(kNotes + 4));
  ASSERT_EQ(missing(made, files_in_cloud()), 0u) << "A's cloud holds every file";

  // Signed out; B, a new account with nothing in its cloud, signs in; its run after connecting
  // goes, then a sync-now run.
  ASSERT_TRUE(signed_out(*pc));
  stub_.switch_account("bob@example.org", "tok-bob-51d2");
  ASSERT_TRUE(stub_.sync_store().roots.empty()) << "B's cloud starts empty";
  // All but one note: another computer of B's put it there. (A cloud with nothing of a root is
  // never taken for deletions; this one lists something.)
  stub_.with_sync([](auto& s) { s.roots["memory:default"]["from-b.md"] = {"B's own note", 1'700'000'000, false}; });
  ASSERT_TRUE(sign_in(pc->page));
  ASSERT_TRUE(settled(*pc));
  ASSERT_EQ(sync(*pc), "");
  const auto after_b = files_here(*pc);
  EXPECT_EQ(missing(made, after_b), 0u) << "local files deleted by B's runs";
  EXPECT_EQ(missing(made, files_in_cloud()), 0u) << "B's cloud holds them as new files";
  EXPECT_EQ(read(pc->vault() / "from-b.md"), "B's own note");
  for (const std::string& root : {"chats", "state", "memory:default"})
    EXPECT_EQ(root_state(*pc, root).value("deleted", -1), 0) << root_state(*pc, root);

  // Back to A: its cloud still holds its files, and nothing here goes.
  ASSERT_TRUE(signed_out(*pc));
  stub_.switch_account("ada@example.org", "tok-7f3a9c");
  ASSERT_TRUE(sign_in(pc->page));
  ASSERT_TRUE(settled(*pc));
  ASSERT_EQ(sync(*pc), "");
  EXPECT_EQ(missing(made, files_here(*pc)), 0u) << "local files deleted after signing back into A";
  EXPECT_EQ(missing(made, files_in_cloud()), 0u) << "A's cloud lost files";
  bool listed = false;
  for (const auto& h : invoke(pc->page, "list_heartbeats")) listed = listed || h["id"] == heartbeat["id"];
  EXPECT_TRUE(listed);
}

// The same account whose cloud lost a root's files: the files here are not taken for deletions.
TEST_F(SyncAccounts, ACloudThatLostARootsFilesGetsThemBackInsteadOfDeletingThemHere) {
  auto pc = start_device("pc");
  ASSERT_TRUE(pc);
  ASSERT_TRUE(settled(*pc));
  for (int i = 0; i < 5; ++i)
    invoke(pc->page, "write_memory_note", {{"id", "kept-" + std::to_string(i)}, {"content", "kept " + std::to_string(i)}});
  ASSERT_EQ(sync(*pc), "");
  const auto made = files_here(*pc);
  stub_.with_sync([](auto& s) { s.roots.erase("memory:default"); });
  ASSERT_EQ(sync(*pc), "");
  EXPECT_EQ(missing(made, files_here(*pc)), 0u);
  EXPECT_EQ(missing(made, files_in_cloud()), 0u);
  EXPECT_EQ(root_state(*pc, "memory:default").value("deleted", -1), 0);
}

}  // namespace
}  // namespace velk::app
