// The project commands through the dispatcher, with JSON arguments as the window sends them.
#include "commands/projects_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/dispatcher.hpp"
#include "i18n/i18n.hpp"
#include "projects/commands.hpp"
#include "util/test_tempdir.hpp"

namespace velk::commands {
namespace {
namespace fs = std::filesystem;

// Parses the text the way a request body would arrive, so tests can leave out keys or send null,
// which typed arguments could not express.
core::Answer call(core::Dispatcher& d, std::string_view name, const std::string& json_args) {
  return d.call(name, core::Payload{core::Value::parse(json_args)});
}

// Walks one project from creation to deletion, each step relying on the one before. The fixed id
// from new_id lets later calls name the project, and the folders under tmp keep the run away from
// the user's own projects.
TEST(ProjectsCommands, LifecycleWithInjectedStore) {
  // The error texts below are compared word for word in English, so the language has to be set
  // first.
  i18n::set_current_language(i18n::Lang::en);
  util::testing::TempDir tmp;
  auto store = projects::ProjectStore::load(tmp.path() / "projects.json", {i18n::Lang::en, {}});
  auto env = std::make_shared<projects::Env>();
  env->store = store.get();
  env->default_vault = [&] { return tmp.path() / "base"; };
  env->projects_root = [&] { return tmp.path() / "roots"; };
  env->new_id = [] { return std::string("abcdef012345"); };
  env->data_dir = tmp.path();
  core::AppState state;
  core::Dispatcher d(state);
  register_projects_commands(d, env);

  auto created = call(d, "create_project", R"({"name":"Mein  Projekt","description":"d","folder":null,"activate":true})");
  ASSERT_TRUE(created) << created.error();
  // The list holds the default project at index 0 and the new one at index 1, which is why the
  // checks below read index 1.
  ASSERT_EQ(created->size(), 2u);
  EXPECT_EQ((*created)[1]["id"], "abcdef012345");
  EXPECT_EQ((*created)[1]["active"], true);
  // The two blanks in the given name become one in the folder name.
  EXPECT_EQ((*created)[1]["vault"], (tmp.path() / "roots" / "Mein Projekt").string());
  std::vector<std::string> keys;
  for (auto& [k, v] : (*created)[1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "vault", "created", "active", "is_default",
                                            "notes", "model", "effort", "private"}));

  // Differs from the existing name in case and spacing and still counts as the same. With "folder"
  // left out the call gets as far as the name check, so that argument is optional.
  EXPECT_EQ(call(d, "create_project", R"({"name":"mein projekt","description":"","activate":false})").error(),
            "A project named “mein projekt” already exists.");
  EXPECT_FALSE(call(d, "create_project", R"({"name":"x","description":""})"));  // activate missing

  auto updated = call(d, "update_project", R"({"id":"abcdef012345","name":"Neu","description":"e"})");
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)[1]["name"], "Neu");

  // Sends the model with blanks around it and expects it trimmed to "m". "private" is left out and
  // must come back as false.
  auto model = call(d, "set_project_model", R"({"id":"abcdef012345","model":" m ","effort":"xhigh"})");
  ASSERT_TRUE(model);
  EXPECT_EQ((*model)[1]["model"], "m");
  EXPECT_EQ((*model)[1]["effort"], "xhigh");
  EXPECT_EQ((*model)[1]["private"], false);

  ASSERT_TRUE(call(d, "switch_project", R"({"id":"default"})"));
  EXPECT_EQ(call(d, "switch_project", R"({"id":"nope"})").error(), "The project was not found.");
  EXPECT_EQ(call(d, "delete_project", R"({"id":"default","deleteFiles":false})").error(),
            "The default project cannot be deleted.");
  // With deleteFiles true the vault folder has to go as well as the entry, leaving only the
  // default project in the list.
  auto deleted = call(d, "delete_project", R"({"id":"abcdef012345","deleteFiles":true})");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->size(), 1u);
  EXPECT_FALSE(fs::exists(tmp.path() / "roots" / "Mein Projekt"));
  EXPECT_EQ(call(d, "list_projects", "{}").value().size(), 1u);
}

// Uses the overload without an environment, so the paths come from the process-wide defaults. HOME
// and XDG_CONFIG_HOME must point into the temporary folder before the first command runs, or the
// test would work in the real home.
TEST(ProjectsCommands, DefaultsLiveInTheHomeFolder) {
  i18n::set_current_language(i18n::Lang::en);
  util::testing::TempDir home;
  // Both guards need a name to last to the end of the test; they are declared after home and
  // therefore undone before the folder is removed.
  util::testing::ScopedEnv h("HOME", home.path().string());
  util::testing::ScopedEnv x("XDG_CONFIG_HOME", (home.path() / ".config").string());
  core::AppState state;
  core::Dispatcher d(state);
  register_projects_commands(d);
  auto list = call(d, "list_projects", "{}");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0]["vault"], (home.path() / "Documents" / "VELK Memory").string());
  EXPECT_TRUE(fs::exists(home.path() / ".velk" / "projects.json"));
  // Slash, colon and question mark cannot stay in the folder name: "Q3/2025: Plan?" becomes "Q3
  // 2025 Plan", with single blanks and none at the end.
  ASSERT_TRUE(call(d, "create_project", R"({"name":"Q3/2025: Plan?","description":"","activate":true})"));
  fs::path vault = home.path() / "Documents" / "VELK Projects" / "Q3 2025 Plan";
  // Creating a project also fills its vault with a first note and the .obsidian settings, not just
  // an empty folder.
  EXPECT_TRUE(fs::exists(vault / "00 Kern" / "Projekt.md"));
  EXPECT_TRUE(fs::exists(vault / ".obsidian" / "app.json"));
}

}  // namespace
}  // namespace velk::commands
