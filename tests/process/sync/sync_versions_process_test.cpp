// Versions and clocks between two running programs and the stub cloud, whose listing gives size and
// time only: a big file replaced by one of the same size and time while the other device downloads
// it, a device whose clock runs an hour ahead of the cloud's and the other device's, and the copy a
// conflict keeps of a code session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "process/sync/sync_program_fixture.hpp"
#include "shared/digest.hpp"
#include "testkit/cloud_stub.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;
using testing::Gate;

constexpr std::size_t kBig = 40u << 20;  // a part of 32 MiB, then one of 8 MiB
constexpr const char* kMarks[] = {"", " (Local)", " (Cloud)"};  // a title, and a conflict copy's

class SyncVersions : public testing::SyncDevices {
 protected:
  // Ten percent of the real waits, as the neighbouring sync tests have them.
  int time_percent() const override { return 10; }
  void TearDown() override {
    gate_.open();  // a download still held ends with the test
    SyncDevices::TearDown();
  }

  static std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  fs::path vault_of(const std::string& device) const { return home_ / device / "Documents" / "VELK Memory"; }
  fs::path sessions_of(const Device& d) const { return d.home / ".velk" / "code" / "sessions"; }
  // Only the runs the test asks for from here on: the device's link to the cloud is off (a
  // laptop closed), while a sync-now run still goes through.
  static void link_off(const Device& d) {
    ASSERT_EQ(invoke(d.page, "cloud_configure", {{"enabled", false}, {"syncHome", false}})["enabled"], false);
    ASSERT_TRUE(testing::wait_until([&] { return invoke(d.page, "cloud_status")["syncing"] == false; }, 5min));
  }
  std::string cloud_digest(const std::string& path) {
    std::string digest;
    stub_.with_sync([&](auto& s) {
      if (auto it = s.roots["memory:default"].find(path); it != s.roots["memory:default"].end())
        digest = shared::sha256_hex(it->second.bytes);
    });
    return digest;
  }
  std::uint64_t served() {
    std::uint64_t n = 0;
    stub_.with_sync([&](auto& s) { n = s.served; });
    return n;
  }
  static std::map<std::string, std::string> files_in(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read(e.path());
    return out;
  }
  // The part route as the store answers it; the first read past a file's first part waits at
  // the gate until the test opens it, then gets what the store holds by then.
  void hold_second_part() {
    stub_.on("GET", "/api/sync/part", [this](const testkit::RecordedRequest& r) {
      if (!stub_.authorized(r)) return testkit::json_reply({{"error", "unauthorized"}}, 401);
      const auto offset = std::stoull(r.param("offset"));
      const auto len = std::stoull(r.param("len"));
      if (offset > 0 && held_.fetch_add(1) == 0) gate_.wait();
      std::optional<std::string> bytes;
      stub_.with_sync([&](auto& s) {
        const auto& root = s.roots[r.param("root")];
        if (auto it = root.find(r.param("path")); it != root.end())
          bytes = offset >= it->second.bytes.size() ? std::string() : it->second.bytes.substr(offset, len);
      });
      if (!bytes) return testkit::json_reply({{"error", "not found"}}, 404);
      testkit::Reply reply;
      reply.content_type = "application/octet-stream";
      reply.headers = {{"x-velk-exec", "0"}};
      reply.chunks = {std::move(*bytes)};
      return reply;
    });
  }
  static void took(const char* what, std::chrono::steady_clock::time_point since) {
    std::cout << what << ": " << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count()
              << " s\n";
  }

  Gate gate_;
  std::atomic<int> held_{0};
};

// Device A uploads a 40 MiB file; device B fetches it in parts. After B's first part A replaces
// the file by another of the same size and the same time; the cloud lists no digests. B places one
// version, never a mix, and further runs leave the newer one on both devices and in the cloud.
TEST_F(SyncVersions, ABigFileReplacedBySameSizeAndTimeDuringItsDownloadNeverLandsAsAMix) {
  const auto began = std::chrono::steady_clock::now();
  const std::string first(kBig, '1'), second(kBig, '2');
  const std::string first_digest = shared::sha256_hex(first), second_digest = shared::sha256_hex(second);
  // Ahead of the clock: every run counts the file as written this very second, so a second version
  // of the same size and time may still come and A compares its own file by content.
  const std::int64_t stamp = now_seconds() + 1000;
  hold_second_part();
  auto a = start_device("a", nullptr, false, [&](const testing::Page&) { write_file(vault_of("a") / "big.bin", first, stamp); });
  ASSERT_TRUE(a);
  ASSERT_TRUE(settled(*a));
  ASSERT_EQ(cloud_digest("big.bin"), first_digest);
  // B's run after connecting fetches the file and is held before its second part.
  auto b = start_device("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(testing::wait_until([&] { return gate_.waiting() >= 1; }, 5min)) << "B's download past its first part";
  write_file(vault_of("a") / "big.bin", second, stamp);
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(cloud_digest("big.bin"), second_digest) << "A sent its new version";
  stub_.with_sync([&](auto& s) {
    // Left at the first version's time, the new one would look like it to every other device.
    EXPECT_NE(s.roots["memory:default"]["big.bin"].mtime, stamp) << "A's new version went up under a time of its own";
    EXPECT_EQ(s.roots["memory:default"]["big.bin"].bytes.size(), kBig);
  });
  gate_.open();
  ASSERT_TRUE(settled(*b));
  const std::string placed = read(b->vault() / "big.bin");
  const auto ones = std::count(placed.begin(), placed.end(), '1'), twos = std::count(placed.begin(), placed.end(), '2');
  std::cout << "B's file after the held download: " << placed.size() << " bytes, " << ones << " of the first version, "
            << twos << " of the second\n";
  const std::string digest = shared::sha256_hex(placed);
  EXPECT_TRUE(digest == first_digest || digest == second_digest)
      << "a mix: " << ones << " bytes of the first version and " << twos << " of the second";
  EXPECT_EQ(digest, second_digest) << "the download started again on the version the cloud holds now";
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(sync(*b), "");
    ASSERT_EQ(sync(*a), "");
  }
  EXPECT_EQ(cloud_digest("big.bin"), second_digest);
  for (const auto* d : {&*a, &*b}) {
    const auto held = files_in(d->vault());
    ASSERT_TRUE(held.contains("big.bin")) << d->home.filename();
    EXPECT_EQ(shared::sha256_hex(held.at("big.bin")), second_digest) << "the newer version on " << d->home.filename();
    for (const auto& [path, text] : held) EXPECT_FALSE(path.ends_with(".velk-part")) << path;
  }
  took("same size and time during a download", began);
}

// A's clock runs an hour ahead of the cloud's and B's: its 500 notes and its 40 MiB file carry
// times an hour in the future. Once both devices hold them, idle runs on either fetch nothing.
TEST_F(SyncVersions, ADeviceWhoseClockRunsAnHourAheadMakesIdleRunsFetchNothing) {
  const auto began = std::chrono::steady_clock::now();
  constexpr int kNotes = 500;
  const std::int64_t minute_ago_on_a = now_seconds() + 3600 - 60;
  const std::string big(kBig, 'x');
  auto a = start_device("a", nullptr, false, [&](const testing::Page&) {
    for (int i = 0; i < kNotes; ++i)
      write_file(vault_of("a") / ("note-" + std::to_string(i) + ".md"), "note " + std::to_string(i) + std::string(1000, '.'),
                 minute_ago_on_a);
    write_file(vault_of("a") / "big.bin", big, minute_ago_on_a);
  });
  ASSERT_TRUE(a);
  ASSERT_TRUE(settled(*a));
  auto b = start_device("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(settled(*b));
  ASSERT_TRUE(testing::wait_until([&] { return files_in(b->vault()).size() >= kNotes + 1u; }, 5min));
  EXPECT_TRUE(read(b->vault() / "big.bin") == big);
  EXPECT_EQ(read(b->vault() / "note-499.md"), "note 499" + std::string(1000, '.'));
  // What either device's first run left for the other (its own new files) goes across once.
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");

  const auto manifests = [&] {
    std::size_t n = 0;
    for (const auto& r : stub_.requests_to("/api/sync/manifest")) n += r.param("root") == "memory:default";
    return n;
  };
  const auto bytes_before = served();
  const auto parts_before = stub_.count("/api/sync/part"), downloads_before = stub_.count("/api/sync/download");
  const auto runs_before = manifests();
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(sync(*a), "");
    ASSERT_EQ(sync(*b), "");
  }
  const auto bytes = served() - bytes_before;
  const auto parts = stub_.count("/api/sync/part") - parts_before, downloads = stub_.count("/api/sync/download") - downloads_before;
  std::cout << "idle: " << manifests() - runs_before << " runs of the notes' root (" << 2 * kRounds << " asked for), "
            << bytes << " bytes fetched, " << parts << " part reads, " << downloads << " download batches\n";
  std::string asked;
  const auto batches = stub_.requests_to("/api/sync/download");
  for (std::size_t i = downloads_before; i < batches.size() && asked.size() < 300; ++i)
    asked += batches[i].param("root") + " " + batches[i].body.substr(0, 100) + "; ";
  EXPECT_EQ(bytes, 0u) << "bytes fetched by idle runs; asked for: " << asked;
  EXPECT_EQ(parts, 0u);
  EXPECT_EQ(downloads, 0u);
  took("a clock an hour ahead, idle runs", began);
}

// In the code sessions the later file time wins. With A's clock an hour ahead A's rename wins over
// B's later one either way round; B's rename stays beside it, as a copy, on both devices:
// - A's rename reaches the cloud first and B's comes after it;
// - A renames while it is away from the cloud, B renames later and sends it, then A comes back.
TEST_F(SyncVersions, ARenameMadeLaterOnTheDeviceWithTheRightClockIsNotLost) {
  const auto began = std::chrono::steady_clock::now();
  auto a = start_device("a");
  ASSERT_TRUE(a);
  auto b = start_device("b");
  ASSERT_TRUE(b);
  ASSERT_TRUE(settled(*a));
  ASSERT_TRUE(settled(*b));
  // A's own writes carry its clock's time, an hour ahead.
  const auto stamp_on_a = [&](const std::string& id) {
    const fs::path file = sessions_of(*a) / (id + ".json");
    ASSERT_TRUE(fs::exists(file)) << file;
    const struct timespec ahead[2] = {{now_seconds() + 3600, 0}, {now_seconds() + 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ahead, 0), 0) << file;
  };
  const auto rename = [&](const Device& d, const std::string& id, const std::string& title) {
    invoke(d.page, "code_call", {{"method", "rename_session"}, {"params", {{"id", id}, {"title", title}}}});
  };
  std::vector<std::string> ids;
  for (const char* folder : {"first", "second"}) {
    const json made = invoke(a->page, "code_call", {{"method", "new_session"}, {"params", {{"folder", folder}, {"mode", "ask"}}}});
    ASSERT_TRUE(made["id"].is_string()) << made;
    ids.push_back(made["id"]);
    stamp_on_a(ids.back());
  }
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  for (const auto& id : ids) ASSERT_TRUE(fs::exists(sessions_of(*b) / (id + ".json"))) << id;
  link_off(*a);
  link_off(*b);

  // The first session: A's rename goes up, then B renames (later, by the right clock) and syncs.
  rename(*a, ids[0], "Named on A");
  stamp_on_a(ids[0]);
  ASSERT_EQ(sync(*a), "");
  rename(*b, ids[0], "Named later on B");
  ASSERT_EQ(sync(*b), "");
  // The second: A renames away from the cloud; B renames later and sends it; then A syncs.
  rename(*a, ids[1], "Named on A while away");
  stamp_on_a(ids[1]);
  rename(*b, ids[1], "Named later on B, sent first");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(sync(*b), "");
    ASSERT_EQ(sync(*a), "");
  }

  const auto code_state = [](const Device& d) {
    const json state = invoke(d.page, "cloud_sync_state");
    for (const auto& r : state["roots"])
      if (r["root"] == "code") return r;
    return json();
  };
  int lost = 0;
  for (const auto* d : {&*a, &*b}) {
    const auto held = files_in(sessions_of(*d));
    std::cout << d->home.filename().string() << ": " << held.size() << " session files:";
    for (const auto& [path, text] : held) std::cout << " " << path;
    std::cout << "\n";
    for (const char* title : {"Named later on B", "Named later on B, sent first", "Named on A", "Named on A while away"}) {
      // As the session's title, or as the title of the copy a conflict kept beside it.
      const bool kept = std::any_of(held.begin(), held.end(), [&](const auto& f) {
        return std::any_of(std::begin(kMarks), std::end(kMarks), [&](const char* mark) {
          return f.second.find(json(std::string(title) + mark).dump()) != std::string::npos;
        });
      });
      EXPECT_TRUE(kept) << title << " on " << d->home.filename() << ": " << code_state(*d);
      lost += !kept;
    }
    // The later time still wins the session's own file.
    EXPECT_NE(read(sessions_of(*d) / (ids[0] + ".json")).find("\"Named on A\""), std::string::npos);
    EXPECT_NE(read(sessions_of(*d) / (ids[1] + ".json")).find("\"Named on A while away\""), std::string::npos);
  }
  std::cout << "renames lost: " << lost << " of 8 (4 titles on 2 devices)\n";
  EXPECT_EQ(lost, 0);
  took("a clock an hour ahead, renames", began);
}

// Two code sessions renamed on both devices, A's renames the older by their time: B's titles keep
// the sessions, A's stay beside them as sessions of their own, with ids of their own and titles
// marked " (Local)", on both devices. One copy and one winner deleted stay deleted on both devices,
// after a restart of both too.
TEST_F(SyncVersions, ACodeSessionsConflictCopyIsASessionOfItsOwn) {
  const auto began = std::chrono::steady_clock::now();
  pid_t pids[2] = {-1, -1};
  auto a = start_device("a", &pids[0]);
  ASSERT_TRUE(a);
  auto b = start_device("b", &pids[1]);
  ASSERT_TRUE(b);
  ASSERT_TRUE(settled(*a));
  ASSERT_TRUE(settled(*b));
  link_off(*a);
  link_off(*b);
  const auto call = [](const Device& d, const std::string& method, const json& params) {
    return invoke(d.page, "code_call", {{"method", method}, {"params", params}});
  };
  std::vector<std::string> ids;
  for (const char* folder : {"first", "second"}) {
    const json made = call(*a, "new_session", {{"folder", folder}, {"mode", "ask"}});
    ASSERT_TRUE(made["id"].is_string()) << made;
    ids.push_back(made["id"]);
  }
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    call(*a, "rename_session", {{"id", ids[i]}, {"title", "Named on A " + std::to_string(i)}});
    // Older than B's rename, whatever second either falls in.
    const struct timespec earlier[2] = {{now_seconds() - 600, 0}, {now_seconds() - 600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (sessions_of(*a) / (ids[i] + ".json")).c_str(), earlier, 0), 0);
    call(*b, "rename_session", {{"id", ids[i]}, {"title", "Named on B " + std::to_string(i)}});
  }
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");

  // Each device's list: id -> title.
  const auto listed = [&](const Device& d) {
    std::map<std::string, std::string> out;
    for (const auto& s : call(d, "sessions", json::object())) out[s["id"]] = s["title"];
    return out;
  };
  std::map<std::string, std::string> copies;  // the copy's id -> the session it copies
  for (const auto* d : {&*a, &*b}) {
    const auto sessions = listed(*d);
    const std::string where = d == &*a ? "A" : "B";
    std::cout << where << "'s sessions:";
    for (const auto& [id, title] : sessions) std::cout << " " << id << " \"" << title << "\"";
    std::cout << "\n";
    EXPECT_EQ(sessions.size(), 4u) << where;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(sessions.contains(ids[i]) ? sessions.at(ids[i]) : "", "Named on B " + std::to_string(i)) << where;
      const auto copy = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) {
        return s.second == "Named on A " + std::to_string(i) + " (Local)";
      });
      ASSERT_NE(copy, sessions.end()) << "A's title beside session " << i << " on " << where;
      EXPECT_NE(copy->first, ids[i]);
      if (d == &*a) copies[copy->first] = ids[i];
      else EXPECT_TRUE(copies.contains(copy->first)) << "the same copy on both devices";
      // Each opens by its own id, from a file named after it.
      EXPECT_EQ(call(*d, "get_session", {{"id", copy->first}})["title"], copy->second) << where;
      EXPECT_TRUE(fs::exists(sessions_of(*d) / (copy->first + ".json"))) << where;
    }
  }
  ASSERT_EQ(copies.size(), 2u);
  const std::string copy_of_first = std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.second == ids[0]; })->first;
  const std::string copy_of_second = std::find_if(copies.begin(), copies.end(), [&](const auto& c) { return c.second == ids[1]; })->first;

  // A deletes the first session's copy, B the second session itself.
  call(*a, "delete_session", {{"id", copy_of_first}});
  call(*b, "delete_session", {{"id", ids[1]}});
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  ASSERT_EQ(sync(*a), "");
  const std::map<std::string, std::string> left = {{ids[0], "Named on B 0"}, {copy_of_second, "Named on A 1 (Local)"}};
  EXPECT_EQ(listed(*a), left);
  EXPECT_EQ(listed(*b), left);

  // Both programs end and start again; a run on each brings nothing back.
  Device* devices[2] = {&*a, &*b};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::kill(pids[i], SIGTERM), 0);
    ASSERT_EQ(testing::wait_exit(pids[i], std::chrono::minutes(2)), 0);
    auto again = launch_in(devices[i]->home, &pids[i]);
    ASSERT_TRUE(again);
    devices[i]->page = *again;
    ASSERT_TRUE(testing::wait_until([&] { return invoke(*again, "cloud_status")["logged_in"] == true; }));
  }
  ASSERT_EQ(sync(*a), "");
  ASSERT_EQ(sync(*b), "");
  for (const auto* d : {&*a, &*b}) {
    const std::string where = d == &*a ? "A" : "B";
    EXPECT_EQ(listed(*d), left) << where << ", after a restart";
    std::set<std::string> files;
    for (const auto& e : fs::directory_iterator(sessions_of(*d))) files.insert(e.path().filename().string());
    EXPECT_EQ(files, (std::set<std::string>{ids[0] + ".json", copy_of_second + ".json"})) << where;
  }
  took("code session copies", began);
}

}  // namespace
}  // namespace velk::app
