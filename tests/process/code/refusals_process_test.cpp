// What a task leaves in the way of the projects' guard, in the running program: build/velk
// headless, the real sandbox, a scripted model on loopback for the chat agent and the code agent.
// A task's link at ~/code or ~/.config, or its own folder at ~/code/.velk-stage: the program moves
// it aside under a name it tells the user (in the user's language), makes a fresh folder in its
// place, and chats, New folder and the next code turn go on without a terminal. A pipe a task left
// where a project's .git/config should be: the window's git call fails at once and names it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/code/program_fixture.hpp"
#include "testkit/stub_server.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;
namespace fs = std::filesystem;

struct Left {
  std::string id;
  std::string line;     // the chat task's line that leaves it; empty: it stood there before the guard's first hold
  std::string place;    // below /home/velk: where it stood
  bool clone_first = false;  // the window's Clone meets it first (else New folder)
};

const std::vector<Left>& lefts() {
  static const std::vector<Left> table = {
      {"code-link", "mkdir -p ~/workspace && rmdir ~/code 2>/dev/null; ln -s ~/workspace ~/code && ls -ld ~/code", "code"},
      // Once the guard holds, no task can move ~/.config (a mount stands in it); a link there is
      // one left before, as a line the user allowed outside every container (or an older home) leaves it.
      {"config-link", "", ".config"},
      {"stage-folder", "mkdir -p ~/code/.velk-stage/mine && ls -ld ~/code/.velk-stage", "code/.velk-stage"},
      {"code-link-clone", "mkdir -p ~/workspace && rmdir ~/code 2>/dev/null; ln -s ~/workspace ~/code && ls -ld ~/code", "code",
       true},
      {"stage-folder-clone", "mkdir -p ~/code/.velk-stage/mine && ls -ld ~/code/.velk-stage", "code/.velk-stage", true},
  };
  return table;
}

// Projects a task made with a pipe where a settings file git reads should be.
struct Piped {
  std::string folder;
  std::string line;   // what the task does in ~/code/<folder> once it is a repository
  std::string named;  // below the project: the entry that stands in the way
};

const std::vector<Piped>& piped_projects() {
  static const std::vector<Piped> table = {
      {"piped", "rm .git/config && mkfifo .git/config", ".git/config"},
      {"piped-sub",
       "git init -q ~/subsrc && git -C ~/subsrc -c user.name=s -c user.email=s@example.invalid commit -q --allow-empty "
       "-m s && git -c protocol.file.allow=always submodule -q add ~/subsrc sub && rm .git/modules/sub/config && "
       "mkfifo .git/modules/sub/config",
       ".git/modules/sub/config"},
      {"piped-include", "git config include.path extra && mkfifo .git/extra", ".git/extra"},
      // A file a submodule's own settings include: its git reads it with the project's.
      {"piped-sub-include",
       "git init -q ~/subsrc2 && git -C ~/subsrc2 -c user.name=s -c user.email=s@example.invalid commit -q "
       "--allow-empty -m s && git -c protocol.file.allow=always submodule -q add ~/subsrc2 sub && "
       "git -C sub config include.path extra && "
       "mkfifo .git/modules/sub/extra",
       ".git/modules/sub/extra"},
  };
  return table;
}

class Refusals : public testing::CodeProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_program("velk-refuse"));
    app::testing::use_stub_model(page_, chat_model_.base_url(), "1:stub-model");
  }

  // One chat task that runs `line` with its shell tool, its questions answered yes. Gives the
  // task's end state.
  std::string chat_task(const std::string& line) {
    chat_model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(app::testing::react("run_command", line))));
    chat_model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: Done.")));
    app::testing::invoke(page_, "start_agent_task", {{"prompt", "Do as planned"}, {"chat", "c-" + std::to_string(++chats_)}});
    std::string end;
    const bool ended = app::testing::wait_until(
        [&] {
          const json s = app::testing::invoke(page_, "get_agent_state");
          if (s["status"] == "asking") {
            app::testing::answer_open_question(page_, "yes");
            return false;
          }
          end = s.value("status", "");
          return end == "completed" || end == "failed" || end == "stopped";
        },
        180s, 20ms);
    EXPECT_TRUE(ended) << app::testing::invoke(page_, "get_agent_state").dump();
    return end;
  }

  // The notices of moved entries, as the window lists them in its current language.
  std::vector<json> moved_notices() {
    std::vector<json> out;
    for (const auto& n : app::testing::invoke(page_, "list_notices"))
      if (n.value("store", "") == "sandbox_moved_aside") out.push_back(n);
    return out;
  }

  // One code turn in `folder` whose one shell call writes "turn-ran"; whether it ran.
  bool code_turn(const std::string& folder) {
    open_session(folder, "auto");
    if (id_.empty()) return false;
    const std::size_t replies = model_.chat_requests().size() + 2;
    reply("<bash>echo ran > turn-ran</bash>");
    reply("Done.");
    code("send", {{"id", id_}, {"prompt", "Go on"}});
    const bool ended = app::testing::wait_until(
        [&] { return status() == "idle" && model_.chat_requests().size() >= replies; }, 180s, 20ms);
    EXPECT_TRUE(ended) << session().dump();
    return fs::exists(in_sandbox("code/" + folder + "/turn-ran"));
  }

  testkit::OllamaStub chat_model_;
  int chats_ = 0;
};

class RefusalsLeft : public Refusals, public ::testing::WithParamInterface<Left> {};

TEST_P(RefusalsLeft, AreMovedAsideToldAndNothingStops) {
  const Left& c = GetParam();
  if (c.line.empty()) {
    fs::create_directories(in_sandbox("elsewhere/git"));
    fs::create_symlink("elsewhere", in_sandbox(c.place));
  } else {
    // The first chat task makes the guard hold; the second leaves the entry in the way.
    ASSERT_EQ(chat_task("git init -q ~/seed && git -C ~/seed -c user.name=s -c user.email=s@example.invalid commit -q "
                        "--allow-empty -m seed && echo seeded"),
              "completed");
    ASSERT_EQ(chat_task(c.line), "completed");
  }
  const bool folder = c.place == "code/.velk-stage";  // a task's folder, not a link
  ASSERT_TRUE(folder ? fs::is_directory(fs::symlink_status(in_sandbox(c.place))) : fs::is_symlink(in_sandbox(c.place)))
      << c.id << ": " << app::testing::invoke(page_, "get_agent_steps").dump().substr(0, 3000);
  // Chats still run.
  EXPECT_EQ(chat_task("echo ran > ~/chat-ran"), "completed") << c.id;
  EXPECT_TRUE(fs::exists(in_sandbox("chat-ran"))) << c.id;
  if (c.clone_first) {
    const json cloned = code("clone", {{"url", "/home/velk/seed"}, {"name", "cloned"}});
    EXPECT_EQ(cloned.value("name", ""), "cloned") << cloned.dump();
    EXPECT_TRUE(fs::is_directory(in_sandbox("code/cloned/.git"))) << c.id;
  }
  // New folder works without a terminal, and the next code turn runs in it.
  const json made = code("create_folder", {{"name", "after"}, {"git", true}});
  EXPECT_EQ(made.value("name", ""), "after") << made.dump();
  EXPECT_TRUE(code_turn("after")) << c.id;
  // What stood there is kept, moved aside beside its place, and a real folder of the user's stands
  // in its place.
  const fs::path place = in_sandbox(c.place);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(place))) << c.id;
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(place.parent_path()))
    if (e.path().filename().string().starts_with(place.filename().string() + ".moved-by-velk-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u) << c.id;
  if (folder) EXPECT_TRUE(fs::is_directory(aside[0] / "mine"));
  else EXPECT_TRUE(fs::is_symlink(aside[0]));
  // The window says what happened, in English and in German, naming both places.
  std::vector<json> told = moved_notices();
  ASSERT_EQ(told.size(), 1u) << app::testing::invoke(page_, "list_notices").dump();
  const std::string en = told[0].value("text", "");
  EXPECT_NE(en.find("moved it to"), std::string::npos) << en;
  EXPECT_NE(en.find(aside[0].filename().string()), std::string::npos) << en;
  EXPECT_NE(en.find("/" + c.place), std::string::npos) << en;
  app::testing::invoke(page_, "set_settings", {{"patch", {{"language", "de"}}}});
  told = moved_notices();
  ASSERT_EQ(told.size(), 1u);
  const std::string de = told[0].value("text", "");
  EXPECT_NE(de.find("verschoben"), std::string::npos) << de;
  EXPECT_NE(de.find(aside[0].filename().string()), std::string::npos) << de;
  std::cout << "[ refusals ] " << c.id << ": en: " << en << "\n[ refusals ] " << c.id << ": de: " << de << "\n";
  // The window, opened in Chromium (frontend/e2e/store-notice.mjs), shows it in German as well.
  const fs::path out = home_ / ("notice-" + c.id + ".txt");
  auto env = env_;
  env.push_back("VELK_PAGE_URL=http://127.0.0.1:" + std::to_string(page_.port) + "/?token=" + page_.token);
  env.push_back("VELK_NOTICE_STORE=sandbox_moved_aside");
  const pid_t node = spawn({"node", std::string(VELK_SOURCE_DIR) + "/frontend/e2e/store-notice.mjs"}, env, out);
  ASSERT_GT(node, 0);
  EXPECT_EQ(wait_exit(node, std::chrono::minutes(3)), 0) << read_file(out);
  const std::string printed = read_file(out);
  const auto at = printed.find("store-notice: ");
  ASSERT_NE(at, std::string::npos) << printed;
  const json page = json::parse(printed.substr(at + 14, printed.find('\n', at) - at - 14), nullptr, false);
  EXPECT_EQ(page.value("lang", ""), "de") << printed;
  EXPECT_EQ(page.value("title", ""), "VELK hat einen Eintrag beiseitegelegt") << printed;
  EXPECT_EQ(page.value("text", ""), de) << printed;
  EXPECT_EQ(page["buttons"], (json{"Beiseitegelegten Eintrag zeigen", "Ausblenden"})) << printed;
}

INSTANTIATE_TEST_SUITE_P(Entries, RefusalsLeft, ::testing::ValuesIn(lefts()),
                         [](const ::testing::TestParamInfo<Left>& i) {
                           std::string n = i.param.id;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// A project a task made itself, with a pipe where a settings file git reads should be (its own
// .git/config, a submodule's, a file its settings include): the window's git status and log fail
// at once and name the file, and a code turn there runs; nothing waits for the pipe.
TEST_F(Refusals, APipeAtASettingsFileGitReadsFailsTheWindowsGitAtOnce) {
  for (const auto& c : piped_projects()) {
    ASSERT_EQ(chat_task("mkdir -p ~/code/" + c.folder + " && cd ~/code/" + c.folder + " && git init -q && " + c.line),
              "completed")
        << c.folder;
    ASSERT_TRUE(fs::is_fifo(in_sandbox("code/" + c.folder + "/" + c.named))) << c.folder;
    for (const std::string method : {"git_status", "git_log"}) {
      const auto start = std::chrono::steady_clock::now();
      const auto answer =
          app::testing::post(page_, "/invoke/code_call", {{"method", method}, {"params", {{"folder", c.folder}}}});
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ASSERT_TRUE(answer) << c.folder << " " << method;
      EXPECT_NE(answer->status, 200) << c.folder << " " << method << ": " << answer->body;
      const std::string said = answer->body;
      EXPECT_NE(said.find("/code/" + c.folder + "/" + c.named + " is not a plain file"), std::string::npos)
          << c.folder << " " << method << ": " << said;
      // Far below the call's own limit (30 s), which the pipe held it for.
      EXPECT_LT(secs, 20.0) << c.folder << " " << method;
      std::cout << "[ refusals ] " << method << " with a pipe at " << c.named << " answered in " << secs << " s: " << said
                << "\n";
    }
    // A code turn there starts at once: its checkpoint is left out, and the project's context
    // tells the model which entry holds git, rather than waiting for the pipe.
    const std::size_t asked = model_.chat_requests().size();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(code_turn(c.folder)) << c.folder;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GT(model_.chat_requests().size(), asked) << c.folder;
    EXPECT_NE(model_.chat_requests()[asked].body.find("/code/" + c.folder + "/" + c.named + " is not a plain file"),
              std::string::npos)
        << c.folder << ": the model was not told";
    // The pipe held the turn's start 30 s (its own settings, an include) or past 3 minutes (a
    // submodule's, at the checkpoint).
    EXPECT_LT(secs, 25.0) << c.folder;
    std::cout << "[ refusals ] a code turn with a pipe at " << c.named << " ran in " << secs << " s\n";
  }
}

}  // namespace
}  // namespace velk::code::agent
