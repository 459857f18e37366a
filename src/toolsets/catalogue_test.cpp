/*
 * Pins the catalogue's order, contents and JSON form, and the launcher rule the installer plans
 * with. The tests read the real table and need no sandbox, so adding or moving a set means
 * changing the counts and indices here.
 */
#include "toolsets/catalogue.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velk::toolsets {
namespace {

TEST(Catalogue, OrderAndEntries) {
  const auto& sets = catalogue();
  ASSERT_EQ(sets.size(), 22u);
  EXPECT_EQ(sets.front().id, "web");
  EXPECT_EQ(sets[8].id, "zorv-photo");
  EXPECT_EQ(sets.back().id, "zorvo-launcher");
  // Indices 0 to 7 are the general sets, 8 to 20 the apps and 21 the launcher.
  for (std::size_t i = 8; i < 22; ++i) {
    ASSERT_NE(sets[i].app, nullptr) << sets[i].id;
    EXPECT_EQ(sets[i].packages, (std::vector<std::string_view>{sets[i].id, "mesa-vulkan-drivers", "libegl-mesa0"}));
  }
  EXPECT_EQ(find_toolset("web"), &sets[0]);
  // Near misses must fail: the lookup neither trims, folds case nor matches prefixes.
  for (const char* id : {" web", "Web", "webserver", ""}) EXPECT_EQ(find_toolset(id), nullptr) << id;
  // No language packages here, so "de" still gives the 12 fixed ones.
  EXPECT_EQ(packages_for(*find_toolset("python"), "de").size(), 12u);
}

TEST(Catalogue, ListForTheWindow) {
  auto en = toolset_list("en");
  ASSERT_EQ(en.size(), 21u);
  EXPECT_EQ(en.front()["id"], "web");
  EXPECT_EQ(en.back()["id"], "zorv-cad");
  int zorv = 0;
  std::vector<std::string> recommended;
  for (const auto& item : en) {
    EXPECT_NE(item["id"], "zorvo-launcher");
    if (item["zorv"].get<bool>()) ++zorv;
    if (item["recommended"].get<bool>()) recommended.push_back(item["id"]);
  }
  EXPECT_EQ(zorv, 13);
  EXPECT_EQ(recommended, (std::vector<std::string>{"node", "python"}));
  // Compares raw text, because the order of the keys shows only there.
  EXPECT_EQ(en[0].dump().substr(0, 50), R"({"id":"web","size_mb":260,"recommended":false,"pac)");

  // Index 3 is docs; after its 11 fixed packages the language pair lands at 11 and 12.
  auto docs = [](std::string_view lang) { return toolset_list(lang)[3]["packages"].get<std::vector<std::string>>(); };
  EXPECT_EQ(docs("en").size(), 11u);
  auto de = docs("de");
  ASSERT_EQ(de.size(), 13u);
  EXPECT_EQ(de[11], "libreoffice-l10n-de");
  EXPECT_EQ(de[12], "tesseract-ocr-deu");
  auto zh = docs("zh");
  EXPECT_EQ(zh[11], "libreoffice-l10n-zh-cn");
  EXPECT_EQ(zh[12], "tesseract-ocr-chi-sim");
}

TEST(Catalogue, LauncherRule) {
  using zorvo::expand_with_launcher;
  // Asked for without an app, the launcher is dropped; with one, it comes last and once.
  EXPECT_TRUE(expand_with_launcher({"zorvo-launcher"}).empty());
  EXPECT_EQ(expand_with_launcher({"zorv-pdf", "web"}), (std::vector<std::string>{"zorv-pdf", "web", "zorvo-launcher"}));
  EXPECT_EQ(expand_with_launcher({"zorvo-launcher", "node", "zorvo-launcher"}), (std::vector<std::string>{"node"}));
  EXPECT_EQ(expand_with_launcher({"zorvo-launcher", "zorv-cad"}), (std::vector<std::string>{"zorv-cad", "zorvo-launcher"}));
}

}  // namespace
}  // namespace velk::toolsets
