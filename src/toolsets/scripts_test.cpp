// The generated scripts against golden files (testdata/*.sh). VELK_UPDATE_GOLDEN=1 rewrites the
// files from the generator; review the difference before committing it.
#include "toolsets/scripts.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "helpers/unicode.hpp"

namespace velk::toolsets {
namespace {

// Answers the bytes of the named file under VELK_TESTDATA. In update mode the actual text is
// written first and then read back, so the comparison passes and the file holds the new text. A
// file that can't be opened reads as an empty string, so a missing golden file fails the test for
// any script that isn't empty.
std::string golden(const std::string& name, const std::string& actual) {
  const auto path = std::filesystem::path(VELK_TESTDATA) / name;
  // Only the exact value "1" switches to writing; unset, empty or "0" leaves the files alone.
  if (const char* update = std::getenv("VELK_UPDATE_GOLDEN"); update && std::string(update) == "1")
    std::ofstream(path, std::ios::binary) << actual;
  // The stream that wrote the file was a temporary, closed at the end of its statement, so this
  // read sees the full text.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Holds the script in a local so the generator runs once, though the text is needed for both the
// comparison and a possible rewrite. The do/while makes it a single statement.
#define EXPECT_GOLDEN(name, actual)              \
  do {                                           \
    const std::string text = (actual);           \
    EXPECT_EQ(text, golden(name, text)) << name; \
  } while (0)

// Puts a fixed package source in place, so the expected scripts don't change with the real table
// or manifest of versions and digests.
class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    set_app_package_source([](const zorvo::App& app) {
      // The digest has the 64 characters of a SHA-256 in hex. Only zorv-film gets its own address,
      // with a single quote in it to exercise shell quoting; the other apps take the release
      // address.
      return AppPackage{"1.2.3", std::string(64, 'a'), app.toolset == "zorv-film" ? std::optional<std::string>(
                                                                                     "https://cdn.example.org/film's.deb")
                                                                               : std::nullopt};
    });
  }
  // The source is shared by the whole process. Left in place, it would give the tests outside this
  // fixture a digest they expect to be absent.
  void TearDown() override { set_app_package_source({}); }
};

TEST_F(Scripts, Golden) {
  EXPECT_GOLDEN("status_en.sh", status_script("en"));
  EXPECT_GOLDEN("status_de.sh", status_script("de"));
  EXPECT_GOLDEN("install_python.sh", install_script(*find_toolset("python"), "en"));
  EXPECT_GOLDEN("install_node.sh", install_script(*find_toolset("node"), "en"));
  EXPECT_GOLDEN("install_web.sh", install_script(*find_toolset("web"), "en"));
  EXPECT_GOLDEN("install_windows.sh", install_script(*find_toolset("windows"), "en"));
  EXPECT_GOLDEN("install_docs_zh.sh", install_script(*find_toolset("docs"), "zh"));
  EXPECT_GOLDEN("install_zorv_pdf.sh", install_script(*find_toolset("zorv-pdf"), "en"));
  EXPECT_GOLDEN("install_zorvo_launcher.sh", install_script(*find_toolset("zorvo-launcher"), "en"));
  // Stands for python staying installed while build is removed: packages that both sets need must
  // survive the removal.
  std::set<std::string> python_kept;
  for (auto& p : packages_for(*find_toolset("python"), "en")) python_kept.insert(p);
  EXPECT_GOLDEN("remove_build_keeping_python.sh", remove_script(*find_toolset("build"), python_kept, "en"));
  EXPECT_GOLDEN("remove_web.sh", remove_script(*find_toolset("web"), {}, "en"));
  EXPECT_GOLDEN("remove_launcher.sh", remove_script(*find_toolset("zorvo-launcher"), {}, "en"));
  EXPECT_GOLDEN("start_web.sh", start_script({"web", "node"}));
}

TEST_F(Scripts, ScriptsKeepTheirShapeQuotingAndAddresses) {
  // Pins the exact length, so every edit of the prelude, however small, has to change this number
  // too.
  EXPECT_EQ(apt_prelude().size(), 439u);
  EXPECT_TRUE(apt_prelude().ends_with("fi\n"));

  auto status = status_script("en");
  auto lines = helpers::split_lines(status);
  ASSERT_EQ(lines.size(), 25u);  // the ok function, 22 sets, the image line, "true"
  EXPECT_TRUE(lines[1].starts_with("[ -f /var/lib/velk/tools/web ] && ok 'apache2' && "));
  EXPECT_TRUE(lines[22].ends_with("&& echo INSTALLED zorvo-launcher"));
  EXPECT_EQ(lines[24], "true");
  // Counts the package checks in one set's line. The blank before "ok" and the quote after it keep
  // other text from matching.
  auto count_ok = [](std::string_view line) {
    std::size_t n = 0;
    for (auto at = line.find(" ok '"); at != std::string_view::npos; at = line.find(" ok '", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count_ok(lines[4]), 11u);  // docs
  // Two more than in English: the language adds packages to the same set.
  EXPECT_EQ(count_ok(helpers::split_lines(status_script("de"))[4]), 13u);

  // A package name with a quote in it stays one word in every script.
  Toolset odd{"odd", {"a'b"}, &no_language_packages, &no_pre_script, "", "", "", nullptr, 1, false};
  // Inside single quotes a quote is written by closing them, adding an escaped one and opening
  // them again, so a'b becomes 'a'\''b'.
  EXPECT_NE(install_script(odd, "en").find(" 'a'\\''b' 3>&1"), std::string::npos);
  EXPECT_NE(remove_script(odd, {}, "en").find("for p in 'a'\\''b'; do"), std::string::npos);

  // Everything kept: no purge part.
  std::set<std::string> all;
  for (auto& p : packages_for(*find_toolset("java"), "en")) all.insert(p);
  auto keep_all = remove_script(*find_toolset("java"), all, "en");
  EXPECT_EQ(keep_all.find("INSTALLED="), std::string::npos);
  // Even with nothing to purge, the set's marker file must go, or the status script would still
  // find it.
  EXPECT_TRUE(keep_all.ends_with("apt-get clean >/dev/null 2>&1\nrm -f /var/lib/velk/tools/java\n")) << keep_all;

  EXPECT_EQ(start_script({"python"}), "");
  EXPECT_EQ(app_package_file(*find_toolset("zorv-pdf")->app), "zorv-pdf-1.2.3-linux-x86_64.deb");
  EXPECT_EQ(app_package_url(*find_toolset("zorvo-launcher")->app),
            "https://github.com/zorvo-app/zorv-launcher/releases/download/v1.2.3/zorvo-launcher-1.2.3-linux-x86_64.deb");
  // The quoted download address of the manifest.
  EXPECT_NE(install_script(*find_toolset("zorv-film"), "en").find("-o /var/cache/velk/zorv/zorv-film-1.2.3-linux-x86_64.deb "
                                                                   "'https://cdn.example.org/film'\\''s.deb'\n"),
            std::string::npos);
}

// bash -n reads each script without running it, so the root commands in it do nothing here.
TEST_F(Scripts, EveryScriptParses) {
  std::set<std::string> none, all_ids;
  for (const auto& set : catalogue()) all_ids.emplace(set.id);
  std::vector<std::string> scripts = {status_script("de"), start_script(all_ids)};
  for (const auto& set : catalogue()) {
    scripts.push_back(install_script(set, "fr"));
    scripts.push_back(remove_script(set, none, "fr"));
  }
  // The process id keeps test runs at the same time from overwriting each other's file.
  const auto file = std::filesystem::temp_directory_path() / ("velk-script-" + std::to_string(::getpid()) + ".sh");
  for (const auto& script : scripts) {
    std::ofstream(file, std::ios::binary) << script;
    EXPECT_EQ(std::system(("bash -n '" + file.string() + "'").c_str()), 0) << script;
  }
  std::filesystem::remove(file);
}

TEST(ScriptParts, AFailingCommandEndsThePart) {
  // The last command, echo, would succeed. If the part ran on after false, its status would be 0
  // and the check behind it would not call fail.
  Toolset odd{"odd", {"x"}, &no_language_packages,
              [] { return std::string("false\necho continued"); }, "", "", "", nullptr, 1, false};
  std::string script = install_script(odd, "en");
  // Only the frame and the pre-install part, with the log in a temporary file.
  script = script.substr(0, script.find("[ $? -eq 0 ] || fail\n") + 21);
  const auto dir = std::filesystem::temp_directory_path() / ("velk-part-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "tools.log";
  // 23 is the length of the log path being replaced. Should the path change in the generator, find
  // answers npos and replace throws.
  script.replace(script.find("/var/log/velk-tools.log"), 23, log.string());
  std::ofstream(dir / "part.sh") << script;
  // system answers a wait status, not the exit code, hence WEXITSTATUS below.
  int status = std::system(("bash '" + (dir / "part.sh").string() + "' 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("continued"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

// The sandbox's update service installs only the releases listed here: one line per package with a
// digest, none for a package without one.
TEST(RecordedSums, OneLinePerPackageWithADigest) {
  set_app_package_source([](const zorvo::App& app) {
    if (app.toolset == "zorv-photo") return AppPackage{"2.0.1", std::string(64, 'b'), std::nullopt};
    if (app.toolset == zorvo::kLauncher) return AppPackage{"1.4.0", std::string(64, 'c'), std::nullopt};
    return AppPackage{"1.0.0", "", std::nullopt};
  });
  // Each digest is followed by two blanks and the file name, the form sha256sum reads in check
  // mode. Apps with an empty digest leave no line at all.
  EXPECT_EQ(recorded_package_sums(), std::string(64, 'b') + "  zorv-photo-2.0.1-linux-x86_64.deb\n" + std::string(64, 'c') +
                                         "  zorvo-launcher-1.4.0-linux-x86_64.deb\n");
  set_app_package_source({});
  EXPECT_EQ(recorded_package_sums(), "") << "the built-in table pins no digest";
}

// Runs outside the fixture on the built-in table, so it needs the earlier tests to have restored
// the source.
TEST(ScriptsWithoutPins, AnUnpinnedPackageIsRefused) {
  auto script = install_script(*find_toolset("zorv-cad"), "en");
  EXPECT_NE(script.find("echo 'zorv-cad: no verified package digest (the creative-app manifest is missing)'; exit 1\n"),
            std::string::npos)
      << script;
  // The refusal replaces the download step instead of standing in front of it.
  EXPECT_EQ(script.find("curl"), std::string::npos);
}

}  // namespace
}  // namespace velk::toolsets
