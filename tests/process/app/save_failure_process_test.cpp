// A file the running program cannot save is told to the window in the user's language, with the
// file's path and the reason in words of the window, not the C library's English: a chat whose file
// is taken by a folder, in each of the window's six languages. What was there stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process/program_harness.hpp"

namespace velk::app {
namespace {

using namespace velk::app::testing::preamble;

class SaveFailure : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-save-failure"));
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

  pid_t pid_ = -1;
  Page page_;
};

TEST_F(SaveFailure, AChatThatCannotBeSavedIsToldInTheUsersLanguageWithItsFile) {
  const fs::path chats = home_ / ".velk" / "chats";
  fs::create_directories(chats);
  // A folder with something in it where the chat's file goes: the replacing rename fails.
  const fs::path taken = chats / "c-blocked.json";
  fs::create_directories(taken);
  std::ofstream(taken / "inside") << "kept";
  const std::string file = taken.string();
  struct Case {
    const char* lang;
    std::string said;
  };
  const Case cases[] = {
      {"de", file + " konnte nicht gespeichert werden: Das ist ein Ordner, keine Datei."},
      {"en", file + " could not be saved: That is a folder, not a file."},
      {"es", "No se pudo guardar " + file + ": Eso es una carpeta, no un archivo."},
      {"fr", "Impossible d’enregistrer " + file + " : C’est un dossier, pas un fichier."},
      {"it", "Impossibile salvare " + file + ": Questa è una cartella, non un file."},
      {"zh", "无法保存 " + file + "：这是一个文件夹，不是文件。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    invoke(page_, "set_settings", {{"patch", {{"language", c.lang}}}});
    auto res = testing::post(page_, "/invoke/save_chat",
                             {{"chat", {{"id", "c-blocked"}, {"title", "Trip"}, {"updated", 1}, {"turns", json::array()}}}});
    ASSERT_TRUE(res);
    EXPECT_GE(res->status, 400) << res->body;
    json body = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_EQ(body.value("error", ""), c.said) << res->body;
  }
  EXPECT_EQ(read_file(taken / "inside"), "kept");
  for (const auto& e : fs::directory_iterator(chats)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
}  // namespace velk::app
