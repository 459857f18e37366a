// A root whose files are a store's records: a version that does not read as what it is is never
// sent nor placed, whatever the root's rule and wherever the damage is; it stays where it is and
// is named, and the versions that read stay as they are. The engine against the stub cloud's
// store, two folders standing for two devices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <vector>

#include "sync/engine_test_fixture.hpp"

namespace velk::sync {
namespace {

// The records here are JSON texts; any other file is no record and is not checked.
std::optional<std::string> not_json(std::string_view path, std::string_view bytes) {
  if (!path.ends_with(".json")) return std::nullopt;
  if (nlohmann::json::accept(bytes)) return std::nullopt;
  return std::string("not JSON");
}

std::string chat(const std::vector<std::string>& turns) {
  nlohmann::json t = nlohmann::json::array();
  for (const auto& id : turns) t.push_back({{"id", id}, {"status", "completed"}, {"answer", id}});
  return nlohmann::json{{"id", "c"}, {"turns", t}}.dump();
}

class SyncDamageEngine : public SyncEngine {
 protected:
  std::expected<SyncReport, std::string> run_checked(const Device& d, ConflictRule rule) {
    Root r = root_of(d, rule);
    r.damage = not_json;
    return run_cloud_sync(remote_, r, d.bases);
  }
  // Two devices mark the root in one moment; the cloud's mark is then made `later` seconds newer.
  void mark_made_twice(std::int64_t later);
};

struct Case {
  const char* name;
  ConflictRule rule;
};
const std::vector<Case> kRules = {
    {"chats merged", ConflictRule::MergeChats},
    {"the newer wins", ConflictRule::NewerWins},
    {"conflict copies", ConflictRule::CloudCopy},
};

TEST_F(SyncDamageEngine, AVersionHereThatDoesNotReadStaysHereAndGoesNowhere) {
  for (const auto& c : kRules) {
    SCOPED_TRACE(c.name);
    root_name_ = std::string("here-") + std::to_string(&c - kRules.data());
    const auto a = device(root_name_ + "-a"), b = device(root_name_ + "-b");
    write(a.folder / "c.json", chat({"t1"}), 1000);
    write(a.folder / "plain.txt", "no record", 1000);
    ASSERT_TRUE(run_checked(a, c.rule));
    ASSERT_TRUE(run_checked(b, c.rule));

    // Cut short on A, the cloud unchanged: not sent, named, and named again by the next run. A
    // file that is no record goes up as ever.
    const std::string cut = chat({"t1"}).substr(0, 9);
    write(a.folder / "c.json", cut, 2000);
    write(a.folder / "plain.txt", "no record, changed", 2000);
    for (int round = 0; round < 2; ++round) {
      auto r = run_checked(a, c.rule);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->damaged, (std::vector<Damaged>{{"c.json", false, "not JSON"}})) << round;
      EXPECT_EQ(cloud()["c.json"].bytes, chat({"t1"}));
      EXPECT_EQ(read(a.folder / "c.json"), cut);
    }
    EXPECT_EQ(cloud()["plain.txt"].bytes, "no record, changed");

    // B adds a turn: the cloud has it, and A's run, the path changed on both sides now, still
    // sends nothing and writes nothing over A's file, nor beside it.
    write(b.folder / "c.json", chat({"t1", "t2"}), 3000);
    ASSERT_TRUE(run_checked(b, c.rule));
    auto r = run_checked(a, c.rule);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->damaged, (std::vector<Damaged>{{"c.json", false, "not JSON"}}));
    EXPECT_EQ(r->conflicts, 0u);
    EXPECT_TRUE(r->conflict_copies.empty());
    EXPECT_EQ(read(a.folder / "c.json"), cut);
    EXPECT_EQ(names(a.folder), (std::vector<std::string>{"c.json", "plain.txt"}));
    EXPECT_EQ(cloud()["c.json"].bytes, chat({"t1", "t2"}));
    ASSERT_TRUE(run_checked(b, c.rule));
    EXPECT_EQ(read(b.folder / "c.json"), chat({"t1", "t2"}));

    // Mended here (the store wrote it anew): it syncs as any file does again.
    write(a.folder / "c.json", chat({"t1", "t3"}), 4000);
    auto mended = run_checked(a, c.rule);
    ASSERT_TRUE(mended) << mended.error();
    EXPECT_TRUE(mended->damaged.empty());
    EXPECT_TRUE(nlohmann::json::accept(cloud()["c.json"].bytes)) << cloud()["c.json"].bytes;
  }
}

TEST_F(SyncDamageEngine, ACloudVersionThatDoesNotReadIsNotPlacedHere) {
  for (const auto& c : kRules) {
    SCOPED_TRACE(c.name);
    root_name_ = std::string("cloud-") + std::to_string(&c - kRules.data());
    const auto a = device(root_name_ + "-a"), b = device(root_name_ + "-b");
    write(a.folder / "c.json", chat({"t1"}), 1000);
    write(a.folder / "d.json", chat({"d1"}), 1000);
    ASSERT_TRUE(run_checked(a, c.rule));
    ASSERT_TRUE(run_checked(b, c.rule));

    // An older program left c.json cut short in the cloud, and a newer d.json as well, while B
    // changed d.json too.
    stub_.with_sync([&](auto& s) {
      s.roots[root_name_]["c.json"] = {"{\"id\":\"c\",", 5000, false};
      s.roots[root_name_]["d.json"] = {"{\"id\":", 5000, false};
    });
    write(b.folder / "d.json", chat({"d1", "d2"}), 2000);
    auto r = run_checked(b, c.rule);
    ASSERT_TRUE(r) << r.error();
    // Unchanged here: not replaced, and tried again by the next run.
    EXPECT_EQ(read(b.folder / "c.json"), chat({"t1"}));
    // Changed here too: B's version, which reads, stays and goes up; no copy of the cloud's.
    EXPECT_EQ(read(b.folder / "d.json"), chat({"d1", "d2"}));
    EXPECT_EQ(cloud()["d.json"].bytes, chat({"d1", "d2"}));
    EXPECT_EQ(names(b.folder), (std::vector<std::string>{"c.json", "d.json"}));
    auto named = r->damaged;
    std::sort(named.begin(), named.end(), [](const Damaged& x, const Damaged& y) { return x.path < y.path; });
    EXPECT_EQ(named, (std::vector<Damaged>{{"c.json", true, "not JSON"}, {"d.json", true, "not JSON"}}));
    auto again = run_checked(b, c.rule);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->damaged, (std::vector<Damaged>{{"c.json", true, "not JSON"}}));
    EXPECT_EQ(read(b.folder / "c.json"), chat({"t1"}));
  }
}

// Big files go in parts; a root that checks its files reads one whole before it goes up or is
// put in place.
TEST_F(SyncDamageEngine, ABigFileIsCheckedWholeBothWays) {
  const auto a = device("a"), b = device("b");
  const std::string big = "[\"" + std::string((32u << 20) + 10, 'x') + "\"]";
  write(a.folder / "big.json", big, 1000);
  ASSERT_TRUE(run_checked(a, ConflictRule::NewerWins));
  auto down = run_checked(b, ConflictRule::NewerWins);
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(down->downloaded, 1u);
  EXPECT_EQ(read(b.folder / "big.json"), big);

  // Cut short on A: not sent.
  write(a.folder / "big.json", big.substr(0, big.size() - 2), 2000);
  auto up = run_checked(a, ConflictRule::NewerWins);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->damaged, (std::vector<Damaged>{{"big.json", false, "not JSON"}}));
  EXPECT_EQ(up->uploaded, 0u);
  EXPECT_EQ(cloud()["big.json"].bytes.size(), big.size());

  // Cut short in the cloud: not placed on B.
  stub_.with_sync([&](auto& s) { s.roots[root_name_]["big.json"] = {big.substr(0, big.size() - 1), 3000, false}; });
  auto refused = run_checked(b, ConflictRule::NewerWins);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->damaged, (std::vector<Damaged>{{"big.json", true, "not JSON"}}));
  EXPECT_EQ(read(b.folder / "big.json"), big);
}

}  // namespace
}  // namespace velk::sync

namespace velk::sync {
namespace {

// A path whose store runs on its fallback (marked): the cloud's good copy takes it whatever stands
// here (the fallback's own file, a damaged one, none), what was made here since is merged in where
// the root merges, nothing of the fallback goes over the cloud's, and the run names it mended.
TEST_F(SyncDamageEngine, AMarkedPathTakesTheCloudsGoodCopyAndLosesNothing) {
  struct Marked {
    const char* name;
    ConflictRule rule;
    std::optional<std::string> here;  // what stands here at the run; none: removed by hand
    std::vector<std::string> after;   // the turns here and in the cloud after it
  };
  const std::vector<Marked> cases = {
      {"damaged, merged root", ConflictRule::MergeChats, std::string("{\"id\": \"c\", \"tu"), {"t1", "t2"}},
      {"removed by hand", ConflictRule::MergeChats, std::nullopt, {"t1", "t2"}},
      {"the fallback's change, merged in", ConflictRule::MergeChats, chat({"t9"}), {"t1", "t2", "t9"}},
      {"damaged, newer wins", ConflictRule::NewerWins, std::string("{\"id\": \"c\", \"tu"), {"t1", "t2"}},
      {"removed by hand, newer wins", ConflictRule::NewerWins, std::nullopt, {"t1", "t2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_name_ = std::string("marked-") + std::to_string(&c - cases.data());
    const auto a = device(root_name_ + "-a");
    write(a.folder / "c.json", chat({"t1", "t2"}), 1000);
    ASSERT_TRUE(run_checked(a, c.rule));
    if (c.here) write(a.folder / "c.json", *c.here, 5000);
    else fs::remove(a.folder / "c.json");
    Root r = root_of(a, c.rule);
    r.damage = not_json;
    r.marked = {"c.json"};
    auto ran = run_cloud_sync(remote_, r, a.bases);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->mended, std::vector<std::string>{"c.json"});
    EXPECT_EQ(ran->deleted, 0u);
    auto turns = [](const std::string& text) {
      std::vector<std::string> out;
      const auto chat = nlohmann::json::parse(text);
      for (const auto& t : chat["turns"]) out.push_back(t["id"]);
      std::sort(out.begin(), out.end());
      return out;
    };
    ASSERT_TRUE(cloud().contains("c.json"));
    EXPECT_EQ(turns(cloud()["c.json"].bytes), c.after);
    EXPECT_EQ(turns(read(a.folder / "c.json")), c.after);
    // Unmarked now, the next run finds both sides alike.
    auto next = run_checked(a, c.rule);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->uploaded + next->downloaded + next->deleted, 0u);
  }
}

// A version here that a run finds damaged, where the cloud holds one that reads: once the root's
// keeper has its bytes, the cloud's version takes its place in that same run, nothing of the
// damaged one is sent, and the run names it mended. Wherever the run finds it: going up in a batch,
// going up in parts, changed on both sides. Where the keeper cannot keep it, the cloud holds none
// or none that reads, or the file changes again meanwhile, it stays as it is.
TEST_F(SyncDamageEngine, AVersionFoundDamagedHereTakesTheCloudsGoodCopyInTheSameRun) {
  const std::string good = chat({"t1"}), newer = chat({"t1", "t2"});
  const std::string cut = good.substr(0, 9);
  const std::string big_cut = "[\"" + std::string((32u << 20) + 10, 'x');
  struct Found {
    const char* name;
    ConflictRule rule;
    std::string here;                  // what stands here at the run
    std::optional<std::string> cloud;  // what B sent since (none: the cloud kept `good`)
    bool keeps = true;                 // the keeper keeps the bytes
    bool cloud_lost = false;           // the cloud holds no version at all
    bool cloud_cut = false;            // the cloud's version is cut short (an older program's)
    bool edit_meanwhile = false;       // the file changes while the keeper works
    bool mended;
  };
  const std::vector<Found> cases = {
      {"going up, merged root", ConflictRule::MergeChats, cut, std::nullopt, true, false, false, false, true},
      {"going up, newer wins", ConflictRule::NewerWins, cut, std::nullopt, true, false, false, false, true},
      {"going up, conflict copies", ConflictRule::CloudCopy, cut, std::nullopt, true, false, false, false, true},
      {"going up in parts", ConflictRule::NewerWins, big_cut, std::nullopt, true, false, false, false, true},
      {"changed on both sides, merged root", ConflictRule::MergeChats, cut, newer, true, false, false, false, true},
      {"changed on both sides, newer wins", ConflictRule::NewerWins, cut, newer, true, false, false, false, true},
      {"changed on both sides, conflict copies", ConflictRule::CloudCopy, cut, newer, true, false, false, false, true},
      {"the keeper cannot keep it", ConflictRule::MergeChats, cut, std::nullopt, false, false, false, false, false},
      {"the cloud's version does not read", ConflictRule::MergeChats, cut, std::nullopt, true, false, true, false, false},
      {"the cloud holds none", ConflictRule::MergeChats, cut, std::nullopt, true, true, false, false, false},
      {"edited again meanwhile", ConflictRule::MergeChats, cut, std::nullopt, true, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_name_ = std::string("found-") + std::to_string(&c - cases.data());
    const auto a = device(root_name_ + "-a"), b = device(root_name_ + "-b");
    write(a.folder / "c.json", good, 1000);
    ASSERT_TRUE(run_checked(a, c.rule));
    ASSERT_TRUE(run_checked(b, c.rule));
    if (c.cloud) {
      write(b.folder / "c.json", *c.cloud, 3000);
      ASSERT_TRUE(run_checked(b, c.rule));
    }
    if (c.cloud_lost) stub_.with_sync([&](auto& s) { s.roots[root_name_].erase("c.json"); });
    if (c.cloud_cut) stub_.with_sync([&](auto& s) { s.roots[root_name_]["c.json"] = {"{\"id\":", 5000, false}; });
    const std::string in_cloud = c.cloud_lost ? std::string() : cloud()["c.json"].bytes;
    write(a.folder / "c.json", c.here, 2000);

    Root r = root_of(a, c.rule);
    r.damage = not_json;
    std::vector<std::string> kept;
    const std::string edit = chat({"t1", "edited"});
    r.keep_damaged = [&](const std::string& path, std::string_view bytes, const std::string& why) {
      EXPECT_EQ(why, "not JSON");
      kept.push_back(path + ":" + std::string(bytes));
      if (c.edit_meanwhile) write(a.folder / "c.json", edit, 2500);
      return c.keeps;
    };
    auto ran = run_cloud_sync(remote_, r, a.bases);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->uploaded, 0u);
    EXPECT_EQ(ran->conflicts, 0u);
    EXPECT_TRUE(ran->conflict_copies.empty());
    EXPECT_EQ(names(a.folder), std::vector<std::string>{"c.json"}) << "nothing written beside it";
    if (c.cloud_lost) EXPECT_FALSE(cloud().contains("c.json"));
    else EXPECT_EQ(cloud()["c.json"].bytes, in_cloud) << "nothing of the damaged version went up";
    if (c.mended) {
      EXPECT_EQ(kept, std::vector<std::string>{"c.json:" + c.here});
      EXPECT_EQ(ran->mended, std::vector<std::string>{"c.json"});
      EXPECT_TRUE(ran->damaged.empty());
      EXPECT_EQ(ran->downloaded, 1u);
      EXPECT_EQ(read(a.folder / "c.json"), in_cloud);
      // Both sides alike now: the next run moves nothing.
      auto next = run_checked(a, c.rule);
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(next->uploaded + next->downloaded + next->deleted, 0u);
      EXPECT_TRUE(next->damaged.empty());
      continue;
    }
    EXPECT_TRUE(ran->mended.empty());
    EXPECT_EQ(ran->downloaded, 0u);
    if (c.edit_meanwhile) {
      // Kept and told, then edited: the edit stays, and the next run takes it as any change.
      EXPECT_EQ(kept.size(), 1u);
      EXPECT_EQ(read(a.folder / "c.json"), edit);
      EXPECT_TRUE(ran->damaged.empty());
      EXPECT_EQ(ran->skipped.size(), 1u);
      continue;
    }
    EXPECT_EQ(read(a.folder / "c.json"), c.here);
    EXPECT_NE(std::find(ran->damaged.begin(), ran->damaged.end(), Damaged{"c.json", false, "not JSON"}), ran->damaged.end());
    EXPECT_EQ(std::find(ran->damaged.begin(), ran->damaged.end(), Damaged{"c.json", true, "not JSON"}) != ran->damaged.end(),
              c.cloud_cut);
    // Asked only with a good copy to put in its place.
    EXPECT_EQ(kept.size(), c.cloud_lost || c.cloud_cut ? 0u : 1u);
  }
}

// A cloud that holds nothing of a root the base knew: nothing here is deleted, all goes up again.
TEST_F(SyncDamageEngine, ACloudThatLostEveryFileOfARootDeletesNothingHere) {
  root_name_ = "lost";
  const auto a = device("lost-a");
  for (int i = 0; i < 3; ++i) write(a.folder / ("n" + std::to_string(i) + ".md"), "note", 1000 + i);
  ASSERT_TRUE(run(a));
  stub_.with_sync([&](auto& s) { s.roots.erase(root_name_); });
  auto r = run(a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->base_ignored);
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(r->uploaded, 3u);
  const auto held = cloud();
  EXPECT_EQ(held.size(), 3u + 1) << "the three notes and the root's mark";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(held.contains("n" + std::to_string(i) + ".md")) << i;
  EXPECT_TRUE(held.contains(std::string(kRootMark)));
}

// A person who deletes a root's last files on one device: the other device's run carries the
// deletion out too, and no run brings them back, whichever device goes next.
TEST_F(SyncDamageEngine, TheLastFilesOfARootDeletedOnOneDeviceStayDeletedEverywhere) {
  root_name_ = "last";
  const auto a = device("last-a");
  const auto b = device("last-b");
  write(a.folder / "only.md", "the one note", 1000);
  ASSERT_TRUE(run(a));
  ASSERT_TRUE(run(b));
  ASSERT_EQ(read(b.folder / "only.md"), "the one note");
  fs::remove(b.folder / "only.md");
  ASSERT_TRUE(run(b));
  auto on_a = run(a);
  ASSERT_TRUE(on_a) << on_a.error();
  EXPECT_FALSE(on_a->base_ignored);
  EXPECT_EQ(on_a->deleted, 1u);
  EXPECT_EQ(on_a->uploaded, 0u);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run(b));
    ASSERT_TRUE(run(a));
  }
  EXPECT_FALSE(fs::exists(a.folder / "only.md"));
  EXPECT_FALSE(fs::exists(b.folder / "only.md"));
  EXPECT_FALSE(cloud().contains("only.md"));
}

// The cloud lost the root's files and another device filled it again (with a mark of its own):
// what this device's base knew says nothing of those, so nothing here is deleted and the files only
// this device holds go up again.
TEST_F(SyncDamageEngine, ACloudFilledAgainAfterALossDeletesNothingTheOtherDeviceLacked) {
  root_name_ = "refilled";
  const auto a = device("refilled-a");
  const auto c = device("refilled-c");
  write(a.folder / "x.md", "x", 1000);
  write(a.folder / "y.md", "y", 1001);
  ASSERT_TRUE(run(a));
  stub_.with_sync([&](auto& s) { s.roots.erase(root_name_); });
  write(c.folder / "x.md", "x", 1000);
  ASSERT_TRUE(run(c));
  ASSERT_FALSE(cloud().contains("y.md"));
  auto r = run(a);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->base_ignored);
  EXPECT_EQ(r->deleted, 0u);
  EXPECT_EQ(read(a.folder / "y.md"), "y");
  EXPECT_TRUE(cloud().contains("y.md"));
  // The mark is the cloud's, never a file of the root's on a device.
  EXPECT_FALSE(fs::exists(a.folder / kRootMark));
  EXPECT_FALSE(fs::exists(c.folder / kRootMark));
}

// Two devices find the root without its mark at the same moment (as after the update that brought
// the marks) and each writes one; the cloud keeps the later. The device whose mark lost takes the
// other's for the same cloud, since both found the same files: a deletion made on the other device
// is carried out there and never comes back.
// Marks made an hour or more apart on the same files are no such moment: the cloud may have lost
// the files and had them put back as they were, so that device deletes nothing, as before.
TEST_F(SyncDamageEngine, AMarkMadeTwiceInOneMomentStillCarriesADeletionOut) {
  for (const std::int64_t later : {std::int64_t{0}, std::int64_t{2 * 3600}}) {
    SCOPED_TRACE(later);
    root_name_ = "twice-" + std::to_string(later);
    mark_made_twice(later);
  }
}

void SyncDamageEngine::mark_made_twice(std::int64_t later) {
  const bool one_moment = later == 0;
  const auto a = device(root_name_ + "-a");
  const auto b = device(root_name_ + "-b");
  write(a.folder / "n1.md", "one", 1000);
  write(a.folder / "n2.md", "two", 1001);
  ASSERT_TRUE(run(a));
  ASSERT_TRUE(run(b));
  // The records of a version without marks: none in the cloud, none on record here.
  stub_.with_sync([&](auto& s) { s.roots[root_name_].erase(std::string(kRootMark)); });
  for (const auto* d : {&a, &b}) ASSERT_TRUE(fs::remove(d->bases / (base_key(root_name_) + ".root.json")));

  // B's run has listed the root and is about to send its mark when A's run comes and goes.
  std::mutex mutex;
  std::condition_variable changed;
  bool b_held = false, b_go = false;
  std::atomic<bool> first{true};
  stub_.run_before_sync([&](const testkit::RecordedRequest& q) {
    if (q.path != "/api/sync/upload" || q.body.find(kRootMark) == std::string::npos || !first.exchange(false)) return;
    std::unique_lock lock(mutex);
    b_held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::minutes(2), [&] { return b_go; });
  });
  std::expected<SyncReport, std::string> on_b;
  std::thread b_run([&] { on_b = run(b); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(2), [&] { return b_held; }));
  }
  auto on_a = run(a);
  {
    std::lock_guard lock(mutex);
    b_go = true;
    changed.notify_all();
  }
  b_run.join();
  stub_.run_before_sync({});
  ASSERT_TRUE(on_a) << on_a.error();
  ASSERT_TRUE(on_b) << on_b.error();
  ASSERT_TRUE(cloud().contains(std::string(kRootMark)));
  stub_.with_sync([&](auto& s) { s.roots[root_name_][std::string(kRootMark)].mtime += later; });

  fs::remove(b.folder / "n1.md");
  ASSERT_TRUE(run(b));
  ASSERT_FALSE(cloud().contains("n1.md"));
  auto after = run(a);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->base_ignored, !one_moment) << "A took the cloud for one it did not sync with";
  EXPECT_EQ(after->deleted, one_moment ? 1u : 0u);
  EXPECT_EQ(after->uploaded, one_moment ? 0u : 1u);
  if (!one_moment) return;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run(b));
    ASSERT_TRUE(run(a));
  }
  EXPECT_FALSE(fs::exists(a.folder / "n1.md"));
  EXPECT_FALSE(fs::exists(b.folder / "n1.md"));
  EXPECT_FALSE(cloud().contains("n1.md"));
  EXPECT_EQ(read(a.folder / "n2.md"), "two");
  EXPECT_EQ(read(b.folder / "n2.md"), "two");
}

// Each account keeps its own record. An older program's flat bases belong only to the account
// its state names when they are claimed (the one signed in at the update); with none named they
// are nobody's record, kept aside where no account reads them.
TEST(AccountBases, EachAccountHasItsOwnRecordAndTheOlderOneGoesOnlyToTheAccountNamedAtTheUpdate) {
  util::testing::TempDir dir;
  const fs::path bases = dir.path() / "base";
  fs::create_directories(bases);
  std::ofstream(bases / "chats.json") << "{}";
  const fs::path ada = account_bases(bases, "https://velk.app/", "Ada@Example.org");
  EXPECT_FALSE(fs::exists(ada)) << "finding the folder moves nothing";
  EXPECT_TRUE(fs::exists(bases / "chats.json"));
  EXPECT_EQ(claim_older_bases(bases, "https://velk.app", "ada@example.org"), ada);
  EXPECT_TRUE(fs::exists(ada / "chats.json"));
  EXPECT_FALSE(fs::exists(bases / "chats.json"));
  EXPECT_EQ(claim_older_bases(bases, "https://velk.app", "bob@example.org"), std::nullopt) << "claimed once";
  EXPECT_EQ(account_bases(bases, "https://velk.app", "ada@example.org"), ada);
  const fs::path bob = account_bases(bases, "https://velk.app", "bob@example.org");
  EXPECT_NE(bob, ada);
  EXPECT_FALSE(fs::exists(bob / "chats.json"));
  EXPECT_NE(account_bases(bases, "http://127.0.0.1:9", "ada@example.org"), ada);
  EXPECT_EQ(ada.filename().string().find("ada"), std::string::npos);
}

// Signed out at the update: whoever signs in later gets no record; the bases are kept, unread.
// The same for bases beside an account's folder that exists already: they are not that account's.
TEST(AccountBases, OlderBasesWithNoAccountNamedAreNobodysRecord) {
  auto text_of = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  util::testing::TempDir dir;
  const fs::path bases = dir.path() / "base";
  fs::create_directories(bases);
  std::ofstream(bases / "chats.json") << "{\"old\":1}";
  const auto first = claim_older_bases(bases, "https://velk.app", "");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "unclaimed");
  EXPECT_TRUE(fs::exists(*first / "chats.json"));
  const fs::path bob = account_bases(bases, "https://velk.app", "bob@example.org");
  EXPECT_FALSE(fs::exists(bob / "chats.json"));
  EXPECT_EQ(claim_older_bases(bases, "https://velk.app", "bob@example.org"), std::nullopt);
  EXPECT_FALSE(fs::exists(bob / "chats.json"));

  fs::create_directories(bob);
  std::ofstream(bases / "chats.json") << "{\"older\":2}";
  const auto second = claim_older_bases(bases, "https://velk.app", "bob@example.org");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "unclaimed-1") << "the first unclaimed ones are kept";
  EXPECT_FALSE(fs::exists(bob / "chats.json"));
  EXPECT_EQ(text_of(*first / "chats.json"), "{\"old\":1}");
  EXPECT_EQ(text_of(*second / "chats.json"), "{\"older\":2}");
}

}  // namespace
}  // namespace velk::sync
