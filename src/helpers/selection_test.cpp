/*
 * Checks the selection rules with small fixed inputs, mostly at their limits: exact ages, letter
 * case, order and missing names. Each test calls one function and compares its whole result, so
 * extra, lost or reordered entries fail too.
 */
#include "helpers/selection.hpp"

#include <gtest/gtest.h>

namespace velk::helpers {
namespace {

TEST(ReadyParts, WaitingPartsWhoseNeedsAreDone) {
  // Each part is its number followed by the numbers it needs; the expected results are positions,
  // one less than the number here.
  std::vector<team::PlanPart> parts = {{1, {}}, {2, {1}}, {3, {1, 2}}, {4, {}}, {5, {1}}, {6, {4}}};
  struct Case {
    std::vector<std::string> states;
    std::vector<std::size_t> ready;
  };
  // In the second case part 1 is done, which frees parts 2 and 5, while 3 still waits for 2 and 6
  // for the running 4. In the third, the failed part 2 blocks 3, and "Waiting" with a capital does
  // not count as waiting.
  std::vector<Case> cases = {
      {{"waiting", "waiting", "waiting", "waiting", "waiting", "waiting"}, {0, 3}},
      {{"done", "waiting", "waiting", "running", "waiting", "waiting"}, {1, 4}},
      {{"done", "failed", "waiting", "done", "Waiting", "waiting"}, {5}},
      {{"done", "done", "waiting", "done", "done", "running"}, {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(team::ready_parts(parts, c.states), c.ready);
}

TEST(RecentItems, YoungerThanTwoHours) {
  // A fixed time keeps the ages exact and the test independent of the clock.
  std::int64_t now = 1'000'000;
  std::vector<agent::TimedEntry> entries = {
      {"old", "v1", {{now - 9000, "a"}, {now - 7200, "b"}}},
      {"fresh", "v2", {{now - 9000, "c"}, {now - 7199, "d"}}},
      {"empty", "v3", {}},
  };
  auto items = agent::recent_items(entries, now);
  ASSERT_EQ(items.size(), 1u);
  // "c" is 9000 seconds old but stays, because "d" at 7199 keeps the entry.
  EXPECT_EQ(items[0], (agent::RecentItem{"fresh", "v2", {"c", "d"}}));
}

TEST(InstalledIds, TableOrder) {
  // "Node" does not match "node", "extra" is not in the table, and "web" comes first although the
  // set sorts "python" before it.
  EXPECT_EQ(toolsets::installed_ids({"web", "node", "python", "docs"}, {"python", "web", "Node", "extra"}),
            (std::vector<std::string>{"web", "python"}));
}

TEST(FileDigests, Sha256OfEveryFileButTheSignature) {
  auto digests = skills::file_digests({{"SIGNATURE", "sig"}, {"docs\\guide.md", "abc"}, {"empty", ""}});
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The first digest is the well-known SHA-256 test value for "abc".
  EXPECT_EQ(digests, (Pairs{{"docs/guide.md", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                            {"empty", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}));
}

TEST(TerminalEntry, IdAndRoot) {
  // Comparing the dumped text also checks the key order, which comparing parsed values might not.
  EXPECT_EQ(code::term::terminal_entry({"t1", "/home/velk/p"}).dump(), R"({"id":"t1","root":"/home/velk/p"})");
}

TEST(AttachmentNames, FallBackInOrder) {
  std::vector<agent::AttachmentPart> parts = {
      {"report.pdf", "other.pdf"}, {std::nullopt, "pic.png"}, {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}};
  // The first part has both names and the disposition's wins; the two nameless parts get the same
  // fallback.
  EXPECT_EQ(agent::attachment_names(parts),
            (std::vector<std::string>{"report.pdf", "pic.png", "attachment", "attachment"}));
}

}  // namespace
}  // namespace velk::helpers
