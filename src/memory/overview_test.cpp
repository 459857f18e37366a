/*
 * Runs the window's note operations on a vault that init_vault has filled with its defaults. The
 * tests look at the returned value and then at the file or the index. After a write or delete they
 * don't call list_notes, so they also depend on the operation having reloaded the index itself.
 */
#include "memory/overview.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/notes.hpp"
#include "memory/vault.hpp"
#include "util/test_tempdir.hpp"

namespace velk::memory {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

// The vault is a subfolder so that the data folder can lie beside it. The handle is made before
// the vault exists; SetUp then creates it.
struct OverviewTest : ::testing::Test {
  TempDir tmp;
  fs::path vault() const { return tmp.path() / "vault"; }
  Memory memory{tmp.path() / "vault"};
  void SetUp() override {
    fs::create_directories(tmp.path() / "data");
    ASSERT_TRUE(init_vault(vault(), InitOptions{tmp.path() / "data"}));
  }
};

TEST_F(OverviewTest, FreshVaultListsTheDefaults) {
  auto o = memory_overview(memory);
  EXPECT_EQ(o["vault_path"], vault().string());
  EXPECT_EQ(o["core"].size(), 2u);
  // Compared with the list itself, so adding a default recipe needs no change here.
  EXPECT_EQ(o["playbook"].size(), default_recipes().size());
  EXPECT_TRUE(o["lessons"].empty() && o["tasks"].empty() && o["notes"].empty());
  // Checks the order of the keys as well as their names, and that no further key, such as the
  // body, is sent.
  std::vector<std::string> keys;
  for (auto& [k, v] : o["core"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "kind", "status", "updated", "tags", "web"}));
}

TEST_F(OverviewTest, NoteOperations) {
  // A step to the parent folder, two dots inside a name, a leading backslash or slash, and a drive
  // letter are all refused with the same text.
  for (const char* bad : {"../x.md", "30 Notizen/a..b.md", "\\x", "/x", "C:x"}) {
    EXPECT_EQ(read_memory_note(memory, bad).error(), "Ungültiger Notizpfad") << bad;
    EXPECT_EQ(write_memory_note(memory, bad, "x").error(), "Ungültiger Notizpfad") << bad;
  }
  EXPECT_FALSE(read_memory_note(memory, ""));
  ASSERT_TRUE(write_memory_note(memory, "30 Notizen/neu.md", "---\ntype: notiz\n---\n# Neu\nquokka\n"));
  auto o = memory_overview(memory);
  ASSERT_EQ(o["notes"].size(), 1u);
  EXPECT_EQ(o["notes"][0]["title"], "Neu");
  EXPECT_EQ(read_memory_note(memory, "30 Notizen/neu.md"), "---\ntype: notiz\n---\n# Neu\nquokka\n");
  EXPECT_FALSE(write_memory_note(memory, "99 Fehlt/x.md", "x"));
  // The refused write must not leave the folder behind.
  EXPECT_FALSE(fs::exists(vault() / "99 Fehlt"));
  // The window's search field ranks notes (search_memory_notes).
  EXPECT_EQ(rank_notes(memory, "QUOKKA", {"notiz"}, 10).size(), 1u);
  ASSERT_TRUE(delete_memory_note(memory, "30 Notizen/neu.md"));
  // Reads the index as the delete left it.
  EXPECT_TRUE(notes_of_kind(memory, "notiz").empty());
  // Deleting a note that is already gone is an error, not a silent success.
  EXPECT_FALSE(delete_memory_note(memory, "30 Notizen/neu.md"));
}

// An edit in the window keeps the private mark of a note a private project's task wrote.
TEST_F(OverviewTest, AnEditKeepsThePrivateMark) {
  ASSERT_TRUE(write_file(vault() / "30 Notizen" / "p.md", "---\nprivat: ja\ntype: notiz\n---\n# P\n7731\n"));
  ASSERT_TRUE(write_memory_note(memory, "30 Notizen/p.md", "# P\n7731 and more\n"));
  // The new text came without front matter. Only the mark is carried over from the old note; its
  // `type` line is gone.
  EXPECT_EQ(read_memory_note(memory, "30 Notizen/p.md"), "---\nprivat: ja\n---\n# P\n7731 and more\n");
  ASSERT_TRUE(write_memory_note(memory, "30 Notizen/q.md", "# Q\nplain\n"));
  // There was no earlier note to take a mark from, so the text is stored exactly as given.
  EXPECT_EQ(read_memory_note(memory, "30 Notizen/q.md"), "# Q\nplain\n");
}

TEST_F(OverviewTest, AcceptProposal) {
  std::string proposal = "---\ntype: handgriff\nstatus: vorschlag\nquelle: gelernt\ntags: [velk/handgriff]\n---\n# R\nbody\n";
  ASSERT_TRUE(write_file(vault() / "05 Handgriffe/r.md", proposal));
  // An already accepted note and one with another status are both refused, and their files stay
  // the same to the byte.
  for (std::string status : {"übernommen", "offen"}) {
    std::string other = "---\nstatus: " + status + "\n---\n# X\n";
    ASSERT_TRUE(write_file(vault() / "05 Handgriffe/o.md", other));
    EXPECT_EQ(accept_memory_proposal(memory, "05 Handgriffe/o.md").error(), "not a proposal");
    EXPECT_EQ(read_file(vault() / "05 Handgriffe/o.md"), other);
  }
  ASSERT_TRUE(accept_memory_proposal(memory, "05 Handgriffe/r.md"));
  // Accepting rewrites the whole front matter, not just the status line: the fields come out
  // sorted by name with their values quoted, while the tags keep their list form and the body is
  // unchanged.
  EXPECT_EQ(read_file(vault() / "05 Handgriffe/r.md"),
            "---\nquelle: \"gelernt\"\nstatus: \"übernommen\"\ntags: [velk/handgriff]\ntype: \"handgriff\"\n---\n# R\nbody\n");
}

}  // namespace
}  // namespace velk::memory
