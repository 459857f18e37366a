/*
 * Checks the vault functions against real files in temporary folders. Most fixture tests call
 * init_vault once to build a vault, change some files by hand, then call it again and compare what
 * was replaced with what was kept. The path tests need no vault, apart from the default-name test,
 * which redirects the environment and switches the global interface language. A last test covers
 * the state that copies of a Memory handle share.
 */
#include "memory/vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "i18n/system_error.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "i18n/i18n.hpp"
#include "util/test_tempdir.hpp"

namespace velk::memory {
namespace {
namespace fs = std::filesystem;
using util::testing::TempDir;

// Lists files and folders alike, relative to `root`. The set removes the iteration order, which
// the standard leaves open, so whole layouts can be compared and an extra entry fails as surely as
// a missing one.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// The placeholder makes a missing file show up as a plain mismatch in the comparison instead of an
// exception from an empty optional.
std::string read(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Gives each test its own temporary folder with a vault path and a data folder side by side.
struct VaultTest : ::testing::Test {
  TempDir tmp;
  // Neither "v" nor "deep" exists at the start, so init_vault has to create the parent folders
  // too.
  fs::path vault() const { return tmp.path() / "v" / "deep"; }
  fs::path data() const { return tmp.path() / "data"; }
  // Passing a data folder keeps init_vault from falling back to util::data_dir(), so the lesson
  // migration only sees stores that a test puts there.
  InitOptions options() const { return InitOptions{data()}; }
  void SetUp() override { fs::create_directories(data()); }
};

TEST_F(VaultTest, NewVaultHasLayoutAndDefaultNotes) {
  ASSERT_TRUE(init_vault(vault(), options()));
  auto files = tree(vault());
  std::set<std::string> expected = {"00 Kern", "05 Handgriffe", "10 Lektionen", "20 Aufgaben", "30 Notizen",
                                    ".obsidian", ".obsidian/app.json", "00 Kern/Identität.md",
                                    "00 Kern/Zusammenarbeit.md", "05 Handgriffe/.version"};
  for (const auto& r : default_recipes()) expected.insert("05 Handgriffe/" + std::string(r.title) + ".md");
  EXPECT_EQ(files, expected);
  EXPECT_EQ(read(vault() / ".obsidian/app.json").size(), 31u);
  // The number is written without a line feed, so the comparison is exact.
  EXPECT_EQ(read(vault() / "05 Handgriffe/.version"), "10");
  auto recipe = read(vault() / "05 Handgriffe/Tastenkürzel.md");
  auto fm = parse_front_matter(recipe);
  EXPECT_EQ(fm.fields["quelle"], "velk");
  EXPECT_EQ(fm.fields["version"], "10");
  EXPECT_EQ(note_title(fm.body, ""), "Tastenkürzel (press_key)");
  for (const auto& r : default_recipes()) {
    EXPECT_GE(r.body.size(), 244u) << r.title;
    EXPECT_TRUE(r.body.ends_with('\n')) << r.title;
  }
}

TEST_F(VaultTest, SecondRunWritesNothing) {
  ASSERT_TRUE(init_vault(vault(), options()));
  // Push every time stamp into the past: any write of the second run would move one forward.
  auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::map<std::string, fs::file_time_type> before;
  for (auto& e : fs::recursive_directory_iterator(vault())) {
    fs::last_write_time(e.path(), past);
  }
  // The recursive iterator doesn't visit its own root, so the vault folder is stamped separately
  // here and compared separately at the end.
  fs::last_write_time(vault(), past);
  // Taken after all stamps are set. Since the maps hold paths as well as times, a file added or
  // removed by the second run also makes them differ.
  for (auto& e : fs::recursive_directory_iterator(vault())) before[e.path().string()] = fs::last_write_time(e.path());
  ASSERT_TRUE(init_vault(vault(), options()));
  std::map<std::string, fs::file_time_type> after;
  for (auto& e : fs::recursive_directory_iterator(vault())) after[e.path().string()] = fs::last_write_time(e.path());
  EXPECT_EQ(before, after);
  EXPECT_EQ(fs::last_write_time(vault()), past);
}

TEST_F(VaultTest, IdentityNoteReplacedOnlyWhenPreviousDefault) {
  ASSERT_TRUE(init_vault(vault(), options()));
  fs::path id = vault() / "00 Kern/Identität.md";
  struct Case {
    std::string stored;
    bool replaced;
  };
  // Builds the earlier default with CR LF line ends. Its bytes differ from the stored digest's
  // input until init_vault folds them back to LF.
  std::string old_crlf;
  for (char c : previous_identity_note()) {
    if (c == '\n') old_crlf += '\r';
    old_crlf += c;
  }
  std::string changed(identity_note());
  // One changed byte in the current default matches neither text, so it stands for a note the user
  // has edited.
  changed.back() = '!';
  const Case cases[] = {{std::string(previous_identity_note()), true}, {old_crlf, true}, {changed, false}};
  for (const auto& c : cases) {
    // Each case overwrites the note first, so no case depends on the result of the one before.
    ASSERT_TRUE(write_file(id, c.stored));
    ASSERT_TRUE(init_vault(vault(), options()));
    EXPECT_EQ(read(id), c.replaced ? std::string(identity_note()) : c.stored);
  }
}

TEST_F(VaultTest, CollaborationNoteFollowsOwnerAndVersion) {
  ASSERT_TRUE(init_vault(vault(), options()));
  fs::path note = vault() / "00 Kern/Zusammenarbeit.md";
  struct Case {
    std::string front;
    bool replaced;
  };
  // The threshold for this note is 2. Version 1 is below it, "+3" is read as 3 and kept, and a
  // missing or unreadable version counts as older. The case without "quelle" is kept despite its
  // version 1, because the source is checked first.
  const Case cases[] = {{"quelle: velk\nversion: 1", true},  {"quelle: velk\nversion: 2", false},
                        {"quelle: velk\nversion: +3", false}, {"version: 1", false},
                        {"quelle: velk\nversion: abc", true}, {"quelle: velk", true}};
  for (const auto& c : cases) {
    std::string text = "---\n" + c.front + "\n---\n# Eigene\n";
    ASSERT_TRUE(write_file(note, text));
    ASSERT_TRUE(init_vault(vault(), options()));
    EXPECT_EQ(read(note), c.replaced ? std::string(collaboration_note()) : text) << c.front;
  }
}

TEST_F(VaultTest, RecipePassFollowsVersionFile) {
  ASSERT_TRUE(init_vault(vault(), options()));
  fs::path dir = vault() / "05 Handgriffe";
  const auto& recipes = default_recipes();
  auto path = [&](std::size_t i) { return dir / (std::string(recipes[i].title) + ".md"); };
  // Three notes for the three outcomes: the program's own at an older version, one from another
  // source with a low version, and the program's own at the current version.
  std::string old9 = "---\nquelle: velk\nversion: 9\n---\n# alt\n";
  std::string own = "---\nquelle: ich\nversion: 1\n---\n# meins\n";
  std::string current10 = "---\nquelle: velk\nversion: 10\n---\n# zehn\n";
  ASSERT_TRUE(write_file(path(0), old9));
  ASSERT_TRUE(write_file(path(1), own));
  ASSERT_TRUE(write_file(path(2), current10));
  fs::remove(path(3));
  // Has a retired title and no version: the removal looks at the source alone.
  ASSERT_TRUE(write_file(dir / "Ergebnis an Windows übergeben.md", "---\nquelle: velk\n---\n"));

  // Trimming turns this into 10, equal to kRecipeVersion, so the whole pass is skipped. The old
  // note stays and the deleted recipe does not come back.
  ASSERT_TRUE(write_file(dir / ".version", " 10\n"));
  ASSERT_TRUE(init_vault(vault(), options()));
  EXPECT_EQ(read(path(0)), old9);  // pass skipped
  EXPECT_FALSE(fs::exists(path(3)));

  // 9 is below 10, so the same files now go through the pass: note 0 is replaced, 1 and 2 are
  // kept, 3 is written again, and the retired note is deleted.
  ASSERT_TRUE(write_file(dir / ".version", "9"));
  ASSERT_TRUE(init_vault(vault(), options()));
  EXPECT_EQ(read(path(0)), recipe_note(recipes[0]));
  EXPECT_EQ(read(path(1)), own);
  EXPECT_EQ(read(path(2)), current10);
  EXPECT_EQ(read(path(3)), recipe_note(recipes[3]));
  EXPECT_FALSE(fs::exists(dir / "Ergebnis an Windows übergeben.md"));
  EXPECT_EQ(read(dir / ".version"), "10");
}

TEST_F(VaultTest, FailedRecipeWriteDoesNotStopThePass) {
  ASSERT_TRUE(init_vault(vault(), options()));
  fs::path dir = vault() / "05 Handgriffe";
  // Recipe 0 is blocked because it comes first in the loop. Recipe 5 can then only reappear if the
  // pass goes on after the failure.
  fs::path blocked = dir / (std::string(default_recipes()[0].title) + ".md");
  fs::remove(blocked);
  fs::create_directory(blocked);  // a folder in its place cannot be written as a file
  fs::remove(dir / (std::string(default_recipes()[5].title) + ".md"));
  // An old number is needed here, or the pass would be skipped and the blocked recipe never tried.
  ASSERT_TRUE(write_file(dir / ".version", "1"));
  ASSERT_TRUE(init_vault(vault(), options()));
  EXPECT_TRUE(fs::exists(dir / (std::string(default_recipes()[5].title) + ".md")));
  // The number moves to 10 although one recipe failed, so the next run doesn't repeat the pass.
  EXPECT_EQ(read(dir / ".version"), "10");
}

TEST_F(VaultTest, FolderThatCannotBeMadeIsAnError) {
  // A regular file takes the place of the vault root, so creating a section below it fails with
  // ENOTDIR.
  ASSERT_TRUE(write_file(tmp.path() / "file", "x"));
  auto r = init_vault(tmp.path() / "file", options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), i18n::system_error(ENOTDIR));
}

TEST_F(VaultTest, MigratesOldLessonStore) {
  // The first error text holds ":" and "/", which must not end up in a file name.
  ASSERT_TRUE(write_file(data() / "lessons_learned.json",
                         R"([{"timestamp":"2024-01-01","task":"T1","trigger_error":"boom: a/b","resolution":"r","preventive_rule":"never"},
                             {"timestamp":"2024-01-02","task":"T2","trigger_error":"x","resolution":"r2","preventive_rule":"p"}])"));
  ASSERT_TRUE(init_vault(vault(), options()));
  EXPECT_TRUE(fs::exists(data() / "lessons_learned.json.migriert"));
  EXPECT_FALSE(fs::exists(data() / "lessons_learned.json"));
  // The file name lacks the dash that the heading keeps, because the finished title goes through
  // safe_name once more for the path.
  std::string first = read(vault() / "10 Lektionen/Altlast 1 boom a b.md");
  auto fm = parse_front_matter(first);
  EXPECT_EQ(fm.fields["status"], "gelöst");
  EXPECT_EQ(note_title(fm.body, ""), "Altlast 1 – boom a b");
  EXPECT_EQ(section_text(first, "Regel"), std::optional<std::string>("never"));
  EXPECT_TRUE(fs::exists(vault() / "10 Lektionen/Altlast 2 x.md"));

  // A broken store is tried once: renamed, nothing written.
  fs::path other = tmp.path() / "other";
  ASSERT_TRUE(write_file(data() / "lessons_learned.json", "{not a list"));
  ASSERT_TRUE(init_vault(other, options()));
  EXPECT_TRUE(fs::is_empty(other / "10 Lektionen"));
  EXPECT_FALSE(fs::exists(data() / "lessons_learned.json"));
}

TEST_F(VaultTest, DeleteKeepsForeignFiles) {
  ASSERT_TRUE(init_vault(vault(), options()));
  // A file outside the five sections. It makes delete_vault stop after the sections, and
  // ".obsidian" stays with it.
  ASSERT_TRUE(write_file(vault() / ".velk-pflege.json", "{}"));
  ASSERT_TRUE(delete_vault(vault()));
  EXPECT_EQ(tree(vault()), (std::set<std::string>{".obsidian", ".obsidian/app.json", ".velk-pflege.json"}));
  fs::remove(vault() / ".velk-pflege.json");
  // The sections are already gone and are skipped. With only ".obsidian" left, this call removes
  // the folder itself.
  ASSERT_TRUE(delete_vault(vault()));
  EXPECT_FALSE(fs::exists(vault()));
  EXPECT_TRUE(delete_vault(vault()));  // nothing there: nothing to do
}

TEST(VaultPaths, NoteIdsLinksAndTaskNotes) {
  fs::path v = "/v";
  EXPECT_EQ(check_note_path(v, "").value(), v);
  EXPECT_EQ(check_note_path(v, "30 Notizen/a.md").value(), fs::path("/v/30 Notizen/a.md"));
  // One id for each refused form. "a..b" shows that two dots are refused even inside a name, not
  // just as a path step.
  for (std::string_view bad : {"a..b", "/x", "\\x", "C:x"}) {
    auto r = check_note_path(v, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Ungültiger Notizpfad");
  }
  EXPECT_EQ(wiki_link("10 Lektionen/x.md.md"), "[[10 Lektionen/x]]");
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025.
  tm.tm_year = 125;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  // Lets mktime work out daylight saving time. It reads the fields as local time and
  // task_note_path converts back to local time, so the expected text holds in any time zone.
  tm.tm_isdst = -1;
  auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  // An empty title becomes "Notiz".
  EXPECT_EQ(task_note_path("", at), "20 Aufgaben/2025-03-07 1405 Notiz.md");
}

TEST(VaultPaths, ProjectVaultRule) {
  fs::path base = "/base";
  // "default" ignores its own vault path even when one is set, while any other id falls back to
  // the base only when the path is blank.
  EXPECT_EQ(project_vault_folder("default", "/own", base), base);
  EXPECT_EQ(project_vault_folder("abc", "  \t", base), base);
  EXPECT_EQ(project_vault_folder("abc", " /own ", base), fs::path("/own"));
  EXPECT_EQ(base_vault_folder("  /set  "), fs::path("/set"));
  EXPECT_EQ(base_vault_folder(" "), default_vault_path());
}

// The default vault is named in the interface language of the first start: a vault made then keeps
// its folder when the language changes later, and the user's own language wins where both exist.
TEST(VaultPaths, TheDefaultVaultIsNamedInTheLanguageOfTheFirstStart) {
  struct Case {
    const char* what;
    i18n::Lang lang;
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {"English, first start", i18n::Lang::en, {}, "VELK Memory"},
      {"German, first start", i18n::Lang::de, {}, "VELK Gedächtnis"},
      {"Spanish, first start", i18n::Lang::es, {}, "VELK Memoria"},
      {"French, first start", i18n::Lang::fr, {}, "VELK Mémoire"},
      {"English now, made under German", i18n::Lang::en, {"VELK Gedächtnis"}, "VELK Gedächtnis"},
      {"German now, made under English", i18n::Lang::de, {"VELK Memory"}, "VELK Memory"},
      {"both there: the language's own", i18n::Lang::en, {"VELK Gedächtnis", "VELK Memory"}, "VELK Memory"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so vault folders made for one case can't be found by the next.
    util::testing::TempDir tmp;
    // HOME and the XDG config folder both point into the temporary folder, so that the Documents
    // folder is looked up there and not in the profile of the person running the test.
    util::testing::ScopedEnv home("HOME", tmp.path().string());
    util::testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / ".config").string());
    for (const auto& name : c.existing) fs::create_directories(tmp.path() / "Documents" / name);
    i18n::set_current_language(c.lang);
    EXPECT_EQ(default_vault_path(), tmp.path() / "Documents" / c.want) << c.what;
  }
  // The language is global state, so it is set back to English for the tests that run afterwards.
  i18n::set_current_language(i18n::Lang::en);
}

}  // namespace
}  // namespace velk::memory

#include "memory/handle.hpp"

namespace velk::memory {
namespace {

// Writes through one copy and reads through the other, in both directions. The approvals add up as
// bits: 0b100 from `b` and 0b001 from `a` read as 0b101. A Memory constructed on its own starts
// with none of it.
TEST(MemoryHandle, CopiesShareCells) {
  util::testing::TempDir tmp;
  util::testing::ScopedEnv home("HOME", tmp.path().string());
  Memory a = ensure_vault(tmp.path() / "v");
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "v" / "00 Kern" / "Identität.md"));
  Memory b = a;
  b.set_vault_dir(tmp.path() / "w");
  b.set_web();
  b.approve(0b100);
  a.approve(0b001);
  EXPECT_EQ(a.current_vault_dir(), tmp.path() / "w");
  EXPECT_TRUE(a.web());
  EXPECT_EQ(b.approved(), 0b101u);
  Memory fresh(tmp.path());
  EXPECT_FALSE(fresh.web());
  EXPECT_EQ(fresh.approved(), 0u);
}

}  // namespace
}  // namespace velk::memory
