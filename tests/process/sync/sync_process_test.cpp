// The file sync in the running program: two programs with two homes sync through the stub cloud's
// store, driven over their bridges.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process/sync/sync_program_fixture.hpp"
#include "testkit/cloud_stub.hpp"
#include "vault/vault.hpp"

#include <map>

#include <signal.h>
#include <sys/wait.h>

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

using SyncProcess = testing::SyncDevices;

// Devices whose own timed runs (every 3 s at the shortened timings) stay out of the way: with
// them, a device synced between two of the test's steps, and whichever order that gave was as
// right as the one the test staged.
class SyncProcessByHand : public testing::SyncDevices {
 protected:
  int time_percent() const override { return 100; }

  // The conflict copies in a device's notes folder, by name, with their text.
  static std::map<std::string, std::string> conflict_copies(const Device& d) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(d.vault()))
      if (e.is_regular_file() && e.path().filename().string().find(" (Cloud") != std::string::npos)
        out[fs::relative(e.path(), d.vault()).string()] = read(e.path());
    return out;
  }
};

TEST_F(SyncProcessByHand, NotesChatsConflictsAndDeletionsTravelBetweenTwoDevices) {
  auto a = start_device("a");
  ASSERT_TRUE(a);
  auto b = start_device("b");
  ASSERT_TRUE(b);
  // Each device's own catch-up run after connecting is over first: a late one synced B between
  // its edit below and A's.
  for (const auto* d : {&*a, &*b})
    ASSERT_TRUE(wait_until([&] { return invoke(d->page, "cloud_status")["leader"] == true; }, 300s));

  // A note made on A arrives on B.
  invoke(a->page, "write_memory_note", {{"id", "travel"}, {"content", "made on A"}});
  ASSERT_EQ(sync(*a), "");
  EXPECT_FALSE(stub_.sync_store().roots["memory:default"].empty());
  EXPECT_FALSE(stub_.sync_store().profile.is_null()) << "the settings go up first";
  ASSERT_EQ(sync(*b), "");
  EXPECT_NE(note(*b, "travel").find("made on A"), std::string::npos);
  // (B's own catch-up run after connecting may have brought it already.)
  EXPECT_EQ(root_state(*b, "memory:default")["error"], "");
  EXPECT_NE(root_state(*b, "memory:default")["folder"].get<std::string>().find("VELK"), std::string::npos);
  EXPECT_GT(invoke(b->page, "cloud_status")["last_sync"].get<std::int64_t>(), 0);

  // A chat turn added on each side: both turns end up on both devices.
  const json t1 = {{"id", "t1"}, {"status", "completed"}, {"answer", "hi"}};
  invoke(a->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "shared"}, {"turns", {t1}}}}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  invoke(a->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "shared"}, {"turns", {t1, {{"id", "t2"}, {"answer", "from a"}}}}}}});
  invoke(b->page, "save_chat", {{"chat", {{"id", "c1"}, {"title", "shared"}, {"turns", {t1, {{"id", "t3"}, {"answer", "from b, longer"}}}}}}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");
  for (const auto* d : {&*a, &*b}) {
    const auto chats = invoke(d->page, "list_chats");
    std::string dump = chats.dump();
    EXPECT_NE(dump.find("\"t2\""), std::string::npos) << dump;
    EXPECT_NE(dump.find("\"t3\""), std::string::npos) << dump;
  }

  // The same note edited on both sides: the device that syncs second keeps its text and gets the
  // other's as a conflict copy, which the next run takes to the first. Nothing is lost.
  invoke(a->page, "write_memory_note", {{"id", "travel"}, {"content", "edited on A"}});
  invoke(b->page, "write_memory_note", {{"id", "travel"}, {"content", "edited on B, longer"}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  const auto on_b = root_state(*b, "memory:default")["conflictCopies"];
  ASSERT_EQ(on_b.size(), 1u) << root_state(*b, "memory:default");
  const std::string copy = on_b[0]["path"];
  EXPECT_NE(copy.find(" (Cloud)"), std::string::npos);
  EXPECT_EQ(on_b[0]["of"], "travel") << on_b[0];
  EXPECT_EQ(on_b[0]["side"], "cloud");
  // Named in the log as well as in the run's state.
  EXPECT_NE(read(b->home / ".velk" / "logs" / "velk.log").find("[VELK][SYNC] memory:default: Konfliktkopie " + copy + " angelegt"),
            std::string::npos);
  ASSERT_EQ(sync(*a), "");
  const auto copies = conflict_copies(*b);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(conflict_copies(*a), copies);
  EXPECT_NE(copies.begin()->second.find("edited on A"), std::string::npos) << copies.begin()->second;
  EXPECT_NE(note(*b, "travel").find("edited on B"), std::string::npos);
  EXPECT_EQ(note(*a, "travel"), note(*b, "travel"));
  // The window opens the copy with the system's opener; a path out of the root is refused.
  invoke(b->page, "cloud_sync_open", {{"root", "memory:default"}, {"path", copy}});
  EXPECT_TRUE(testing::wait_until([&] { return read(b->home / "opened.txt").find(" (Cloud)") != std::string::npos; }));
  EXPECT_EQ(invoke(b->page, "cloud_sync_open", {{"root", "memory:default"}, {"path", "../../.velk/cloud.json"}}, 422)["error"],
            "bad path");

  // Deleted on A: gone on B.
  ASSERT_EQ(sync(*a), "");
  invoke(a->page, "delete_memory_note", {{"id", "travel"}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  EXPECT_EQ(note(*b, "travel"), "");
}

TEST_F(SyncProcess, AnOutdatedEpochWaitsAndAMissingVaultDeletesNothing) {
  auto a = start_device("a");
  ASSERT_TRUE(a);
  invoke(a->page, "write_memory_note", {{"id", "keep"}, {"content", "keep me"}});
  ASSERT_EQ(sync(*a), "");

  // Another device holds a newer epoch: every request of this one is refused until it has it.
  stub_.with_sync([](auto& s) { s.epoch = 999; });
  EXPECT_EQ(sync(*a), "stale_epoch");
  json status = invoke(a->page, "cloud_status");
  EXPECT_EQ(status["waiting_for_cloud"], true);
  EXPECT_EQ(status["last_error"], "");
  stub_.with_sync([](auto& s) { s.epoch = 0; });
  ASSERT_EQ(sync(*a), "");
  EXPECT_EQ(invoke(a->page, "cloud_status")["waiting_for_cloud"], false);

  // The vault's folder goes away (an unplugged disk): an error, and nothing deleted in the cloud.
  const fs::path vault = a->home / "Documents" / "VELK Memory";
  ASSERT_TRUE(fs::exists(vault)) << "the notes live in the documents folder";
  fs::rename(vault, a->home / "unplugged");
  const auto error = sync(*a);
  EXPECT_TRUE(error.starts_with("memory:default: folder missing")) << error;
  EXPECT_EQ(stub_.count("/api/sync/delete"), 0u);
  EXPECT_FALSE(stub_.sync_store().roots["memory:default"].empty());
  EXPECT_TRUE(invoke(a->page, "cloud_status")["last_error"].get<std::string>().starts_with("memory:default"));
  EXPECT_NE(root_state(*a, "memory:default")["error"].get<std::string>().find("folder missing"), std::string::npos);
}

// The home's runs list and pack inside the sandbox and install the other device's programs there:
// about a minute on a quiet machine, several under a full test run.
constexpr auto kSandboxRuns = std::chrono::minutes(4);

TEST_F(SyncProcess, TheSandboxHomeTravelsThroughBothSandboxes) {
  // Another device's home in the cloud: a name with a space, one over 100 bytes, a program.
  const std::string long_name = "notes/" + std::string(110, 'l') + ".md";
  const std::string script = "#!/bin/sh\necho hi\n";
  stub_.with_sync([&](auto& s) {
    s.roots["home"]["notes/with space.txt"] = {"spaced", 1'700'000'000, false};
    s.roots["home"][long_name] = {"long", 1'700'000'000, false};
    s.roots["home"]["bin/tool"] = {script, 1'700'000'000, true};
    // The other device's programs, as the cloud hands them over: a starter whose program is not here.
    const std::string starter = "[Desktop Entry]\nName=Gadget\nExec=gadget-not-here\n";
    s.roots["home"][".velk-packages-cloud"] = {
        "# other\napt: \nnpm: \npip: \nhere: \nlauncher: .local/share/applications/gadget.desktop\t\t" +
            vault::base64_encode(starter) + "\n",
        1'700'000'000, false};
  });
  // A link and a cache in A's home stay out of the sync.
  const fs::path home_a = home_ / "a" / ".velk" / "sandbox" / "home" / "velk";
  fs::create_directories(home_a / ".cache");
  std::ofstream(home_a / ".cache" / "skip") << "cache";
  fs::create_symlink("/etc/hostname", home_a / "link");

  auto a = start_device("a", nullptr, true);
  ASSERT_TRUE(a);
  ASSERT_EQ(sync(*a), "");
  EXPECT_EQ(read(home_a / "notes" / "with space.txt"), "spaced");
  EXPECT_EQ(read(home_a / long_name), "long");
  EXPECT_NE(fs::status(home_a / "bin" / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(root_state(*a, "home")["folder"], "/home/velk");
  // The sync brought a program list: its starter arrives as a placeholder that explains itself.
  EXPECT_TRUE(testing::wait_until([&] {
    return read(home_a / ".local" / "share" / "applications" / "gadget.desktop").find("X-VELK-Missing=true") != std::string::npos;
  }, kSandboxRuns));
  // Written beside the starter, a moment after it on a loaded machine.
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(home_a / ".local" / "bin" / "velk-missing"); }, kSandboxRuns));
  // The link's own run after connecting has ended too (it leads only once that run succeeded), so
  // no run of its own is under way when the cloud changes next. That run may have started before
  // home sync was switched on, so counting the runs that listed the home proves nothing.
  ASSERT_TRUE(testing::wait_until([&] {
    const auto status = invoke(a->page, "cloud_status");
    return status["leader"] == true && status["syncing"] == false;
  }, kSandboxRuns));

  // The cloud forgets the home and A its base: A's sandbox packs its files and sends them up.
  stub_.with_sync([](auto& s) { s.roots["home"].clear(); });
  fs::remove(home_ / "a" / ".velk" / "cloud" / "base" / "home.json");
  ASSERT_EQ(sync(*a), "");
  const auto up = stub_.sync_store().roots["home"];
  ASSERT_TRUE(up.contains(".velk-packages")) << "the device's own program list goes along";
  EXPECT_TRUE(up.at(".velk-packages").bytes.starts_with("# Programme für das andere Gerät."));
  EXPECT_FALSE(up.contains(".local/share/applications/gadget.desktop")) << "starters travel in the list only";
  ASSERT_TRUE(up.contains(long_name) && up.contains("bin/tool") && up.contains("notes/with space.txt"));
  EXPECT_EQ(up.at(long_name).bytes, "long");
  EXPECT_TRUE(up.at("bin/tool").exec);
  EXPECT_EQ(up.at("notes/with space.txt").mtime, 1'700'000'000);

  // B gets them through its own sandbox; a deletion in the cloud removes B's copy.
  auto b = start_device("b", nullptr, true);
  ASSERT_TRUE(b);
  ASSERT_EQ(sync(*b), "");
  const fs::path home_b = home_ / "b" / ".velk" / "sandbox" / "home" / "velk";
  EXPECT_EQ(read(home_b / "bin" / "tool"), script);
  EXPECT_NE(fs::status(home_b / "bin" / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_FALSE(fs::exists(home_b / "link"));
  stub_.with_sync([](auto& s) { s.roots["home"].erase("notes/with space.txt"); });
  ASSERT_EQ(sync(*b), "");
  EXPECT_FALSE(fs::exists(home_b / "notes" / "with space.txt"));
  EXPECT_EQ(read(home_b / long_name), "long");
}

TEST_F(SyncProcess, ARunEndsTheCloudsProgressBarAndSendsSkillVotes) {
  // A reviewed, signed skill on A that the user rates while sharing is still off.
  const fs::path skill = home_ / "a" / ".velk" / "skills" / "rated";
  fs::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: rated\n---\n\nDo it.\n";
  std::ofstream(skill / ".velk-package.json")
      << json{{"digest", "digest-rated"}, {"signed", "valid"}, {"reviewed", true}, {"revoked", false}}.dump();
  stub_.on("POST", "/api/skills/rating", [](const testkit::RecordedRequest&) { return testkit::Reply{}; });
  auto a = start_device("a");
  ASSERT_TRUE(a);
  auto session = stub_.wait_peer("/api/pc/ws");
  ASSERT_TRUE(session);
  ASSERT_TRUE(testing::wait_until([&] { return invoke(a->page, "cloud_status")["connected"] == true; }));
  invoke(a->page, "rate_skills", {{"id", "v1"}, {"slugs", {"rated"}}, {"up", true}});
  invoke(a->page, "write_memory_note", {{"id", "progress"}, {"content", "moves"}});
  ASSERT_EQ(sync(*a), "");
  EXPECT_EQ(stub_.count("/api/skills/rating"), 0u) << "sharing is off";
  // The run moved files, so it reported progress; its end clears the cloud's bar.
  std::vector<json> progress;
  ASSERT_TRUE(session->wait([&] {
    progress = session->messages_of("sync_progress");
    return !progress.empty() && progress.back()["percent"].is_null();
  })) << json(progress);
  EXPECT_TRUE(progress.back()["percent"].is_null()) << progress.back();
  EXPECT_TRUE(invoke(a->page, "cloud_status")["sync_progress"].is_null());

  // With sharing on, the next successful run sends the vote, once, with the login's token.
  invoke(a->page, "save_settings", {{"newSettings", {{"skill_rating_share", true}}}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_TRUE(testing::wait_until([&] { return stub_.count("/api/skills/rating") == 1; }));
  const auto sent = stub_.requests_to("/api/skills/rating");
  EXPECT_EQ(sent[0].body, R"({"digest":"digest-rated","up":true})");
  EXPECT_TRUE(sent[0].header("authorization").starts_with("Bearer "));
  ASSERT_EQ(sync(*a), "");
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(home_ / "a" / ".velk" / "skill_ratings_sent.json"); }));
  EXPECT_EQ(stub_.count("/api/skills/rating"), 1u) << "a vote goes once";
}

TEST_F(SyncProcess, ARunKilledInTheMiddleOfAFileLosesNothing) {
  const std::string big(40u << 20, 'q');
  stub_.with_sync([&](auto& s) { s.roots["memory:default"]["big.bin"] = {big, 1'700'000'000, false}; });
  // The first part comes, the second never does: the run hangs until it is killed.
  stub_.on("GET", "/api/sync/part", [](const testkit::RecordedRequest& r) {
    testkit::Reply reply;
    reply.content_type = "application/octet-stream";
    if (r.param("offset") == "0") {
      reply.chunks = {std::string(32u << 20, 'q')};
    } else {
      reply.stall = true;
    }
    return reply;
  });
  pid_t pid = -1;
  auto b = start_device("b", &pid);
  ASSERT_TRUE(b);
  const fs::path vault = b->home / "Documents" / "VELK Memory";
  // The catch-up run after connecting starts the download into a part file of its run.
  auto part_size = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vault, ec))
      if (e.path().filename().string().starts_with(".velk-")) return fs::file_size(e.path(), ec);
    return std::uintmax_t{0};
  };
  ASSERT_TRUE(testing::wait_until([&] { return part_size() == (32u << 20); }, std::chrono::seconds(60)));
  // The user's own file that merely ends like a part file.
  write_file(vault / "mine.velk-part", "not the sync's");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ::waitpid(pid, nullptr, 0);

  stub_.serve_sync();
  auto again = launch_in(b->home);
  ASSERT_TRUE(again);
  ASSERT_TRUE(testing::wait_until([&] { return invoke(*again, "cloud_status")["logged_in"] == true; }));
  ASSERT_EQ(sync(Device{b->home, *again}), "");
  EXPECT_EQ(read(vault / "big.bin"), big);
  for (const auto& e : fs::recursive_directory_iterator(b->home / "Documents"))
    EXPECT_TRUE(e.path().filename() == "mine.velk-part" || !e.path().string().ends_with(".velk-part")) << e.path();
  EXPECT_EQ(read(vault / "mine.velk-part"), "not the sync's");
  EXPECT_EQ(stub_.sync_store().roots["memory:default"]["big.bin"].bytes.size(), big.size());
}

}  // namespace
}  // namespace velk::app
