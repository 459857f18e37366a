/*
 * Runs plans given as JSON against a real vault in a temporary folder and checks files, report
 * counters and backups afterwards. A test writes lessons and notes, calls load() to number them as
 * a prompt would, and then apply(), which parses the plan and carries it out. The order matters,
 * because ids in the plan refer to the lists load() filled, not to the files. claim_id and
 * lessons_block are tested on their own, without the vault.
 */
#include "maintenance/apply.hpp"

#include <gtest/gtest.h>

#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/notes.hpp"
#include "memory/vault.hpp"
#include "util/test_tempdir.hpp"

namespace velk::maintenance {
namespace {
namespace fs = std::filesystem;
using memory::MemoryNote;
using util::testing::TempDir;

TEST(ClaimId, Matching) {
  struct Case {
    const char* id;
    std::optional<std::size_t> at;
  } cases[] = {{"[L2]", 1}, {"  L2 ", 1}, {"L02", 1}, {"L+2", 1}, {"l2", std::nullopt}, {"L 2", std::nullopt},
               {"L-2", std::nullopt}, {"L0", std::nullopt}, {"L11", std::nullopt}, {"N2", std::nullopt},
               {"L", std::nullopt}, {"L99999999999999999999999", std::nullopt}, {"L2x", std::nullopt}};
  // A fresh set for each case, since several spellings name the same entry and would otherwise
  // block one another.
  for (const auto& c : cases) {
    std::set<std::string> claimed;
    EXPECT_EQ(claim_id(claimed, 'L', c.id, 10), c.at) << c.id;
  }
  std::set<std::string> claimed;
  EXPECT_EQ(claim_id(claimed, 'L', "L2", 10), 1u);
  // "[L02]" is the entry just claimed in another spelling. "N2" below is free because the letter
  // belongs to the claim.
  EXPECT_EQ(claim_id(claimed, 'L', "[L02]", 10), std::nullopt);
  EXPECT_EQ(claim_id(claimed, 'N', "N2", 10), 1u);
}

// The rule of 401 letters is cut to 400 plus a mark, and the missing solution section leaves its
// label with nothing behind it. In the note both "# " lines vanish, and so does the carriage
// return after the first line.
TEST(LessonsBlock, Format) {
  MemoryNote l{"10 Lektionen/a.md", "Fehler A", "lektion", "", "1", {},
               "# Fehler A\n\n## Was ich falsch gemacht habe\nzu schnell\n\n## Regel\n" + std::string(401, 'r') + "\n",
               false};
  MemoryNote n{"30 Notizen/n.md", "Notiz", "notiz", "", "1", {}, "# Notiz\nzeile 1\r\n# Kopf\nzeile 2\n", false};
  EXPECT_EQ(lessons_block({l}, {n}), "## Lektionen\n[L1] Fehler A (status: \xE2\x80\x93)\nFalsch: zu schnell\nRegel: " +
                                          std::string(400, 'r') + "\xE2\x80\xA6\nLösung: \n\n## Notizen\n[N1] Notiz\n"
                                          "zeile 1\nzeile 2\n\n");
  EXPECT_EQ(lessons_block({}, {}), "## Lektionen\n## Notizen\n");
}

// The report is not cleared between calls, so counters would add up if a test applied two plans.
struct ApplyTest : ::testing::Test {
  TempDir tmp;
  fs::path vault() const { return tmp.path(); }
  std::vector<MemoryNote> lessons, notes;
  std::vector<std::string> titles;
  UpkeepBackup backup;
  UpkeepReport report;

  void SetUp() override {
    for (auto s : memory::kSections) fs::create_directories(vault() / s);
    // This only prepares the backup. Its folder appears with the first file saved, which the
    // empty-plan test relies on.
    backup = make_backup(vault());
  }
  // `extra` goes into the front matter as it stands, so it must consist of whole lines, each with
  // its line break.
  void lesson(const std::string& name, const std::string& extra = "", const std::string& status = "offen") {
    std::string text = "---\ntype: lektion\nstatus: " + status + "\n" + extra + "---\n# " + name +
                       "\n\n## Was ich falsch gemacht habe\nw\n\n## Lösung\ns\n\n## Regel\nr\n";
    ASSERT_TRUE(memory::write_file(vault() / "10 Lektionen" / (name + ".md"), text));
  }
  void note(const std::string& name, const std::string& body, const std::string& extra = "") {
    ASSERT_TRUE(memory::write_file(vault() / "30 Notizen" / (name + ".md"),
                                   "---\ntype: notiz\n" + extra + "---\n# " + name + "\n" + body + "\n"));
  }
  // Sorting by id makes the numbers predictable: they follow the file names, not the order of
  // creation. Capital letters sort before small ones, so "Drucker" is N1 and "drucker2" is N2.
  void load() {
    memory::Memory m(vault());
    memory::list_notes(m);
    const auto by_id = [](auto& a, auto& b) { return a.id < b.id; };
    lessons = memory::notes_of_kind(m, "lektion");
    notes = memory::notes_of_kind(m, "notiz");
    std::sort(lessons.begin(), lessons.end(), by_id);
    std::sort(notes.begin(), notes.end(), by_id);
  }
  // PlanInputs keeps references to the plan, the lists and the backup. The parsed plan is a local
  // variable here, so it outlives the call that uses it.
  std::expected<void, std::string> apply(const std::string& json) {
    auto plan = parse_plan(json);
    EXPECT_TRUE(plan) << json;
    return apply_plan(PlanInputs{vault(), *plan, lessons, notes, titles, backup}, report);
  }
  // An absent file reads as a visible marker, so a wrong path shows up in the failure text.
  std::string read(const std::string& id) { return memory::read_file(vault() / id).value_or("<missing>"); }
  bool exists(const std::string& id) { return fs::exists(vault() / id); }
};

TEST_F(ApplyTest, MergesLessons) {
  lesson("a", "", "gelöst");
  lesson("b", "herkunft: web\n");
  lesson("c");
  load();
  // The doubled "L1" counts once and leaves two sources. The second merge has just one source and
  // no effect except its claim on L3.
  ASSERT_TRUE(apply(R"({"merge": [{"ids": ["L1", "L1", "L2"], "title": "a", "wrong": "W", "rule": "R"},
                                  {"ids": ["L3"], "title": "x", "rule": "y"}],
                        "delete": [{"id": "L3"}]})"));
  EXPECT_EQ(report.merged, 2u);
  EXPECT_EQ(report.removed, 0u);  // L3 was claimed by the skipped merge
  // The number is there because a.md still existed when the name was chosen.
  ASSERT_EQ(report.created, (std::vector<std::string>{"10 Lektionen/a 2.md"}));
  EXPECT_FALSE(exists("10 Lektionen/a.md"));
  EXPECT_FALSE(exists("10 Lektionen/b.md"));
  EXPECT_TRUE(exists("10 Lektionen/c.md"));
  std::string merged = read("10 Lektionen/a 2.md");
  auto fm = memory::parse_front_matter(merged);
  // Only "a" was solved and only "b" came from the web, yet the merged lesson carries both. The
  // plan gave no solution, so the section holds the dash.
  EXPECT_EQ(fm.fields["status"], "gelöst");
  EXPECT_EQ(fm.fields["herkunft"], "web");
  EXPECT_EQ(fm.fields["quelle"], "pflege");
  EXPECT_NE(merged.find("*Zusammengeführt aus 2 Lektionen ([[10 Lektionen/a]], [[10 Lektionen/b]]).*"), std::string::npos);
  EXPECT_EQ(memory::section_text(merged, "Lösung"), "\xE2\x80\x93");
  EXPECT_TRUE(fs::exists(backup.folder / "10 Lektionen/a.md"));
  EXPECT_TRUE(fs::exists(backup.folder / "10 Lektionen/b.md"));
}

// L1 to L10 are the files l0 to l9, so each id is one above its file's number. Ten lessons allow
// three deletions: L1 is refused without counting, L3, L4 and L5 go, and L6 meets the cap.
TEST_F(ApplyTest, ImprovesAndCapsDeletions) {
  for (int i = 0; i < 10; ++i) lesson("l" + std::to_string(i));
  load();
  ASSERT_TRUE(apply(R"({"improve": [{"id": "L1", "title": "Neu", "rule": "Regel neu", "wrong": "falsch neu"},
                                    {"id": "L2", "title": "leer", "rule": "  "}],
                        "delete": [{"id": "L1"}, {"id": "L3"}, {"id": "L4"}, {"id": "L5"}, {"id": "L6"}]})"));
  EXPECT_EQ(report.improved, 1u);
  EXPECT_EQ(report.removed, 3u);
  std::string improved = read("10 Lektionen/l0.md");
  EXPECT_EQ(memory::section_text(improved, "Regel"), "Regel neu");
  EXPECT_EQ(memory::section_text(improved, "Was ich falsch gemacht habe"), "falsch neu");
  EXPECT_EQ(memory::section_text(improved, "Lösung"), "s");
  EXPECT_EQ(memory::note_title(memory::parse_front_matter(improved).body, ""), "Neu");
  EXPECT_EQ(memory::parse_front_matter(improved).fields.count("aktualisiert"), 1u);
  // The blank rule makes the whole improvement void, so its title is not applied either.
  EXPECT_EQ(read("10 Lektionen/l1.md").find("leer"), std::string::npos);
  EXPECT_TRUE(exists("10 Lektionen/l0.md"));  // L1 was improved, so its deletion was refused
  EXPECT_FALSE(exists("10 Lektionen/l2.md"));
  EXPECT_FALSE(exists("10 Lektionen/l4.md"));
  EXPECT_TRUE(exists("10 Lektionen/l5.md"));
}

// 30 % of three is 0.9, which is cut to 0, so even a single valid deletion is refused.
TEST_F(ApplyTest, ThreeLessonsCannotBeDeleted) {
  lesson("a");
  lesson("b");
  lesson("c");
  load();
  ASSERT_TRUE(apply(R"({"delete": [{"id": "L1"}]})"));
  EXPECT_EQ(report.removed, 0u);
  EXPECT_TRUE(exists("10 Lektionen/a.md"));
}

TEST_F(ApplyTest, NotesMergeCondenseDelete) {
  note("Drucker", "lang lang lang lang lang");
  note("drucker2", "noch mehr");
  note("lang", "ein sehr langer text der verdichtet wird", "quelle: x\n");
  note("kurz", "abc");
  load();  // by id: Drucker, drucker2, kurz, lang
  // N4 is condensed because "verdichtet" is shorter than its body. The 16 letters offered for N3
  // are longer than what that note holds, so it must stay untouched.
  ASSERT_TRUE(apply(R"({"notes_merge": [{"ids": ["N1", "N2"], "title": "Drucker", "content": "vereint"}],
                        "notes_condense": [{"id": "N4", "content": "verdichtet"}, {"id": "N3", "content": "abcdefghijklmnop"}]})"));
  EXPECT_EQ(report.notes_merged, 2u);
  EXPECT_EQ(report.notes_condensed, 1u);
  // The path has no number although a source had this very name, because the sources are removed
  // before the name is chosen.
  EXPECT_EQ(report.created, (std::vector<std::string>{"30 Notizen/Drucker.md"}));
  EXPECT_NE(read("30 Notizen/Drucker.md").find("quelle: pflege"), std::string::npos);
  EXPECT_FALSE(exists("30 Notizen/drucker2.md"));
  std::string condensed = read("30 Notizen/lang.md");
  auto fm = memory::parse_front_matter(condensed);
  // The field from the old front matter is still there, so only the body below the heading was
  // replaced.
  EXPECT_EQ(fm.fields["quelle"], "x");
  EXPECT_EQ(fm.body, "# lang\n\nverdichtet\n");
  EXPECT_EQ(read("30 Notizen/kurz.md"), "---\ntype: notiz\n---\n# kurz\nabc\n");
}

TEST_F(ApplyTest, Recipes) {
  lesson("a", "herkunft: web\n");
  titles = {"Drucker einrichten"};
  load();
  // The first entry's steps are under 20 bytes and the second title is known apart from its case.
  // Both use up a place, so "Neu" is the third and last one looked at and "Vierter" is not
  // reached.
  ASSERT_TRUE(apply(R"({"recipes": [
      {"title": "kurz", "steps": "zu kurz"},
      {"title": "DRUCKER einrichten", "steps": "1. lang genug für einen Handgriff"},
      {"title": "Neu", "tags": "a, [b]\nstatus: übernommen", "steps": "1. lang genug für einen Handgriff"},
      {"title": "Vierter", "steps": "1. lang genug für einen Handgriff"}]})"));
  EXPECT_EQ(report.recipes, 1u);
  EXPECT_EQ(report.created, (std::vector<std::string>{"05 Handgriffe/Neu.md"}));
  std::string recipe = read("05 Handgriffe/Neu.md");
  auto fm = memory::parse_front_matter(recipe);
  EXPECT_EQ(fm.fields["status"], "vorschlag");
  EXPECT_EQ(fm.fields["herkunft"], "web");
  // Each bracket and the line break turn into blanks, hence the two blanks after "b". The smuggled
  // status line ends up as plain tag text, and the real status above stays a proposal.
  EXPECT_EQ(fm.fields["tags"], "[velk/handgriff, velk/gelernt, a,  b  status: übernommen]");
  EXPECT_FALSE(exists("05 Handgriffe/Vierter.md"));
}

TEST_F(ApplyTest, EmptyPlanChangesNothing) {
  lesson("a");
  load();
  ASSERT_TRUE(apply("{}"));
  // Comparing with a default report covers all its fields at once, including those no other test
  // looks at.
  EXPECT_EQ(report, UpkeepReport{});
  EXPECT_FALSE(fs::exists(backup.folder));
}

}  // namespace
}  // namespace velk::maintenance
