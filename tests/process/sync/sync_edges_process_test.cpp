// The file sync at its edges, in the running program: two programs and the stub cloud, with files
// made on both devices in the same second, a root that fails after others brought files, a big
// file the cloud cannot serve, and a device whose clock runs behind the cloud's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "process/sync/sync_program_fixture.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class SyncEdges : public testing::SyncDevices {
 protected:
  // Ten percent of the real waits: the devices' own timed runs stay out of the tests' steps.
  int time_percent() const override { return 10; }
  static std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  fs::path vault_of(const std::string& device) const { return home_ / device / "Documents" / "VELK Memory"; }
  static std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read(e.path());
    return out;
  }
  // How many of `versions` are nowhere among `files`.
  static std::size_t lost_in(const std::map<std::string, std::string>& files, const std::vector<std::string>& versions) {
    std::multiset<std::string> held;
    for (const auto& [path, text] : files) held.insert(text);
    std::size_t lost = 0;
    for (const auto& v : versions) lost += held.count(v) == 0;
    return lost;
  }
  // The device's own run after connecting has ended (it leads only once that run succeeded).
  static bool settled(const Device& d) {
    return testing::wait_until([&] {
      const auto status = invoke(d.page, "cloud_status");
      return status["leader"] == true && status["syncing"] == false;
    }, std::chrono::minutes(3));
  }
  static bool has_session(const Device& d, const json& id) {
    for (const auto& s : invoke(d.page, "code_call", {{"method", "sessions"}}))
      if (s["id"] == id) return true;
    return false;
  }
  static bool has_heartbeat(const Device& d, const json& id) {
    for (const auto& h : invoke(d.page, "list_heartbeats"))
      if (h["id"] == id) return true;
    return false;
  }
};

// Both devices make the same new files before either has synced: the same size and time, other
// contents. Every version ends up on both devices: 6 versions, 0 lost.
TEST_F(SyncEdges, ANewFileMadeOnBothDevicesInTheSameSecondKeepsBothVersions) {
  const std::int64_t soon = now_seconds() + 1000;  // ahead of the clock: always "this second"
  struct File {
    std::string path;
    std::int64_t mtime;
    std::string on_a, on_b;
  };
  const std::vector<File> files = {
      {"old.md", 1'700'000'000, "made on A", "made on B"},
      {"now.md", soon, "made on A", "made on B"},
      {"big.bin", soon, std::string((32u << 20) + 1, 'a'), std::string((32u << 20) + 1, 'b')},
  };
  auto make = [&](const std::string& device, bool on_a) {
    return [&, device, on_a](const testing::Page&) {
      for (const auto& f : files) write_file(vault_of(device) / f.path, on_a ? f.on_a : f.on_b, f.mtime);
    };
  };
  // One device's run at a time, as the cloud's epochs have it: A's run after connecting sends its
  // files up before B connects and meets them.
  auto a = start_device("a", nullptr, false, make("a", true));
  ASSERT_TRUE(a);
  ASSERT_TRUE(settled(*a));
  auto b = start_device("b", nullptr, false, make("b", false));
  ASSERT_TRUE(b);
  ASSERT_TRUE(settled(*b));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(sync(*a), "");
    ASSERT_EQ(sync(*b), "");
  }
  ASSERT_EQ(sync(*a), "");
  std::size_t lost = 0;
  for (const auto* d : {&*a, &*b}) {
    const auto held = files_in(d->vault());
    for (const auto& f : files) {
      const auto missing = lost_in(held, {f.on_a, f.on_b});
      EXPECT_EQ(missing, 0u) << f.path << " on " << d->home.filename() << ": " << root_state(*d, "memory:default");
      lost += missing;
    }
  }
  EXPECT_EQ(lost, 0u);
}

// The memory root fails after the heartbeats and the code sessions brought another device's work:
// what they brought is read again all the same, and stays shown after the next clean run.
TEST_F(SyncEdges, WhatEarlierRootsBroughtIsReloadedWhenALaterRootFails) {
  auto a = start_device("a");
  ASSERT_TRUE(a);
  auto b = start_device("b");
  ASSERT_TRUE(b);
  ASSERT_EQ(invoke(b->page, "code_call", {{"method", "sessions"}}).size(), 0u) << "B has read its sessions";
  // From here on the cloud answers the memory root with an error, for both devices.
  stub_.on("GET", "/api/sync/manifest", [this](const testkit::RecordedRequest& r) {
    if (r.param("root") == "memory:default") return testkit::json_reply({{"error", "storage down"}}, 500);
    json listed = json::object();
    auto store = stub_.sync_store();
    for (const auto& [path, f] : store.roots[r.param("root")]) listed[path] = {{"size", f.bytes.size()}, {"mtime", f.mtime}};
    return testkit::json_reply({{"files", listed}});
  });
  const json heartbeat = invoke(a->page, "save_heartbeat",
                                {{"heartbeat", {{"name", "Daily"}, {"prompt", "Sum up the day."},
                                                {"schedule", {{"kind", "interval"}, {"minutes", 120}}}}}})["id"];
  const json session =
      invoke(a->page, "code_call", {{"method", "new_session"}, {"params", {{"folder", "demo"}, {"mode", "ask"}}}})["id"];
  ASSERT_TRUE(session.is_string());
  EXPECT_TRUE(sync(*a).starts_with("memory:default: HTTP 500"));
  ASSERT_FALSE(stub_.sync_store().roots["code"].empty()) << "the code root ran before the failing one";

  const auto error = sync(*b);
  EXPECT_TRUE(error.starts_with("memory:default: HTTP 500")) << error;
  EXPECT_TRUE(has_heartbeat(*b, heartbeat)) << "the heartbeat that came with the failed run";
  EXPECT_TRUE(has_session(*b, session)) << "the code session that came with the failed run";
  stub_.serve_sync();
  ASSERT_EQ(sync(*b), "");
  EXPECT_TRUE(has_heartbeat(*b, heartbeat));
  EXPECT_TRUE(has_session(*b, session));
}

// The code root itself fails after it brought another device's session: its upload of B's own
// session is refused. The session it placed is read again all the same, and stays shown.
TEST_F(SyncEdges, WhatAFailingRootBroughtBeforeItFailedIsReloaded) {
  auto a = start_device("a");
  ASSERT_TRUE(a);
  auto b = start_device("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(settled(*a));
  ASSERT_TRUE(settled(*b));
  ASSERT_EQ(invoke(b->page, "code_call", {{"method", "sessions"}}).size(), 0u) << "B has read its sessions";
  const json theirs =
      invoke(a->page, "code_call", {{"method", "new_session"}, {"params", {{"folder", "demo"}, {"mode", "ask"}}}})["id"];
  ASSERT_TRUE(theirs.is_string());
  ASSERT_EQ(sync(*a), "");
  const json mine =
      invoke(b->page, "code_call", {{"method", "new_session"}, {"params", {{"folder", "mine"}, {"mode", "ask"}}}})["id"];
  ASSERT_TRUE(mine.is_string());
  // From here on the cloud refuses every upload: B's run downloads A's session, then fails on its own.
  stub_.on("POST", "/api/sync/upload",
           [](const testkit::RecordedRequest&) { return testkit::json_reply({{"error", "storage down"}}, 500); });
  const auto error = sync(*b);
  EXPECT_TRUE(error.starts_with("code: HTTP 500")) << error;
  // The run's error is in its state and in the log.
  const std::string log = read(b->home / ".velk" / "logs" / "velk.log");
  EXPECT_NE(log.find("[VELK][SYNC] code: Lauf abgebrochen: HTTP 500"), std::string::npos) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_TRUE(has_session(*b, theirs)) << "the code session that came with the failed root";
  stub_.serve_sync();
  ASSERT_EQ(sync(*b), "");
  EXPECT_TRUE(has_session(*b, theirs)) << "the next clean run finds nothing new and reloads nothing";
  EXPECT_TRUE(has_session(*b, mine));
}

// A big file whose parts the cloud answers 404: the run names it and goes on, this device's own
// note goes up, and the next run does the same instead of failing the root.
TEST_F(SyncEdges, ABigFileTheCloudCannotServeIsNamedAndTheRestGoesUp) {
  stub_.with_sync([](auto& s) { s.roots["memory:default"]["big.bin"] = {std::string((32u << 20) + 1, 'c'), 1'700'000'000, false}; });
  stub_.on("GET", "/api/sync/part",
           [](const testkit::RecordedRequest&) { return testkit::json_reply({{"error", "not found"}}, 404); });
  auto b = start_device("b", nullptr, false, [&](const testing::Page&) { write_file(vault_of("b") / "mine.md", "made on B"); });
  ASSERT_TRUE(b);
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(sync(*b), "");
    const json state = root_state(*b, "memory:default");
    bool named = false;
    for (const auto& s : state["skipped"])
      named = named || (s["path"] == "big.bin" && s["reason"].get<std::string>().find("404") != std::string::npos);
    EXPECT_TRUE(named) << state;
  }
  EXPECT_EQ(stub_.sync_store().roots["memory:default"]["mine.md"].bytes, "made on B");
  EXPECT_FALSE(fs::exists(b->vault() / "big.bin"));
  const std::string log = read(b->home / ".velk" / "logs" / "velk.log");
  EXPECT_NE(log.find("big.bin übersprungen"), std::string::npos) << log;
}

// The cloud's clock, and A's, run an hour ahead of B's: A's notes of a minute ago lie in B's
// future. B fetches them once, and its later runs fetch none of them again.
TEST_F(SyncEdges, ADeviceWhoseClockRunsBehindFetchesTheOtherDevicesFilesOnce) {
  stub_.with_sync([](auto& s) { s.clock_ahead = 3600; });
  const std::int64_t minute_ago = now_seconds() + 3600 - 60;
  auto a = start_device("a", nullptr, false, [&](const testing::Page&) {
    for (int i = 0; i < 3; ++i) write_file(vault_of("a") / ("recent-" + std::to_string(i) + ".md"), "note " + std::to_string(i), minute_ago);
  });
  ASSERT_TRUE(a);
  auto b = start_device("b");
  ASSERT_TRUE(b);
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(read(b->vault() / "recent-2.md"), "note 2");
  // Downloads of the memory root that ask for one of A's notes.
  auto fetched = [&] {
    std::size_t n = 0;
    for (const auto& r : stub_.requests_to("/api/sync/download"))
      if (r.param("root") == "memory:default" && r.body.find("recent-") != std::string::npos) ++n;
    return n;
  };
  const auto before = fetched();
  for (int run = 0; run < 3; ++run) ASSERT_EQ(sync(*b), "");
  EXPECT_EQ(fetched() - before, 0u) << "A's notes fetched again by B's later runs";
  EXPECT_EQ(read(b->vault() / "recent-0.md"), "note 0");
}

}  // namespace
}  // namespace velk::app
