// The file sync under races, in the running program: two programs and the stub cloud, with edits
// made while runs work, answers the cloud should not have sent, programs sharing a folder and
// programs killed in the middle of a transfer. Nothing a user made may be lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "process/sync/sync_program_fixture.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::Gate;

constexpr unsigned kRegular = 0100000;

class SyncRaces : public testing::SyncDevices {
 protected:
  // Ten percent of the real waits: the devices' own timed runs stay out of the tests' steps.
  int time_percent() const override { return 10; }
  static std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // The contents of a root's files in the stub cloud.
  std::map<std::string, std::string> cloud(const std::string& root = "memory:default") {
    std::map<std::string, std::string> out;
    auto store = stub_.sync_store();
    for (const auto& [path, f] : store.roots[root]) out[path] = f.bytes;
    return out;
  }
  // The tar the stub's download route answers for `paths` of `root`, plus `extra` entries.
  std::string download_answer(const json& paths, const std::string& root,
                              const std::vector<testkit::TarEntry>& extra = {}) {
    std::vector<testkit::TarEntry> entries;
    auto store = stub_.sync_store();
    const auto& files = store.roots[root];
    for (const auto& p : paths)
      if (auto it = p.is_string() ? files.find(p.get<std::string>()) : files.end(); it != files.end())
        entries.push_back({it->first, kRegular, it->second.bytes, 0644u, it->second.mtime});
    if (root == "memory:default") entries.insert(entries.end(), extra.begin(), extra.end());
    return testkit::gnu_tar(entries);
  }
  testkit::Reply tar_reply(std::string bytes) {
    testkit::Reply reply;
    reply.content_type = "application/x-tar";
    reply.chunks = {std::move(bytes)};
    return reply;
  }
  // A sync-now run on a thread of its own, for runs the test holds up.
  std::future<std::string> sync_later(const Device& d) {
    return std::async(std::launch::async, [d] { return sync(d); });
  }
  // Whether the files of a folder (recursively) hold exactly these contents.
  static std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read(e.path());
    return out;
  }
};

// An edit made on B while B's run downloads the same note stays, with A's version beside it; two
// edits of the same size in the same second, one after the other and one on each device, both
// arrive. 6 edits in all, each found on both devices afterwards.
TEST_F(SyncRaces, EditsMadeWhileARunWorksAndInTheSameSecondAreAllKept) {
  auto a = start_device("a");
  ASSERT_TRUE(a);
  auto b = start_device("b");
  ASSERT_TRUE(b);
  write_file(a->vault() / "n.md", "first");
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(read(b->vault() / "n.md"), "first");

  // Edit 1 on A goes up. B's run plans to download it; the cloud's answer is held until B's user
  // has made edit 2.
  write_file(a->vault() / "n.md", "edit 1, made on A");
  ASSERT_EQ(sync(*a), "");
  Gate gate;
  stub_.on("POST", "/api/sync/download", [&](const testkit::RecordedRequest& r) {
    if (r.param("root") == "memory:default") gate.wait();
    return tar_reply(download_answer(r.json()["paths"], r.param("root")));
  });
  auto held = sync_later(*b);
  ASSERT_TRUE(testing::wait_until([&] { return gate.waiting() > 0; }));
  write_file(b->vault() / "n.md", "edit 2, made on B while the run downloaded");
  gate.open();
  ASSERT_EQ(held.get(), "");
  stub_.serve_sync();
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");

  // Edits 3 and 4: the same size, the same second, one after the other on A.
  const std::int64_t second = now_seconds() + 1000;  // ahead of the clock: always "this second"
  write_file(a->vault() / "s.md", "edit 3", second);
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  write_file(a->vault() / "s.md", "edit 4", second);
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  // Edit 5 and edit 6: one on each device, the same size, the same second.
  write_file(a->vault() / "t.md", "seed", second);
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  write_file(a->vault() / "t.md", "edit 5 on A", second + 1);
  write_file(b->vault() / "t.md", "edit 6 on B", second + 1);
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");

  for (const auto* d : {&*a, &*b}) {
    auto files = files_in(d->vault());
    std::multiset<std::string> texts;
    for (const auto& [path, text] : files) texts.insert(text);
    const std::string where = d == &*a ? "A" : "B";
    EXPECT_EQ(files["n.md"], "edit 2, made on B while the run downloaded") << where;
    EXPECT_EQ(files["n (Cloud).md"], "edit 1, made on A") << where;
    EXPECT_EQ(files["s.md"], "edit 4") << where;
    // Which of 5 and 6 keeps the name depends on which run came first; both are there.
    EXPECT_EQ(texts.count("edit 5 on A"), 1u) << where;
    EXPECT_EQ(texts.count("edit 6 on B"), 1u) << where;
  }
  EXPECT_EQ(cloud()["n.md"], "edit 2, made on B while the run downloaded");
  EXPECT_EQ(cloud()["s.md"], "edit 4");
}

// Heartbeats edited on both devices keep both edits, field by field; the same field edited on both
// keeps this device's value and says so. A code session made on A shows on B after B's run,
// though B had read its sessions before.
TEST_F(SyncRaces, HeartbeatsMergeFieldByFieldAndWhatArrivesIsReloaded) {
  auto a = start_device("a");
  ASSERT_TRUE(a);
  auto b = start_device("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(invoke(b->page, "code_call", {{"method", "sessions"}}).size(), 0u);

  const json saved = invoke(a->page, "save_heartbeat",
                            {{"heartbeat",
                              {{"name", "Daily"}, {"prompt", "Sum up the day."}, {"schedule", {{"kind", "interval"}, {"minutes", 120}}}}}});
  const std::string id = saved["id"];
  ASSERT_EQ(id.size(), 12u) << saved;
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  auto heartbeat = [&](const Device& d) {
    for (const auto& h : invoke(d.page, "list_heartbeats"))
      if (h["id"] == id) return h;
    return json();
  };
  ASSERT_EQ(heartbeat(*b)["name"], "Daily");

  // Different fields on each device: both edits survive.
  auto edit = [&](const Device& d, const json& change) {
    json h = heartbeat(d);
    h.update(change);
    return invoke(d.page, "save_heartbeat", {{"heartbeat", h}});
  };
  edit(*a, {{"name", "Morning"}});
  edit(*b, {{"prompt", "Sum up the news."}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");
  for (const auto* d : {&*a, &*b}) {
    EXPECT_EQ(heartbeat(*d)["name"], "Morning");
    EXPECT_EQ(heartbeat(*d)["prompt"], "Sum up the news.");
  }

  // The same field on both: B keeps its own and notes A's.
  edit(*a, {{"name", "Named on A"}});
  edit(*b, {{"name", "Named on B"}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  EXPECT_EQ(heartbeat(*b)["name"], "Named on B");
  const json notes = root_state(*b, "state")["notes"];
  ASSERT_EQ(notes.size(), 1u) << root_state(*b, "state");
  EXPECT_NE(notes[0].get<std::string>().find("Named on A"), std::string::npos) << notes[0];
  EXPECT_NE(read(b->home / ".velk" / "logs" / "velk.log").find("Named on A"), std::string::npos);

  // A code session made on A.
  const json session = invoke(a->page, "code_call", {{"method", "new_session"}, {"params", {{"folder", "demo"}, {"mode", "ask"}}}});
  ASSERT_TRUE(session.contains("id")) << session;
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  bool arrived = false;
  for (const auto& s : invoke(b->page, "code_call", {{"method", "sessions"}})) arrived = arrived || s["id"] == session["id"];
  EXPECT_TRUE(arrived) << "the session that came with the run is read again";
}

// A download answer that brings more than was asked writes only what was asked; entries of the
// cloud's that cannot be used are skipped and named, and the rest of the root, B's own note
// going up included, goes on.
TEST_F(SyncRaces, TheCloudsAnswerWritesOnlyWhatWasAskedAndABadEntryIsSkipped) {
  auto a = start_device("a");
  ASSERT_TRUE(a);
  write_file(a->vault() / "from-a.md", "made on A");
  ASSERT_EQ(sync(*a), "");
  // Another device's file where B has a folder.
  stub_.with_sync([](auto& s) { s.roots["memory:default"]["clash"] = {"a file", 1'700'000'000, false}; });
  serve_manifest({{"../escape.md", {{"size", 1}, {"mtime", 1}}}, {"odd size.md", {{"size", -1}, {"mtime", 1}}}});
  stub_.on("POST", "/api/sync/download", [&](const testkit::RecordedRequest& r) {
    return tar_reply(download_answer(r.json()["paths"], r.param("root"),
                                     {{"intruder.md", kRegular, "never asked for", 0644u, 1'700'000'000},
                                      {"mine.md", kRegular, "overwritten", 0644u, 1'700'000'000}}));
  });

  auto b = start_device("b", nullptr, false, [&](const testing::Page& page) {
    const fs::path vault = home_ / "b" / "Documents" / "VELK Memory";
    write_file(vault / "mine.md", "B's own");
    write_file(vault / "odd size.md", "B's, listed oddly by the cloud");
    write_file(vault / "clash" / "inner.md", "in B's folder");
    (void)page;
  });
  ASSERT_TRUE(b);
  ASSERT_EQ(sync(*b), "");
  EXPECT_EQ(read(b->vault() / "from-a.md"), "made on A");
  EXPECT_EQ(read(b->vault() / "mine.md"), "B's own");
  EXPECT_EQ(read(b->vault() / "odd size.md"), "B's, listed oddly by the cloud");
  EXPECT_FALSE(fs::exists(b->vault() / "intruder.md"));
  EXPECT_FALSE(fs::exists(b->home / "Documents" / "escape.md"));
  EXPECT_EQ(cloud()["mine.md"], "B's own");
  EXPECT_EQ(cloud()["clash/inner.md"], "in B's folder");
  std::set<std::string> skipped;
  const json state = root_state(*b, "memory:default");
  for (const auto& s : state["skipped"]) skipped.insert(s["path"].get<std::string>());
  for (const char* path : {"../escape.md", "odd size.md", "clash"})
    EXPECT_TRUE(skipped.contains(path)) << path << " in " << state;
  const std::string log = read(b->home / ".velk" / "logs" / "velk.log");
  EXPECT_NE(log.find("clash übersprungen"), std::string::npos) << log;
  EXPECT_NE(log.find("intruder.md übersprungen: nicht angefordert"), std::string::npos) << log;
}

// Two programs whose vaults share one folder (a shared drive): while A's transfer of a big file is
// under way, B's run does not write into it; the file ends up as one whole version. The user's own
// file named like a part file is never removed.
TEST_F(SyncRaces, TwoTransfersOfOneFileNeverInterleave) {
  const fs::path shared = home_ / "shared";
  write_file(shared / "notes.velk-part", "the user's own");
  const std::string head_a(32u << 20, 'a'), head_b(32u << 20, 'b'), tail_a(8u << 20, 'x'), tail_b(8u << 20, 'y');
  stub_.with_sync([&](auto& s) { s.roots["memory:default"]["big.bin"] = {head_a + tail_a, 1'700'000'000, false}; });
  // Each transfer gets the version of the moment it started; the tails are held and let go one
  // after the other.
  std::atomic<int> heads{0}, tails{0};
  Gate first_tail, second_tail;
  stub_.on("GET", "/api/sync/part", [&](const testkit::RecordedRequest& r) {
    testkit::Reply reply;
    reply.content_type = "application/octet-stream";
    if (r.param("offset") == "0") {
      reply.chunks = {++heads == 1 ? head_a : head_b};
    } else {
      const int n = ++tails;
      (n == 1 ? first_tail : second_tail).wait();
      reply.chunks = {n == 1 ? tail_a : tail_b};
    }
    return reply;
  });
  auto in_shared = [&](const testing::Page& page) {
    invoke(page, "set_settings", {{"patch", {{"memory_vault_path", shared.string()}}}});
  };
  auto a = start_device("a", nullptr, false, in_shared);
  ASSERT_TRUE(a);
  ASSERT_TRUE(testing::wait_until([&] { return first_tail.waiting() == 1; }));
  auto b = start_device("b", nullptr, false, in_shared);
  ASSERT_TRUE(b);
  auto b_run = sync_later(*b);
  // B's run ends (the file waits for its next run), or, where it joins in, holds its own tail.
  ASSERT_TRUE(testing::wait_until(
      [&] { return b_run.wait_for(0s) == std::future_status::ready || second_tail.waiting() == 1; }, 120s));
  first_tail.open();
  ASSERT_TRUE(testing::wait_until([&] {
    std::error_code ec;
    return fs::file_size(shared / "big.bin", ec) == head_a.size() + tail_a.size();
  }));
  second_tail.open();
  b_run.wait();
  const std::string got = read(shared / "big.bin");
  EXPECT_TRUE(got == head_a + tail_a || got == head_b + tail_b) << "a mix of two transfers";
  EXPECT_EQ(read(shared / "notes.velk-part"), "the user's own");
  stub_.serve_sync();
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  EXPECT_EQ(read(shared / "notes.velk-part"), "the user's own");
  std::size_t parts = 0;
  for (const auto& e : fs::directory_iterator(shared)) parts += e.path().filename().string().starts_with(".velk-");
  EXPECT_EQ(parts, 0u);
}

// kill -9 in the middle of an upload (a big note renamed on A) and in the middle of the rename
// arriving on B: afterwards both sides hold every file whole; 2 kills, 0 bytes lost.
TEST_F(SyncRaces, AKillInTheMiddleOfAnUploadOrARenameLeavesBothSidesWhole) {
  const std::string doc(40u << 20, 'd');
  pid_t pid_a = -1, pid_b = -1;
  auto a = start_device("a", &pid_a);
  ASSERT_TRUE(a);
  auto b = start_device("b", &pid_b);
  ASSERT_TRUE(b);
  write_file(a->vault() / "doc.bin", doc);
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_TRUE(read(b->vault() / "doc.bin") == doc);
  write_file(b->vault() / "x.velk-part", "B's own");

  // A renames the note; its upload goes in parts, and the second part never gets an answer.
  std::atomic<int> second_parts{0};
  stub_.on("POST", "/api/sync/part", [&](const testkit::RecordedRequest& r) {
    testkit::Reply reply;
    if (r.param("offset") != "0") {
      ++second_parts;
      reply.stall = true;
    }
    return reply;
  });
  fs::rename(a->vault() / "doc.bin", a->vault() / "moved.bin");
  auto a_run = sync_later(*a);
  ASSERT_TRUE(testing::wait_until([&] { return second_parts > 0; }));
  ASSERT_EQ(::kill(pid_a, SIGKILL), 0);
  ::waitpid(pid_a, nullptr, 0);
  a_run.wait();
  EXPECT_TRUE(cloud()["doc.bin"] == doc) << "the cloud still has the note whole";
  EXPECT_FALSE(cloud().contains("moved.bin"));
  EXPECT_TRUE(read(a->vault() / "moved.bin") == doc);

  // Downloads of the renamed note stall at their second part from here on; A starts again and
  // finishes its upload. (A reads the old name's parts whole: A wrote it within the second its
  // base recorded, so its run compares the cloud's copy before it deletes it there.)
  stub_.serve_sync();
  std::atomic<int> second_gets{0};
  stub_.on("GET", "/api/sync/part", [&](const testkit::RecordedRequest& r) {
    testkit::Reply reply;
    reply.content_type = "application/octet-stream";
    const auto store = stub_.sync_store();
    const auto& bytes = store.roots.at(r.param("root")).at(r.param("path")).bytes;
    const auto offset = std::stoull(r.param("offset"));
    if (r.param("path") != "moved.bin" || offset == 0) {
      reply.chunks = {bytes.substr(offset, 32u << 20)};
    } else {
      ++second_gets;
      reply.stall = true;
    }
    return reply;
  });
  auto again_a = launch_in(a->home, &pid_a);
  ASSERT_TRUE(again_a);
  const Device a2{a->home, *again_a};
  ASSERT_TRUE(testing::wait_until([&] { return invoke(a2.page, "cloud_status")["logged_in"] == true; }));
  ASSERT_EQ(sync(a2), "");
  EXPECT_TRUE(cloud()["moved.bin"] == doc);
  EXPECT_FALSE(cloud().contains("doc.bin"));

  // B brings the rename in: the download of moved.bin hangs at its second part and B is killed.
  auto b_run = sync_later(*b);
  ASSERT_TRUE(testing::wait_until([&] { return second_gets > 0; }));
  ASSERT_EQ(::kill(pid_b, SIGKILL), 0);
  ::waitpid(pid_b, nullptr, 0);
  b_run.wait();
  EXPECT_TRUE(read(b->vault() / "doc.bin") == doc) << "the old name stays until the new one is whole";
  EXPECT_FALSE(fs::exists(b->vault() / "moved.bin"));

  stub_.serve_sync();
  auto again_b = launch_in(b->home, &pid_b);
  ASSERT_TRUE(again_b);
  const Device b2{b->home, *again_b};
  ASSERT_TRUE(testing::wait_until([&] { return invoke(b2.page, "cloud_status")["logged_in"] == true; }));
  ASSERT_EQ(sync(b2), "");
  for (const auto* d : {&a2, &b2}) {
    const auto files = files_in(d->vault());
    EXPECT_EQ(files.count("moved.bin"), 1u);
    EXPECT_FALSE(files.contains("doc.bin"));
    EXPECT_TRUE(files.contains("moved.bin") && files.at("moved.bin") == doc);
    for (const auto& [path, text] : files)
      EXPECT_TRUE(!path.ends_with(".velk-part") || path == "x.velk-part") << path << " left behind";
  }
  EXPECT_EQ(read(b2.vault() / "x.velk-part"), "B's own");
}

// The chats-only run after an agent step waits 2 s, so the chat the window saved after the step
// goes with it (the cloud link's timers at their real length here).
class SyncChatsWait : public SyncRaces {
 protected:
  int time_percent() const override { return 100; }
  testkit::OllamaStub model_;
};

TEST_F(SyncChatsWait, AChatSavedAfterAStepGoesWithTheChatsRun) {
  testkit::Reply silent;
  silent.stall = true;  // the task stays at its first model call: no run at its end
  model_.push_chat(silent);
  std::mutex times_mutex;
  std::vector<std::chrono::steady_clock::time_point> chats_runs;
  serve_manifest(json::object(), [&](const testkit::RecordedRequest& r) {
    if (r.param("root") != "chats") return;
    std::lock_guard lock(times_mutex);
    chats_runs.push_back(std::chrono::steady_clock::now());
  });
  auto a = start_device("a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(testing::wait_until([&] { return invoke(a->page, "cloud_status")["leader"] == true; }, 120s));
  ASSERT_TRUE(testing::wait_until([&] { return invoke(a->page, "cloud_status")["syncing"] == false; }));
  testing::use_stub_model(a->page, model_.base_url(), "1:stub-model");
  std::size_t before = 0;
  {
    std::lock_guard lock(times_mutex);
    before = chats_runs.size();
  }
  const auto started = std::chrono::steady_clock::now();
  invoke(a->page, "start_agent_task", {{"prompt", "Look it up"}, {"chat", "c-wait"}, {"history", json::array()}});
  // The window saves the chat with the step's turn as soon as it shows the step.
  invoke(a->page, "save_chat", {{"chat", {{"id", "c-wait"}, {"title", "wait"}, {"turns", {{{"id", "t1"}, {"status", "running"}}}}}}});
  ASSERT_TRUE(testing::wait_until([&] { return cloud("chats").contains("c-wait.json"); }, 30s)) << json(cloud("chats")).dump();
  std::lock_guard lock(times_mutex);
  ASSERT_GT(chats_runs.size(), before);
  EXPECT_GE(chats_runs[before] - started, 2s);
}

}  // namespace
}  // namespace velk::app
