/*
 * Runs the project commands against a real ProjectStore and real folders below a temporary
 * directory, with lambdas in place of the application's hooks in Env. The fixture builds this
 * afresh for each of its tests: a test sets busy and busy_project to steer the commands, and reads
 * followed and dropped to see what the hooks were given. Results are checked in the store, in the
 * saved JSON text and in the vault folders. Ids come from a counter unless a test sets its own
 * hook, so the first project created is 000000000001.
 */
#include "projects/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "i18n/i18n.hpp"
#include "memory/vault.hpp"
#include "projects/names.hpp"
#include "util/test_tempdir.hpp"

namespace velk::projects {
namespace {
namespace fs = std::filesystem;

// The stream is a temporary, so the text is written and the file closed before put returns. An
// existing file is replaced, not appended to.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string, so a search for text in a missing note
// fails its check instead of throwing.
std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The hooks capture this and read the members at call time, so a test can flip busy between two
// commands without rebuilding env. Copies of env still act on the same fixture.
struct CommandsTest : ::testing::Test {
  // Declared first and so destroyed last: the folder outlives the store, whose file lies in it.
  util::testing::TempDir tmp;
  std::unique_ptr<ProjectStore> st;
  Env env;
  bool busy = false;
  std::string busy_project;
  std::vector<fs::path> followed;
  std::vector<std::string> dropped;
  int ids = 0;

  fs::path docs() const { return tmp.path() / "Documents"; }
  fs::path base() const { return docs() / "VELK Memory"; }
  fs::path root() const { return docs() / std::string(projects_root_name(i18n::current_language())); }

  // The language is set before anything else because root() and the English error texts compared
  // below depend on it.
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    fs::create_directories(tmp.path() / "data");
    st = ProjectStore::load(tmp.path() / "data" / "projects.json", LoadOptions{i18n::Lang::en, {}, {}});
    env.store = st.get();
    env.default_vault = [this] { return base(); };
    env.projects_root = [this] { return root(); };
    env.agent_busy = [this] { return busy; };
    env.agent_project_id = [this] { return busy_project; };
    env.vault_follows = [this](const fs::path& p) { followed.push_back(p); };
    env.drop_heartbeats = [this](std::string_view id) { dropped.emplace_back(id); };
    env.new_id = [this] { return fmt_id(++ids); };
    env.data_dir = tmp.path() / "data";
  }
  // Pads to the 12 digits of a real id: 7 gives eleven zeros and "7".
  static std::string fmt_id(int n) {
    std::string s = std::to_string(n);
    return std::string(12 - s.size(), '0') + s;
  }
  // Turns the answer into one comparable text: "" means success, anything else is the localised
  // error. The optional view passed on points into the parameter folder, which lives until the
  // call is over.
  std::string create(const std::string& name, std::optional<std::string> folder = std::nullopt, bool activate = false,
                     const std::string& description = "") {
    auto r = create_project(env, name, description,
                            folder ? std::optional<std::string_view>(*folder) : std::nullopt, activate);
    return r ? std::string() : r.error();
  }
};

// The name is collapsed and the description trimmed before either reaches the note, the folder
// name or the store. Without activation the default project stays active.
TEST_F(CommandsTest, CreateMakesVaultNoteAndListEntry) {
  ASSERT_EQ(create("  Mein   Projekt ", std::nullopt, false, "  Beschreibung  "), "");
  fs::path vault = root() / "Mein Projekt";
  EXPECT_TRUE(fs::exists(vault / "05 Handgriffe" / ".version"));
  EXPECT_NE(get(vault / "00 Kern/Projekt.md").find("# Projekt: Mein Projekt\n"), std::string::npos);
  EXPECT_NE(get(vault / "00 Kern/Projekt.md").find("## Beschreibung\nBeschreibung\n"), std::string::npos);
  auto p = st->get("000000000001");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "Mein Projekt");
  EXPECT_EQ(p->description, "Beschreibung");
  EXPECT_EQ(p->vault_path, vault.string());
  EXPECT_TRUE(p->model.empty() && p->effort.empty() && !p->is_private);
  EXPECT_EQ(st->active().id, "default");
  auto list = list_projects(env).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["notes"], 3);  // Identität, Zusammenarbeit, Projekt
  // The list is on disk, not only in memory.
  EXPECT_NE(get(st->path()).find("Mein Projekt"), std::string::npos);
}

// One existing project, then a series of requests that must all leave the store as it was.
TEST_F(CommandsTest, CreateRefusals) {
  ASSERT_EQ(create("Mein Projekt"), "");
  put(tmp.path() / "elsewhere" / "inside" / "x", "x");
  struct Case {
    std::string name;
    std::optional<std::string> folder;
    std::string error;
  };
  // Names clash without regard to ASCII case, also with the default project's "General". Folders
  // clash in both directions: "sub" lies inside an existing vault, while the Documents folder
  // contains the base vault. An empty error marks the case where only the start of the text is
  // checked.
  const Case cases[] = {
      {" \t", std::nullopt, "Please enter a project name."},
      {"mein projekt", std::nullopt, "A project named “mein projekt” already exists."},
      {"general", std::nullopt, "A project named “general” already exists."},
      {"X", std::string("vaults/a"), "Invalid folder for the knowledge base: vaults/a"},
      {"X", (root() / "Mein Projekt" / "sub").string(),
       "The folder " + (root() / "Mein Projekt" / "sub").string() +
           " overlaps with the knowledge base of “Mein Projekt”. Every project needs its own folder."},
      {"X", docs().string(),
       "The folder " + docs().string() + " overlaps with the knowledge base of “General”. Every project needs its own folder."},
      {"X", (tmp.path() / "elsewhere" / "inside" / "x").string(), ""},  // a file: the vault cannot be made
  };
  for (const auto& c : cases) {
    std::string err = create(c.name, c.folder);
    if (c.error.empty()) {
      EXPECT_TRUE(err.starts_with("Invalid folder for the knowledge base: ")) << err;
    } else {
      EXPECT_EQ(err, c.error);
    }
  }
  // The default project and "Mein Projekt"; no refused request left an entry.
  EXPECT_EQ(st->copy().projects.size(), 2u);
  // "Projekt" is the fallback of folder_name for a name with nothing usable, so its absence shows
  // that the blank name was refused before a folder was made.
  EXPECT_FALSE(fs::exists(root() / "Projekt"));
}

// Ä and ä count as different letters in the clash test, so both projects are accepted. For "Notes"
// the folder and the plain file "Notes 2" are both taken, which leaves "Notes 3": a file blocks a
// name just as a folder does.
TEST_F(CommandsTest, NonAsciiCaseDoesNotClashAndFoldersGetNumbers) {
  ASSERT_EQ(create("Ärger"), "");
  EXPECT_EQ(create("ärger"), "");
  put(root() / "Notes 2", "a file");
  fs::create_directories(root() / "Notes");
  ASSERT_EQ(create("Notes"), "");
  EXPECT_EQ(st->get("000000000003")->vault_path, (root() / "Notes 3").string());
}

// Blanks around a chosen folder are dropped, and a core note already there is left untouched,
// unlike in update_project, which rewrites it.
TEST_F(CommandsTest, ChosenFolderKeepsExistingCoreNote) {
  fs::path mine = tmp.path() / "mine";
  put(mine / "00 Kern/Projekt.md", "my own note");
  ASSERT_EQ(create("Mine", "  " + mine.string() + "  "), "");
  EXPECT_EQ(get(mine / "00 Kern/Projekt.md"), "my own note");
  EXPECT_EQ(st->get("000000000001")->vault_path, mine.string());
}

// Creation and activation are separate steps. When a task blocks the second, the caller gets an
// error although the project exists, so an error here does not mean that nothing was created.
TEST_F(CommandsTest, CreateWithActivation) {
  busy = true;
  EXPECT_EQ(create("Busy", std::nullopt, true), "The project cannot be switched while a task is running.");
  EXPECT_TRUE(st->get("000000000001"));  // created all the same
  EXPECT_EQ(st->active().id, "default");
  busy = false;
  ASSERT_EQ(create("Go", std::nullopt, true), "");
  EXPECT_EQ(st->active().id, "000000000002");
  // Must stop the test when it fails, since back() on an empty vector is undefined.
  ASSERT_FALSE(followed.empty());
  EXPECT_EQ(followed.back(), root() / "Go");
}

// The name is checked before the id is looked up: "nope" with a taken name reports the clash, and
// only with a free name the missing project. A project may take another spelling of its own name,
// and its vault folder keeps the old one.
TEST_F(CommandsTest, UpdateRewritesNoteAndChecksNames) {
  ASSERT_EQ(create("Mein Projekt", std::nullopt, false, "alt"), "");
  ASSERT_EQ(create("Other"), "");
  fs::path note = root() / "Mein Projekt" / "00 Kern/Projekt.md";
  // get has read the whole note before put opens and truncates it. The added section stands for
  // the user's own text, which an update must carry over.
  put(note, get(note) + "\n## Eigenes\nbleibt\n");
  EXPECT_EQ(update_project(env, "nope", "other", "").error(), "A project named “other” already exists.");
  EXPECT_EQ(update_project(env, "nope", "Fresh", "").error(), "The project was not found.");
  ASSERT_TRUE(update_project(env, "000000000001", "mein projekt", "neu"));
  EXPECT_EQ(st->get("000000000001")->name, "mein projekt");
  std::string text = get(note);
  EXPECT_NE(text.find("# Projekt: mein projekt\n"), std::string::npos);
  EXPECT_NE(text.find("## Beschreibung\nneu\n"), std::string::npos);
  EXPECT_NE(text.find("## Eigenes\nbleibt"), std::string::npos);
  // A missing note is written anew.
  fs::remove(note);
  ASSERT_TRUE(update_project(env, "000000000001", "mein projekt", ""));
  EXPECT_NE(get(note).find("Noch keine Beschreibung."), std::string::npos);
}

// A blank description creates no note for the default project. Once a note exists, clearing the
// description does rewrite it, or "Allgemeines" would stay in it.
TEST_F(CommandsTest, UpdateDefaultWritesNoteOnlyWhenNeeded) {
  fs::path note = base() / "00 Kern/Projekt.md";
  ASSERT_TRUE(update_project(env, "default", "General", "  "));
  EXPECT_FALSE(fs::exists(note));
  ASSERT_TRUE(update_project(env, "default", "General", "Allgemeines"));
  EXPECT_NE(get(note).find("Allgemeines"), std::string::npos);
  ASSERT_TRUE(update_project(env, "default", "General", ""));
  EXPECT_NE(get(note).find("Noch keine Beschreibung."), std::string::npos);
}

// Both refusals leave the active project alone. The last check compares saved text, so it also
// depends on the blank the writer puts after the colon.
TEST_F(CommandsTest, SwitchProject) {
  ASSERT_EQ(create("A"), "");
  EXPECT_EQ(switch_project(env, "missing").error(), "The project was not found.");
  busy = true;
  EXPECT_EQ(switch_project(env, "default").error(), "The project cannot be switched while a task is running.");
  busy = false;
  auto list = switch_project(env, "000000000001").value();
  EXPECT_EQ(list[1]["active"], true);
  EXPECT_EQ(st->active().id, "000000000001");
  EXPECT_NE(get(st->path()).find("\"active\": \"000000000001\""), std::string::npos);
}

// The model is trimmed, the effort is not: " high" and "High" are both stored as "", while "ultra"
// is kept as given. A model of 200 characters passes and one of 201 is refused.
TEST_F(CommandsTest, SetProjectModel) {
  struct Case {
    std::string model, effort;
    bool ok;
    std::string stored_model, stored_effort;
  };
  const Case cases[] = {
      {" m1 ", "High", true, "m1", ""},   {"m", " high", true, "m", ""},
      {"m", "ultra", true, "m", "ultra"}, {std::string(200, 'x'), "low", true, std::string(200, 'x'), "low"},
      {std::string(201, 'x'), "low", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = set_project_model(env, "default", c.model, c.effort, true);
    // Has to be an ASSERT: r.error() below may be called only when r holds no value.
    ASSERT_EQ(r.has_value(), c.ok) << c.model.size();
    if (!c.ok) {
      EXPECT_EQ(r.error(), "The project was not found.");
      continue;
    }
    auto p = st->get("default");
    EXPECT_EQ(p->model, c.stored_model);
    EXPECT_EQ(p->effort, c.stored_effort);
    EXPECT_TRUE(p->is_private);
  }
  EXPECT_EQ(set_project_model(env, "nope", "m", "low", false).error(), "The project was not found.");
}

// A running task protects only its own project. B can go while A is busy, and its files stay
// because delete_files is false.
TEST_F(CommandsTest, DeleteProjectRules) {
  ASSERT_EQ(create("A", std::nullopt, true), "");
  ASSERT_EQ(create("B"), "");
  EXPECT_EQ(delete_project(env, "default", false).error(), "The default project cannot be deleted.");
  EXPECT_EQ(delete_project(env, "nope", false).error(), "The project was not found.");
  busy = true;
  busy_project = "000000000001";
  EXPECT_EQ(delete_project(env, "000000000001", false).error(),
            "The project cannot be switched while a task is running.");
  // A task of another project does not block.
  ASSERT_TRUE(delete_project(env, "000000000002", false));
  EXPECT_TRUE(fs::exists(root() / "B" / "00 Kern"));
  // Exactly one entry: the refused deletions before it dropped no heartbeats.
  EXPECT_EQ(dropped, std::vector<std::string>{"000000000002"});
  busy = false;
  ASSERT_TRUE(delete_project(env, "000000000001", true));
  // Deleting the active project makes the default project active again.
  EXPECT_EQ(st->active().id, "default");
  EXPECT_FALSE(fs::exists(root() / "A"));
}

// Even with delete_files set, a folder that overlaps another project's vault stays on disk; only
// the list entry goes.
TEST_F(CommandsTest, DeleteWithFilesNeverRemovesASharedVault) {
  // Two projects without their own folder share the base vault with the default project.
  ASSERT_TRUE(memory::init_vault(base(), memory::InitOptions{tmp.path() / "data"}));
  auto next = st->copy();
  // A blank vault path means the base vault. Both entries are put straight into the store because
  // create_project refuses overlapping folders.
  next.projects.push_back(Project{"shared1", "S1", "", "  ", "", "", "", false});
  next.projects.push_back(Project{"nested", "N", "", (base() / "sub").string(), "", "", "", false});
  ASSERT_TRUE(st->save_locked(next));
  ASSERT_TRUE(delete_project(env, "shared1", true));
  EXPECT_TRUE(fs::exists(base() / "00 Kern" / "Identität.md"));
  ASSERT_TRUE(memory::init_vault(base() / "sub", memory::InitOptions{tmp.path() / "data"}));
  ASSERT_TRUE(delete_project(env, "nested", true));
  EXPECT_TRUE(fs::exists(base() / "sub" / "00 Kern"));
  EXPECT_FALSE(st->get("nested"));
}

// Each command has to read, change and save the list as one step. If two threads started from the
// same copy, the later save would erase the other's project.
TEST_F(CommandsTest, OverlappingChangesAreNotLost) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      // Every thread gets its own copy of env with a fixed id, 100 to 107, because the fixture's
      // ++ids is not synchronised.
      Env e = env;
      e.new_id = [i] { return fmt_id(100 + i); };
      EXPECT_TRUE(create_project(e, "P" + std::to_string(i), "", std::nullopt, false));
    });
  }
  for (auto& t : threads) t.join();
  // Eight new projects and the default one, counted in memory and then again in a fresh load of
  // the file.
  EXPECT_EQ(st->copy().projects.size(), 9u);
  EXPECT_EQ(ProjectStore::load(st->path(), {})->copy().projects.size(), 9u);
}

// About one id in 16 starts with 0, so twenty draws will probably include one and show whether
// leading zeros are kept.
TEST(ProjectIds, TwelveHexDigits) {
  for (int i = 0; i < 20; ++i) {
    std::string id = new_project_id();
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace velk::projects
