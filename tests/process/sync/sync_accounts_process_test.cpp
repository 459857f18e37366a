// Two accounts on one computer, in the running program, against a stub cloud that keeps each
// account's files apart: what the sync last synced belongs to the account it synced with, so
// signing in with another account (new, all but empty) deletes nothing here, and the files go up to it
// as new ones; signing back into the first account loses nothing either.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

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
  // The records as an older program kept them: directly in cloud/base, no account folder.
  static void make_records_flat(const Device& d) {
    const fs::path bases = d.home / ".velk" / "cloud" / "base";
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(bases))
      if (e.is_directory()) folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u) << "one account's records";
    // (The marks a root keeps in the cloud came with this version: an older one kept no record of them.)
    std::vector<fs::path> records;
    for (const auto& e : fs::directory_iterator(folders[0])) records.push_back(e.path());
    for (const auto& file : records)
      if (file.filename().string().ends_with(".root.json")) fs::remove(file);
      else fs::rename(file, bases / file.filename());
    fs::remove(folders[0]);
  }
  static std::size_t upload_requests(const testkit::CloudLinkStub& stub) {
    std::size_t n = stub.requests_to("/api/sync/upload").size();
    for (const auto& r : stub.requests_to("/api/sync/part")) n += r.method == "POST" ? 1 : 0;
    return n;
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

// Records from the previous version (flat in cloud/base) belong to the account signed in at the
// update, and to no other: that account keeps them and sends nothing again; with nobody signed in
// then, a second account whose cloud holds a note and a chat of its own takes this computer's files
// as new ones and deletes none of them.
TEST_F(SyncAccounts, OlderRecordsGoOnlyToTheAccountSignedInAtTheUpdate) {
  pid_t pid = -1;
  auto pc = start_device("pc", &pid);
  ASSERT_TRUE(pc);
  ASSERT_TRUE(settled(*pc));
  const fs::path data = pc->home / ".velk";
  const json turn = {{"id", "t1"}, {"status", "completed"}, {"answer", "hello"}};
  invoke(pc->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "a chat"}, {"turns", {turn}}}}});
  write_file(data / "skills" / "tidy" / "SKILL.md", "---\nname: tidy\ndescription: tidies\n---\nTidy up.\n");
  write_file(data / "profile" / "about.md", "Ada, who writes programs.\n");
  ASSERT_TRUE(add_heartbeat(pc->page, "Daily").contains("id"));
  constexpr std::size_t kFiles = 60;
  for (int i = 0; files_here(*pc).size() < kFiles; ++i)
    invoke(pc->page, "write_memory_note", {{"id", "note-" + std::to_string(i)}, {"content", "note " + std::to_string(i)}});
  ASSERT_EQ(sync(*pc), "");
  const auto made = files_here(*pc);
  ASSERT_EQ(made.size(), kFiles);
  ASSERT_EQ(missing(made, files_in_cloud()), 0u);
  auto restart = [&]() -> std::optional<Device> {
    ::kill(pid, SIGKILL);
    wait_exit(pid);
    make_records_flat(*pc);
    auto page = launch_in(pc->home, &pid);
    if (!page) return std::nullopt;
    return Device{pc->home, *page};
  };

  // 1. Updated while signed in: the records are that account's; its runs send nothing again.
  const std::size_t uploads_before = upload_requests(stub_);
  auto same = restart();
  ASSERT_TRUE(same);
  ASSERT_TRUE(settled(*same));
  ASSERT_EQ(sync(*same), "");
  EXPECT_EQ(upload_requests(stub_) - uploads_before, 0u) << "files sent twice";
  EXPECT_EQ(missing(made, files_here(*same)), 0u);
  EXPECT_FALSE(fs::exists(data / "cloud" / "base" / "chats.json"));

  // 2. Signed out at the update; then B, whose other computer left a note and a chat in its cloud.
  ASSERT_TRUE(signed_out(*same));
  auto updated = restart();
  ASSERT_TRUE(updated);
  stub_.switch_account("bob@example.org", "tok-bob-51d2");
  stub_.with_sync([](auto& s) {
    s.roots["memory:default"]["from-b.md"] = {"B's own note", 1'700'000'000, false};
    s.roots["chats"]["cb.json"] = {R"({"id":"cb","title":"B's chat","turns":[]})", 1'700'000'000, false};
  });
  ASSERT_TRUE(sign_in(updated->page));
  ASSERT_TRUE(settled(*updated));
  ASSERT_EQ(sync(*updated), "");
  const auto here = files_here(*updated);
  EXPECT_EQ(missing(made, here), 0u) << "of " << made.size() << " local files, deleted by B's runs";
  EXPECT_EQ(missing(made, files_in_cloud()), 0u) << "of " << made.size() << ", missing in B's cloud";
  EXPECT_TRUE(here.contains({"memory:default", "from-b.md"}));
  EXPECT_TRUE(here.contains({"chats", "cb.json"}));
  for (const std::string& root : {"chats", "state", "memory:default", "skills", "profile"})
    EXPECT_EQ(root_state(*updated, root).value("deleted", -1), 0) << root_state(*updated, root);
}

}  // namespace
}  // namespace velk::app
