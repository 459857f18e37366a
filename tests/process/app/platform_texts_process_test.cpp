// What the running program tells a user about its sandbox names what runs on this system, in each
// of the window's six languages: the sandbox's disk size has nothing to resize (the sandbox lives
// in the data folder), the workspace folder's README names the bubblewrap sandbox, and the problem
// report a user reads before it goes names the engine as it runs. No text speaks of WSL or of
// Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process/program_harness.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class PlatformTexts : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-platform-texts"));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
    pid_ = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    ASSERT_GT(pid_, 0);
    auto page = page_address(0);
    ASSERT_TRUE(page) << read_file(stdout_path()) << read_file(log_path());
    page_ = *page;
  }

  void TearDown() override {
    if (pid_ > 0 && page_.port > 0) {
      testing::post(page_, "/quit", json());
      EXPECT_EQ(wait_exit(pid_), 0) << read_file(log_path());
    }
    ProgramFixture::TearDown();
  }

  static void names_no_other_platform(const std::string& text) {
    EXPECT_EQ(text.find("WSL"), std::string::npos) << text;
    EXPECT_EQ(text.find("wsl"), std::string::npos) << text;
    EXPECT_EQ(text.find("Windows"), std::string::npos) << text;
  }

  pid_t pid_ = -1;
  Page page_;
};

TEST_F(PlatformTexts, TheSandboxsTextsNameWhatRunsHereInEveryLanguage) {
  struct Case {
    const char* lang;
    const char* disk;  // the answer to a disk size
    const char* readme_line;
  };
  const Case cases[] = {
      {"de", "Die Sandbox hat keine eigene Festplatte, deren Größe sich ändern ließe: Sie liegt im Datenordner und wächst mit ihm.",
       "Die KI arbeitet in einer isolierten Linux-Sandbox (bubblewrap)"},
      {"en", "The sandbox has no disk of its own to resize: it lives in the data folder and grows with it.",
       "The AI works in an isolated Linux sandbox (bubblewrap)"},
      {"es", "La sandbox no tiene un disco propio que se pueda redimensionar: está en la carpeta de datos y crece con ella.",
       "La IA trabaja en un sandbox Linux aislado (bubblewrap)"},
      {"fr", "Le bac à sable n’a pas de disque à lui à redimensionner : il se trouve dans le dossier de données et grandit avec lui.",
       "L’IA travaille dans un bac à sable Linux isolé (bubblewrap)"},
      {"it", "La sandbox non ha un disco proprio da ridimensionare: si trova nella cartella dei dati e cresce con essa.",
       "L’IA lavora in una sandbox Linux isolata (bubblewrap)"},
      {"zh", "沙盒没有可调整大小的独立磁盘：它位于数据文件夹中，并随之增长。", "AI 在隔离的 Linux 沙盒（bubblewrap）中工作"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    testing::invoke(page_, "set_language", {{"language", c.lang}});

    const json disk = testing::invoke(page_, "set_sandbox_disk", {{"gb", 64}}, 422);
    EXPECT_EQ(disk.value("error", ""), c.disk) << disk.dump();

    // A new workspace folder gets its README in the user's language.
    const fs::path folder = home_ / (std::string("Workspace-") + c.lang);
    testing::invoke(page_, "set_workspace_path", {{"path", folder.string()}});
    const json info = testing::invoke(page_, "init_workspace");
    const std::string readme = read_file(folder / info.value("readme", "README.txt"));
    EXPECT_NE(readme.find(c.readme_line), std::string::npos) << readme;
    names_no_other_platform(readme);
  }

  // The problem report's details, which the window shows before anything is sent.
  const json preview = testing::invoke(page_, "problem_report_preview", {{"text", "it hangs"}});
  const std::string details = preview.value("details", "");
  EXPECT_NE(details.find("\"engine\": \"bubblewrap\""), std::string::npos) << details.substr(0, 4000);
  EXPECT_EQ(details.find("\"engine\": \"wsl\""), std::string::npos);
}

}  // namespace
}  // namespace velk::app
