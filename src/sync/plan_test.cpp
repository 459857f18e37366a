/*
 * Checks the planning and the reading of listings on small maps built by hand, with no files or
 * network. The plan is tested as a table of single-path cases, each step also with the sides
 * exchanged, and then with held prefixes. The batch tests sit right at the size limits, and the
 * last test covers both listing forms, refusals and the round trip of the base.
 */
#include "sync/plan.hpp"

#include <gtest/gtest.h>

namespace velk::sync {
namespace {

using A = SyncAction;
// Size and time differ between all three and no digest is set, so `==` decides on size and time
// alone.
const Entry e1{1, 1}, e2{2, 2}, e3{3, 3};

// The columns are local, base, cloud, and the step expected. For example {e2, e1, {}} is a local
// edit of a file deleted in the cloud: it is uploaded.
TEST(SyncPlan, EveryRowOfTheDecisionTable) {
  struct Case {
    std::optional<Entry> l, x, r;
    std::optional<A> step;
  } cases[] = {
      {e1, {}, {}, A::Upload},       {e1, {}, e1, {}},              {e1, {}, e2, A::Conflict},
      {e1, e1, {}, A::DeleteLocal},  {e1, e1, e1, {}},              {e1, e1, e2, A::Download},
      {e2, e1, {}, A::Upload},       {e2, e1, e1, A::Upload},       {e2, e1, e2, {}},
      {e2, e1, e3, A::Conflict},     {{}, {}, {}, {}},              {{}, e1, {}, {}},
      {{}, {}, e1, A::Download},     {{}, e1, e1, A::DeleteRemote}, {{}, e1, e2, A::Download},
      {Entry{1, 9}, e1, {}, A::Upload},  // same size, other time: changed
  };
  for (const auto& c : cases) {
    Listing local, cloud;
    FileMap base;
    if (c.l) local.files["p"] = *c.l;
    if (c.x) base["p"] = *c.x;
    if (c.r) cloud.files["p"] = *c.r;
    const auto steps = plan(local, cloud, base);
    // Rows without a step end here and are not mirrored.
    if (!c.step) {
      EXPECT_TRUE(steps.empty());
      continue;
    }
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].kind, *c.step);
    // Exchanging the sides mirrors the step.
    const auto mirrored = plan(cloud, local, base);
    ASSERT_EQ(mirrored.size(), 1u);
    const A expected = *c.step == A::Upload         ? A::Download
                       : *c.step == A::Download     ? A::Upload
                       : *c.step == A::DeleteLocal  ? A::DeleteRemote
                       : *c.step == A::DeleteRemote ? A::DeleteLocal
                                                    : A::Conflict;
    EXPECT_EQ(mirrored[0].kind, expected);
  }
}

TEST(SyncPlan, HeldPrefixesStandForTheBaseAndStepsComeInByteOrder) {
  // "Z" sorts before "a" because uppercase letters have the lower byte values. `env/x` is held
  // locally, so it reads as e1 from the base, and the cloud's e2 makes a download; `env/y` is e1
  // everywhere and gives no step.
  Listing local{{{"b", e1}, {"Z", e1}, {"a", e1}}, {"env/"}};
  Listing cloud{{{"env/x", e2}, {"env/y", e1}}, {}};
  FileMap base{{"env/x", e1}, {"env/y", e1}};
  const auto steps = plan(local, cloud, base);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0], (SyncStep{A::Upload, "Z"}));
  EXPECT_EQ(steps[1], (SyncStep{A::Upload, "a"}));
  EXPECT_EQ(steps[3], (SyncStep{A::Download, "env/x"}));
  // With both sides held, `env/x` reads as the base on each, so its download goes and the three
  // uploads remain.
  cloud.held = {"env/"};
  EXPECT_EQ(plan(local, cloud, base).size(), 3u);

  // `gone` is neither listed nor under "env/", so it leaves the base, while `env/x` keeps its old
  // record e3.
  const FileMap next = next_base(Listing{{{"a", e1}}, {"env/"}}, FileMap{{"env/x", e3}, {"gone", e1}});
  EXPECT_EQ(next, (FileMap{{"a", e1}, {"env/x", e3}}));
  EXPECT_EQ(next_base(Listing{{{"a", e1}}, {}}, FileMap{{"gone", e1}}), (FileMap{{"a", e1}}));
}

TEST(SyncPlan, BatchesStayUnderTheBudget) {
  const std::string p99(99, 'a'), p100(100, 'b');
  FileMap files{{"exact", {kBigFileThreshold, 0}}, {"big", {kBigFileThreshold + 1, 0}}};
  // A file of exactly the threshold still goes into a batch; one byte more moves it to
  // `big_files`.
  EXPECT_EQ(tar_batches({"exact", "big"}, files), (std::vector<std::vector<std::string>>{{"exact"}}));
  EXPECT_EQ(big_files({"exact", "big", "unknown"}, files), std::vector<std::string>{"big"});
  EXPECT_TRUE(tar_batches({}, files).empty());

  const std::uint64_t mib20 = 20 * 1024 * 1024;
  FileMap three{{"a", {mib20, 0}}, {"b", {mib20, 0}}, {"c", {mib20, 0}}};
  // Each file costs 20,971,520 + 512 bytes. Two make 41,944,064, and a third would bring
  // 62,916,096, over the budget of 50,331,648.
  EXPECT_EQ(tar_batches({"a", "b", "c"}, three), (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}}));
  // Header costs: 512 under 100 bytes, else the long-name record as well.
  // p99 and "f" cost the budget less 512; one more small header lands exactly on it.
  FileMap edge{{p99, {kBigFileThreshold, 0}}, {"f", {kBatchBudget - kBigFileThreshold - 1536, 0}}, {p100, {0, 0}}};
  // `x` is not in the map and so costs just its header: 50,331,136 + 512 = 50,331,648, which
  // equals the budget and opens no second batch.
  EXPECT_EQ(tar_batches({p99, "f", "x"}, edge).size(), 1u);
  EXPECT_EQ(tar_batches({p99, "f", p100}, edge).size(), 2u);  // 1,536 more does not fit
}

TEST(SyncPlan, ListingsAreReadStrictly) {
  // Unknown fields are ignored at both levels, and a negative time is valid.
  auto l = read_listing(R"({"files":{"a b":{"size":3,"mtime":-4,"extra":1}},"other":1})");
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->files.at("a b"), (Entry{3, -4}));
  EXPECT_TRUE(l->held.empty());
  auto arr = read_listing(R"([{"x":{"size":1,"mtime":2}},["h/"]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->held, std::vector<std::string>{"h/"});
  // Nothing in the listing reader looks for repeated keys, so the doubled `files` has to be
  // refused by `json::parse`. The time 1e3 fails although it is whole, because it is read as a
  // floating-point number.
  for (const char* bad : {R"({"held":[]})", R"({"files":{"a":{"size":1}}})", R"({"files":{"a":{"size":-1,"mtime":0}}})",
                          R"({"files":{"a":{"size":1,"mtime":1.5}}})", R"({"files":{},"files":{}})",
                          R"({"files":{"a":{"size":1,"mtime":1e3}}})", "nope"})
    EXPECT_FALSE(read_listing(bad)) << bad;
  // Built with "b" first, yet written with "a" first, since the map sorts its keys.
  const FileMap map{{"b", {2, 3}}, {"a", {1, -1}}};
  EXPECT_EQ(write_file_map(map), R"({"a":{"size":1,"mtime":-1},"b":{"size":2,"mtime":3}})");
  EXPECT_EQ(read_file_map(write_file_map(map)).value(), map);
  // The base's digests and the cloud's markers survive a round trip.
  const std::string digest(64, 'e'), marker(64, 'f');
  FileMap kept{{"d", {5, 6, digest}}, {"e", {7, 8, digest}}};
  kept.at("e").version = marker;
  EXPECT_EQ(write_file_map(kept),
            R"({"d":{"size":5,"mtime":6,"sha256":")" + digest + R"("},"e":{"size":7,"mtime":8,"sha256":")" + digest +
                R"(","version":")" + marker + R"("}})");
  const auto back = read_file_map(write_file_map(kept)).value();
  // `==` would pass even if a digest got lost on the way, as an empty one matches any other;
  // `same_records` does not.
  EXPECT_TRUE(same_records(back, kept));
  kept.at("e").version = std::string(64, '0');
  EXPECT_FALSE(same_records(back, kept)) << "a changed marker rewrites the base";
  // A listing's digest is its version's marker; two markers that differ make two versions of the
  // same size and time, a marker missing on one side leaves size and time to say.
  const auto listed = read_listing(R"({"files":{"a":{"size":1,"mtime":2,"sha256":")" + marker + R"("}}})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->files.at("a").version, marker);
  // `other` has no `sha256`, so size, time and digest all agree and the marker alone makes the two
  // differ.
  Entry other{1, 2};
  other.version = digest;
  EXPECT_NE(listed->files.at("a"), other);
  EXPECT_EQ(listed->files.at("a"), (Entry{1, 2}));
}

}  // namespace
}  // namespace velk::sync
