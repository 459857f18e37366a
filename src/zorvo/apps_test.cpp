/*
 * Checks the app table's shape and the functions that answer from it, mostly with small case
 * tables looped over in one test. A nullptr in a lookup case stands for "no app" and is compared
 * as "-", so a miss and a wrong hit both print readably beside the failing input. The tests share
 * no state and can run in any order.
 */
#include "zorvo/apps.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velk::zorvo {
namespace {

// Size checks use ASSERT because front() and back() on an empty table would be undefined.
TEST(ZorvoApps, TableAndLookups) {
  ASSERT_EQ(app_table().size(), 14u);
  ASSERT_EQ(apps().size(), 13u);
  EXPECT_EQ(app_table().back().name, kLauncher);
  EXPECT_EQ(apps().front().name, "pixelzorv");
  EXPECT_EQ(apps().back().name, "planzorv");
  std::set<std::string_view> extensions, toolsets;
  for (const auto& app : apps()) {
    EXPECT_EQ(app.cli, std::string(app.name) + "-cli");
    EXPECT_GE(app.guide.size(), 600u) << app.name;
    EXPECT_LE(app.guide.size(), 1200u) << app.name;
    // insert().second is false for a value already in the set, so a program set shared by two apps
    // fails here.
    EXPECT_TRUE(toolsets.insert(app.toolset).second) << app.toolset;
    // With unique extensions, app_for_file_type cannot depend on table order.
    for (auto ext : app.file_types) EXPECT_TRUE(extensions.insert(ext).second) << ext << " belongs to two apps";
  }

  struct Case {
    const char* text;
    const char* app;  // nullptr: none
  } finds[] = {{" PixelZorv ", "pixelzorv"}, {"clipzorv-cli", "clipzorv"}, {"PLANZORV", "planzorv"},
               {"zorvo-launcher", nullptr},  {"gimp", nullptr},           {"", nullptr}};
  for (const auto& c : finds) {
    const App* a = find_app(c.text);
    EXPECT_EQ(a ? std::string(a->name) : std::string("-"), c.app ? c.app : "-") << c.text;
  }
  // The extension is matched without regard to case and taken from the last path part: the dot in
  // "dir.pdf/readme" belongs to a folder, and "file." has nothing after its dot.
  Case types[] = {{"/home/velk/workspace/Photo.JPG", "pixelzorv"}, {"cut.mkv", "clipzorv"},
                  {"logo.AI", "curvezorv"},                        {"notes.txt", nullptr},
                  {"dir.pdf/readme", nullptr},                     {"file.", nullptr},
                  {"plan", nullptr},                               {"a.tsv", "cellzorv"}};
  for (const auto& c : types) {
    const App* a = app_for_file_type(c.text);
    EXPECT_EQ(a ? std::string(a->name) : std::string("-"), c.app ? c.app : "-") << c.text;
  }
  EXPECT_EQ(app_for_toolset("zorv-photo")->name, "pixelzorv");
  // The installed list holds program-set ids, so "zorv-sheet" counts for cellzorv while the app's
  // own name does not.
  EXPECT_TRUE(is_installed(*find_app("cellzorv"), {"web", "zorv-sheet"}));
  EXPECT_FALSE(is_installed(*find_app("cellzorv"), {"cellzorv"}));
}

TEST(ZorvoApps, TheLauncherComesOnceAfterTheApps) {
  EXPECT_EQ(with_launcher({"zorvo-launcher", "zorv-pdf", "zorvo-launcher"}),
            (std::vector<std::string>{"zorv-pdf", "zorvo-launcher"}));
  // "web" is no app's set, so the launcher has nothing to start and is dropped.
  EXPECT_EQ(with_launcher({"web", "zorvo-launcher"}), (std::vector<std::string>{"web"}));
  EXPECT_TRUE(with_launcher({}).empty());
}

// A semicolon, pipe, && or newline ends the simple command, so an export behind one is not the
// video tool's.
TEST(ZorvoApps, RenderCommands) {
  struct Case {
    const char* command;
    bool render;
  } cases[] = {
      {"clipzorv-cli project.czproj export --format mp4 --out=a.mp4", true},
      {"cd job && clipzorv-cli export a.czproj", true},
      {"clipzorv-cli export --list-presets ", false},
      {"clipzorv-cli probe a.mp4", false},
      {"clipzorv-cli a.czproj; export X=1 ", false},
      {"clipzorv-cli a.czproj | export x", false},
      {"clipzorv-cli a.czproj && export x", false},
      {"clipzorv-cli a.czproj\nexport x", false},
      {"clipzorv-cli a.czproj export", false},  // nothing after the word
      {"motionzorv-cli p.mzproj render --comp Main --out=o.mp4", true},
      {"motionzorv-cli p.mzproj export --out=o.mp4", false},
      {"pixelzorv-cli export a.png", false},
      {"myclipzorv-cli x export y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_render_command(c.command), c.render) << c.command;
}

TEST(ZorvoApps, Versions) {
  // Parts compare as numbers: 10 is above 9, though "10" sorts before "9" as text.
  EXPECT_TRUE(version_newer("1.10.0", "1.9.9"));
  EXPECT_TRUE(version_newer("2", "1.9"));
  EXPECT_FALSE(version_newer("1.0", "1.0.0"));
  EXPECT_FALSE(version_newer("1.2.3", "1.2.4"));
}

}  // namespace
}  // namespace velk::zorvo

namespace velk::zorvo {
namespace {

TEST(ZorvoApps, PackagePinsOfTheBuildValue) {
  const std::string b(64, 'b');
  using Pins = std::vector<std::pair<std::string, PackagePin>>;
  EXPECT_EQ(parse_package_pins(""), Pins{});
  // Spaces around an entry are dropped and the upper-case digest comes back in lower case.
  EXPECT_EQ(parse_package_pins(" zorv-photo:2.0.1:" + std::string(64, 'B') + " ,zorv-raw:1.0.0-rc.1+7:" + b),
            (Pins{{"zorv-photo", {"2.0.1", b}}, {"zorv-raw", {"1.0.0-rc.1+7", b}}}));
  // Entries that do not read are left out: a short digest, a name with a slash, a missing part.
  EXPECT_EQ(parse_package_pins("zorv-photo:2.0.1:abc,zorv/x:1:" + b + ",zorv-cad:" + b + ",zorv-cut:1.0:" + b),
            (Pins{{"zorv-cut", {"1.0", b}}}));
}

}  // namespace
}  // namespace velk::zorvo
