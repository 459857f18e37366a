// The sync engine at its edges: files made on both devices in the same second, big files edited
// within one second, a cloud file that changes or vanishes while it comes down in parts, parts the
// cloud cannot serve, and a device whose clock runs behind the cloud's.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/chunks.hpp"
#include "sync/cloud_calls.hpp"
#include "sync/engine.hpp"
#include "sync/engine_test_fixture.hpp"

namespace velk::sync {
namespace {

using Store = CloudLinkStub::SyncStore;

std::string big(char c, std::size_t extra = 1) { return std::string(kMaxReadChunk + extra, c); }

// How many of `versions` are found nowhere among the files of `folder`.
std::size_t lost_in(const std::map<std::string, std::string>& files, const std::vector<std::string>& versions) {
  std::multiset<std::string> held;
  for (const auto& [path, text] : files) held.insert(text);
  std::size_t lost = 0;
  for (const auto& v : versions) lost += held.count(v) == 0;
  return lost;
}

// A file made anew on both devices with the same size and time: without a base nothing says which
// is newer, so two different contents are two versions and both end up on both devices, whether
// the file is small or big and whether its time is long past or this very second.
TEST_F(SyncEngine, ANewFileMadeOnBothDevicesInTheSameSecondKeepsBothVersions) {
  const std::int64_t soon = now_seconds() + 1000;  // ahead of the clock: always "this second"
  struct Case {
    const char* name;
    std::string path;
    std::int64_t mtime;
    std::string on_a, on_b;
  };
  const std::vector<Case> cases = {
      {"small, long ago", "old.md", 1000, "made on A", "made on B"},
      {"small, this second", "now.md", soon, "made on A", "made on B"},
      {"big, this second", "big.bin", soon, big('a'), big('b')},
  };
  std::size_t lost = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_name_ = c.path;
    const auto a = device("a-" + c.path), b = device("b-" + c.path);
    write(a.folder / c.path, c.on_a, c.mtime);
    write(b.folder / c.path, c.on_b, c.mtime);
    ASSERT_TRUE(run(a));
    auto both = run(b);
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->conflicts, 1u);
    // Later runs on both sides change nothing of it.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(run(a));
      ASSERT_TRUE(run(b));
    }
    for (const auto* d : {&a, &b}) lost += lost_in(files_in(d->folder), {c.on_a, c.on_b});
    lost += lost_in([&] {
      std::map<std::string, std::string> out;
      for (const auto& [path, f] : cloud()) out[path] = f.bytes;
      return out;
    }(), {c.on_a, c.on_b});
    EXPECT_TRUE(read(b.folder / c.path) == c.on_b) << "the device's own version keeps the name";
  }
  EXPECT_EQ(lost, 0u) << "versions missing on a device or in the cloud";
}

// A big file edited twice within one second to the same size is seen by its content, and two
// such edits on the two devices meet as a conflict instead of one erasing the other.
TEST_F(SyncEngine, BigFileEditsOfTheSameSizeInTheSameSecondAreSeen) {
  const auto a = device("a"), b = device("b");
  const std::int64_t soon = now_seconds() + 1000;
  write(a.folder / "big.bin", big('1'), soon);
  ASSERT_TRUE(run(a));
  ASSERT_TRUE(run(b));
  ASSERT_TRUE(read(b.folder / "big.bin") == big('1'));
  // A second edit on A: same size, same second.
  write(a.folder / "big.bin", big('2'), soon);
  auto again = run(a);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->uploaded, 1u);
  EXPECT_TRUE(cloud()["big.bin"].bytes == big('2'));
  ASSERT_TRUE(run(b));
  EXPECT_TRUE(read(b.folder / "big.bin") == big('2'));

  // One edit on each device, same size, same second: both kept on both.
  write(a.folder / "big.bin", big('3'), soon + 1);
  write(b.folder / "big.bin", big('4'), soon + 1);
  ASSERT_TRUE(run(a));
  auto both = run(b);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->conflicts, 1u);
  ASSERT_TRUE(run(a));
  std::size_t lost = 0;
  for (const auto* d : {&a, &b}) {
    EXPECT_TRUE(read(d->folder / "big.bin") == big('4'));
    EXPECT_TRUE(read(d->folder / "big (Cloud).bin") == big('3'));
    lost += lost_in(files_in(d->folder), {big('3'), big('4')});
  }
  EXPECT_EQ(lost, 0u);
}

// The part route as the cloud answers it, from the store; `after` runs once a part is answered.
testkit::Handler part_route(CloudLinkStub& stub, std::function<void(const testkit::RecordedRequest&)> after) {
  return [&stub, after](const testkit::RecordedRequest& r) {
    const auto store = stub.sync_store();
    const auto root = store.roots.find(r.param("root"));
    if (root == store.roots.end() || !root->second.contains(r.param("path")))
      return testkit::json_reply({{"error", "not found"}}, 404);
    const auto& bytes = root->second.at(r.param("path")).bytes;
    const auto offset = std::stoull(r.param("offset"));
    testkit::Reply reply;
    reply.content_type = "application/octet-stream";
    reply.headers = {{"x-velk-exec", "0"}};
    reply.chunks = {offset >= bytes.size() ? std::string() : bytes.substr(offset, std::stoull(r.param("len")))};
    after(r);
    return reply;
  };
}

// A big file that the cloud replaces or deletes while this device fetches it in parts never lands
// as a mix of two versions: each part is checked against the version the plan saw, and a change
// starts the file again (or leaves it to the next run). The rest of the root goes on.
TEST_F(SyncEngine, ACloudFileThatChangesDuringAPartDownloadNeverLandsAsAMix) {
  const std::string v1 = big('o', 8u << 20);
  const std::string v2 = big('n', (8u << 20) + 5);
  const std::string v3 = big('p', 8u << 20);  // the size of v1
  struct Case {
    const char* name;
    int changes;  // parts after which the cloud's file changes
    std::function<void(Store&, const std::string& root, int n)> change;
    std::optional<std::string> lands;  // what the run places; none: left for the next run
    bool digests = false;              // the cloud marks its versions with their digests
  };
  const std::vector<Case> cases = {
      {"replaced once", 1, [&](Store& s, const std::string& root, int) { s.roots[root]["big.bin"] = {v2, 200, false}; }, v2},
      {"deleted", 1, [](Store& s, const std::string& root, int) { s.roots[root].erase("big.bin"); }, std::nullopt},
      // Made by something other than this program, which would give it a time of its own: size and
      // time tell nothing here, only a marker of the cloud's does.
      {"replaced by one of the same size and time", 1,
       [&](Store& s, const std::string& root, int) { s.roots[root]["big.bin"] = {v3, 100, false}; }, v3, true},
      {"replaced after every part", 1000,
       [&](Store& s, const std::string& root, int n) { s.roots[root]["big.bin"] = {n % 2 ? v3 : v1, 300 + n, false}; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_name_ = std::string("parts-") + std::to_string(&c - cases.data());
    const auto b = device(root_name_);
    const std::string root = root_name_;
    stub_.with_sync([&](Store& s) {
      s.roots[root]["big.bin"] = {v1, 100, false};
      s.list_digests = c.digests;
    });
    int served = 0;
    stub_.on("GET", "/api/sync/part", part_route(stub_, [&](const testkit::RecordedRequest&) {
               if (served < c.changes) {
                 const int n = ++served;
                 stub_.with_sync([&](Store& s) { c.change(s, root, n); });
               }
             }));
    write(b.folder / "mine.md", "made here", 100);
    auto r = run(b);
    if (!r) {  // the other rows still run
      ADD_FAILURE() << r.error();
      stub_.serve_sync();
      continue;
    }
    if (c.lands) {
      EXPECT_TRUE(read(b.folder / "big.bin") == *c.lands) << "a mix of two versions, or not the newer one";
    } else {
      EXPECT_FALSE(fs::exists(b.folder / "big.bin"));
      ASSERT_EQ(r->skipped.size(), 1u);
      EXPECT_EQ(r->skipped[0].first, "big.bin");
    }
    EXPECT_EQ(cloud()["mine.md"].bytes, "made here") << "the root went on";
    for (const auto& name : names(b.folder)) EXPECT_FALSE(name.ends_with(".velk-part")) << name;
    // Once the cloud holds still, the next run brings what it holds.
    stub_.serve_sync();
    ASSERT_TRUE(run(b));
    const auto held = cloud();
    if (held.contains("big.bin")) EXPECT_TRUE(read(b.folder / "big.bin") == held.at("big.bin").bytes);
    else EXPECT_FALSE(fs::exists(b.folder / "big.bin"));
  }
}

// A big file whose parts the cloud answers 404 is skipped and named, as a bad manifest entry is,
// on every run; the root's other files go up all the same.
TEST_F(SyncEngine, ABigFileTheCloudCannotServeIsSkippedAndNamed) {
  struct Case {
    const char* name;
    std::optional<std::string> here;  // this device's own file of the same size and time
  };
  const std::vector<Case> cases = {{"to be downloaded", std::nullopt}, {"to be compared", big('h')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_name_ = std::string("missing-") + std::to_string(&c - cases.data());
    const std::string root = root_name_;
    const auto b = device(root);
    stub_.with_sync([&](Store& s) { s.roots[root]["big.bin"] = {big('c'), 500, false}; });
    stub_.on("GET", "/api/sync/part",
             [](const testkit::RecordedRequest&) { return testkit::json_reply({{"error", "not found"}}, 404); });
    if (c.here) write(b.folder / "big.bin", *c.here, 500);
    for (int n = 1; n <= 2; ++n) {
      write(b.folder / ("mine-" + std::to_string(n) + ".md"), "made here", 100 + n);
      auto r = run(b);
      if (!r) {  // the other rows still run
        ADD_FAILURE() << r.error();
        break;
      }
      ASSERT_EQ(r->skipped.size(), 1u);
      EXPECT_EQ(r->skipped[0].first, "big.bin");
      EXPECT_NE(r->skipped[0].second.find("404"), std::string::npos) << r->skipped[0].second;
      EXPECT_EQ(cloud()["mine-" + std::to_string(n) + ".md"].bytes, "made here");
    }
    if (c.here) EXPECT_TRUE(read(b.folder / "big.bin") == *c.here);
    else EXPECT_FALSE(fs::exists(b.folder / "big.bin"));
    EXPECT_TRUE(cloud()["big.bin"].bytes == big('c'));
    stub_.serve_sync();
  }
}

// A device whose clock runs an hour behind the cloud's (and the other device's) sees the other
// device's recent files in its future. None is fetched again to compare on a later run, and a
// second edit of the same size within the same second still arrives: it goes up under a time of
// its own.
TEST_F(SyncEngine, ADeviceWhoseClockRunsBehindFetchesNothingTwiceAndGetsASameSecondEdit) {
  stub_.with_sync([](Store& s) { s.clock_ahead = 3600; });
  const auto a = device("a"), b = device("b");
  const std::int64_t minute_ago = now_seconds() + 3600 - 60;  // on the cloud's clock
  const std::int64_t this_second = now_seconds() + 3600 + 1000;
  for (int i = 0; i < 3; ++i) write(a.folder / ("recent-" + std::to_string(i) + ".md"), "note " + std::to_string(i), minute_ago);
  ASSERT_TRUE(run(a));
  auto first = run(b);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->downloaded, 3u);
  const auto before = requests("/api/sync/download");
  for (int i = 0; i < 3; ++i) {
    auto idle = run(b);
    ASSERT_TRUE(idle) << idle.error();
  }
  EXPECT_EQ(requests("/api/sync/download") - before, 0u) << "downloads in three idle runs of B";

  write(a.folder / "now.md", "AAAA", this_second);
  ASSERT_TRUE(run(a));
  ASSERT_TRUE(run(b));
  EXPECT_EQ(read(b.folder / "now.md"), "AAAA");
  write(a.folder / "now.md", "BBBB", this_second);
  auto up = run(a);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->uploaded, 1u);
  ASSERT_TRUE(run(b));
  EXPECT_EQ(read(b.folder / "now.md"), "BBBB");
}

// A device whose clock runs an hour ahead of the cloud's writes times in the cloud's future. The
// cloud lists no digests; idle runs on either device fetch nothing to compare all the same.
TEST_F(SyncEngine, ADeviceWhoseClockRunsAheadMakesNoIdleRunFetch) {
  stub_.with_sync([](Store& s) { s.clock_ahead = -3600; });
  const auto a = device("a"), b = device("b");
  const std::int64_t minute_ago = now_seconds() - 60;  // on the devices' clock
  constexpr int kNotes = 40;
  for (int i = 0; i < kNotes; ++i)
    write(a.folder / ("note-" + std::to_string(i) + ".md"), "note " + std::to_string(i) + std::string(1000, '.'), minute_ago);
  ASSERT_TRUE(run(a));
  auto first = run(b);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->downloaded, static_cast<std::uint64_t>(kNotes));
  // The bytes of the files asked for through downloads and parts.
  auto fetched = [&] {
    std::uint64_t bytes = 0;
    const auto held = cloud();
    for (const auto& r : stub_.requests_to("/api/sync/download")) {
      const auto body = nlohmann::json::parse(r.body);
      for (const auto& p : body["paths"])
        if (auto it = held.find(p.get<std::string>()); it != held.end()) bytes += it->second.bytes.size();
    }
    return bytes + stub_.requests_to("/api/sync/part").size() * kMaxReadChunk;
  };
  const auto before = fetched();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(run(a));
    ASSERT_TRUE(run(b));
  }
  RecordProperty("idle_bytes", static_cast<int>(fetched() - before));
  EXPECT_EQ(fetched() - before, 0u) << "bytes fetched by six idle runs";
}

// The base keeps the cloud entry each file was last placed or sent with, the cloud's marker of
// its version included. A replacement of the same size and time made long after by something
// other than this program is fetched where the cloud marks its versions; where it does not, size
// and time cannot tell it (README). Runs while the entry stays as it was fetch nothing either way.
TEST_F(SyncEngine, TheBaseKeepsTheCloudsMarkerOfEachVersion) {
  for (const bool digests : {true, false}) {
    SCOPED_TRACE(digests ? "the cloud marks its versions" : "size and time only");
    root_name_ = digests ? "marked" : "unmarked";
    const std::string root = root_name_;
    const auto a = device(root + "-a"), b = device(root + "-b");
    stub_.with_sync([&](Store& s) { s.list_digests = digests; });
    write(a.folder / "old.md", "version 1", 1000);
    ASSERT_TRUE(run(a));
    ASSERT_TRUE(run(b));
    ASSERT_EQ(read(b.folder / "old.md"), "version 1");
    const auto before = requests("/api/sync/download");
    ASSERT_TRUE(run(b));
    EXPECT_EQ(requests("/api/sync/download"), before) << "an idle run";
    stub_.with_sync([&](Store& s) { s.roots[root]["old.md"] = {"version 2", 1000, false}; });
    auto r = run(b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(b.folder / "old.md"), digests ? "version 2" : "version 1");
    EXPECT_EQ(r->downloaded, digests ? 1u : 0u);
  }
}

// A root whose files name themselves inside (a code session carries its id) makes the version a
// conflict sets aside a file of its own, under the name and with the bytes the root gives it, on
// both devices, whichever side's version that is and whatever its size; no file gets a conflict
// name.
TEST_F(SyncEngine, ARootWithCopiesOfTheirOwnWritesNoConflictName) {
  struct Case {
    const char* name;
    std::string first, on_a, on_b;
    std::int64_t a_time, b_time;  // B's earlier: A's version wins B's run; B's later: B's wins
    const char* mark;             // on the version set aside
  };
  const std::int64_t now = now_seconds();
  const std::vector<Case> cases = {
      {"the cloud's newer", "first", "from a", "from b!", now - 60, now - 120, " (Local)"},
      {"this device's newer", "first", "from a", "from b!", now - 120, now - 60, " (Cloud)"},
      {"big, this device's newer", big('0'), big('a'), big('b', 2), now - 120, now - 60, " (Cloud)"},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_name_ = std::string("own-") + std::to_string(&c - cases.data());
    const auto a = device(root_name_ + "-a"), b = device(root_name_ + "-b");
    const auto sync = [&](const Device& d) {
      Root r = root_of(d, ConflictRule::NewerWins);
      r.own_copy = [&](std::string_view bytes, std::string_view mark) {
        return std::optional<OwnCopy>(OwnCopy{"own-" + std::to_string(++made) + ".json", std::string(mark) + std::string(bytes)});
      };
      return run_cloud_sync(remote_, r, d.bases);
    };
    write(a.folder / "s.json", c.first, now - 600);
    ASSERT_TRUE(sync(a));
    ASSERT_TRUE(sync(b));
    write(a.folder / "s.json", c.on_a, c.a_time);
    write(b.folder / "s.json", c.on_b, c.b_time);
    ASSERT_TRUE(sync(a));
    auto both = sync(b);
    ASSERT_TRUE(both) << both.error();
    ASSERT_EQ(both->conflict_copies.size(), 1u);
    const std::string copy = both->conflict_copies[0].path;
    EXPECT_EQ(copy, "own-" + std::to_string(made) + ".json");
    EXPECT_EQ(both->conflict_copies[0].of, "s.json");
    // B's own version is the copy where A's took the name, the cloud's where B's kept it.
    EXPECT_EQ(both->conflict_copies[0].local, c.a_time > c.b_time);
    ASSERT_TRUE(sync(a));
    const bool b_wins = c.b_time > c.a_time;
    for (const auto* d : {&a, &b}) {
      const auto held = files_in(d->folder);
      ASSERT_EQ(held.size(), 2u) << d->folder;
      EXPECT_TRUE(held.at("s.json") == (b_wins ? c.on_b : c.on_a));
      ASSERT_TRUE(held.contains(copy));
      EXPECT_TRUE(held.at(copy) == c.mark + (b_wins ? c.on_a : c.on_b));
    }
  }
}

// Where the later time wins, a device whose clock runs an hour ahead wins every conflict for that
// hour: the other device's later change must then stay beside the winner, on both devices.
TEST_F(SyncEngine, ANewerWinsRootKeepsTheChangeItDrops) {
  const auto a = device("a"), b = device("b");
  const std::int64_t now = now_seconds();
  write(a.folder / "s1.json", R"({"name":"first"})", now - 600);
  ASSERT_TRUE(run(a, ConflictRule::NewerWins));
  ASSERT_TRUE(run(b, ConflictRule::NewerWins));
  write(a.folder / "s1.json", R"({"name":"from a"})", now - 30 + 3600);  // A's clock: an hour ahead
  ASSERT_TRUE(run(a, ConflictRule::NewerWins));
  write(b.folder / "s1.json", R"({"name":"renamed on b"})", now);  // later, by the right clock
  auto r = run(b, ConflictRule::NewerWins);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(b.folder / "s1.json"), R"({"name":"from a"})") << "the later time still wins";
  EXPECT_EQ(lost_in(files_in(b.folder), {R"({"name":"renamed on b"})"}), 0u) << "the dropped change, on B";
  ASSERT_TRUE(run(a, ConflictRule::NewerWins));
  EXPECT_EQ(lost_in(files_in(a.folder), {R"({"name":"renamed on b"})"}), 0u) << "and on A";
}

// The other way round: the device whose clock runs ahead sends its change only after the other
// device sent a later one. Its time wins the cloud all the same, and the change it replaces stays
// beside it, on both devices.
TEST_F(SyncEngine, ANewerWinsRootKeepsTheCloudsChangeItReplaces) {
  const auto a = device("a"), b = device("b");
  const std::int64_t now = now_seconds();
  write(a.folder / "s1.json", R"({"name":"first"})", now - 600);
  ASSERT_TRUE(run(a, ConflictRule::NewerWins));
  ASSERT_TRUE(run(b, ConflictRule::NewerWins));
  write(a.folder / "s1.json", R"({"name":"from a"})", now - 30 + 3600);  // A's clock: an hour ahead; not sent yet
  write(b.folder / "s1.json", R"({"name":"renamed on b"})", now);       // later, by the right clock
  ASSERT_TRUE(run(b, ConflictRule::NewerWins));
  auto r = run(a, ConflictRule::NewerWins);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(a.folder / "s1.json"), R"({"name":"from a"})") << "the later time still wins";
  EXPECT_EQ(r->conflict_copies.size(), 1u);
  EXPECT_EQ(lost_in(files_in(a.folder), {R"({"name":"renamed on b"})"}), 0u) << "the replaced change, on A";
  ASSERT_TRUE(run(b, ConflictRule::NewerWins));
  EXPECT_EQ(read(b.folder / "s1.json"), R"({"name":"from a"})");
  EXPECT_EQ(lost_in(files_in(b.folder), {R"({"name":"renamed on b"})"}), 0u) << "and on B";
}

}  // namespace
}  // namespace velk::sync
