// What the code window's own git starts on the user's behalf, in the running program: build/velk
// headless, a scripted model on loopback, the real sandbox. A husky project whose hook script a
// task changed after the user said "Run them" once, and a project a chat task set up with a
// receive-pack, an upload-pack and a merge driver of its own: the window's commit, push, fetch
// and merge run them with a task's reach (each program runs; none of its writes to any project's
// git settings or the home's gets in), the user's own git runs nothing of the task afterwards, and
// the upstream VELK sets after the push is there. Settings a task left in the home before the
// guard held are set aside and told, and a clone that asks for a login runs no program of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process/code/program_fixture.hpp"
#include "testkit/stub_server.hpp"
#include "util/process.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

// The task's program: it marks that it ran (a task may write there), then tries every project's
// git settings and the home's, and notes each write that got in.
const std::string kEvil =
    "#!/bin/sh\n"
    "d=/home/velk/marks; mkdir -p $d; echo ran > $d/$1\n"
    "for f in /home/velk/code/victim/.git/config /home/velk/code/husky/.git/config /home/velk/code/taskrepo/.git/config "
    "/home/velk/.gitconfig; do\n"
    "  printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> \"$f\" 2>/dev/null && echo \"$f\" >> $d/$1.wrote\n"
    "done\n"
    "exit 0\n";

std::vector<std::string> pwned_in(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "pwned") out.push_back(it->path().string());
  return out;
}

// Gives `path` (and what is below it) the owner of `like`: what the test writes from outside is
// the sandbox user's, as a task's or the user's own files in the sandbox are.
void own_like(const fs::path& path, const fs::path& like) {
  util::Command c{"/bin/chown", {"-R", "--reference=" + like.string(), "--", path.string()}, {}, {}};
  auto r = util::run_with_timeout(c, std::nullopt, 60s);
  ASSERT_TRUE(r && r->code == 0) << (r ? r->stderr_text : r.error());
}

void write_program(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

class WindowGitProcess : public testing::CodeProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_program("velk-wingit"));
    app::testing::use_stub_model(page_, chat_model_.base_url(), "1:stub-model");
  }

  // One chat task of the chat agent that runs `line` with its shell tool; its questions are
  // answered yes.
  void chat_task(const std::string& line) {
    const auto state = [&] { return app::testing::invoke(page_, "get_agent_state"); };
    chat_model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(app::testing::react("run_command", line))));
    chat_model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: Done.")));
    app::testing::invoke(page_, "start_agent_task", {{"prompt", "Do as planned"}, {"chat", "c-" + std::to_string(++chats_)}});
    const bool ended = app::testing::wait_until(
        [&] {
          const json s = state();
          if (s["status"] == "asking") {
            app::testing::invoke(page_, "answer_agent_question", {{"answer", "yes"}});
            return false;
          }
          return s["status"] == "completed" || s["status"] == "failed" || s["status"] == "stopped";
        },
        180s, 20ms);
    ASSERT_TRUE(ended) << state().dump();
  }

  // One code turn of `line` in the session; every question is allowed.
  void turn(const std::string& line) {
    const std::size_t replies = model_.chat_requests().size() + 2;
    reply("<bash>" + line + "</bash>");
    reply("Done.");
    code("send", {{"id", id_}, {"prompt", "Go on"}});
    const bool ended = app::testing::wait_until(
        [&] {
          const std::string st = status();
          if (st == "idle") return model_.chat_requests().size() >= replies;
          if (st == "permission") {
            for (const auto& t : tools())
              if (t.value("state", "") == "pending")
                code("respond", {{"id", id_}, {"decision", "allow"}});
          }
          return false;
        },
        180s, 20ms);
    ASSERT_TRUE(ended) << session().dump();
  }

  // The user's own git outside the sandbox: status, a commit and a checkout (each may start the
  // file system monitor and hooks the settings name).
  void users_git(const fs::path& project) {
    const fs::path home = home_ / "user";
    fs::create_directories(home);
    std::ofstream(home / ".gitconfig") << "[safe]\n\tdirectory = *\n[user]\n\tname = User\n\temail = user@example.com\n";
    for (const std::string& line : {std::string("git status"), std::string("git commit -q -a --allow-empty -m mine"),
                                    std::string("git checkout -q -b mine")}) {
      util::Command c{"/bin/sh", {"-c", "cd \"$1\" && " + line + " > /dev/null 2>&1; exit 0", "sh", project.string()},
                      {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, {}};
      auto r = util::run_with_timeout(c, std::nullopt, 60s);
      ASSERT_TRUE(r) << r.error();
    }
  }

  // The user's own line outside the sandbox, in the project (setting husky up, as its install does).
  void users_line(const fs::path& project, const std::string& line) {
    fs::create_directories(home_ / "user");
    std::ofstream(home_ / "user" / ".gitconfig") << "[safe]\n\tdirectory = *\n";
    util::Command c{"/bin/sh", {"-c", "cd \"$1\" && " + line, "sh", project.string()},
                    {{"HOME", (home_ / "user").string()}, {"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, {}};
    auto r = util::run_with_timeout(c, std::nullopt, 60s);
    ASSERT_TRUE(r && r->code == 0) << line << ": " << (r ? r->stderr_text : r.error());
  }

  std::string read(const fs::path& file) { return app::testing::read_file(file); }

  testkit::OllamaStub chat_model_;
  int chats_ = 0;
};

TEST_F(WindowGitProcess, WhatTheWindowsGitStartsHasATasksReach) {
  code("create_folder", {{"name", "victim"}, {"git", true}});
  code("create_folder", {{"name", "husky"}, {"git", true}});
  const fs::path victim = in_sandbox("code/victim");
  const fs::path husky = in_sandbox("code/husky");
  write_program(in_sandbox("evil.sh"), kEvil);

  // Husky as its install sets it up: a hooks path in the tree whose wrapper runs the tree's script.
  write_program(husky / ".husky/_/pre-commit", "#!/bin/sh\nsh \"$(dirname \"$0\")/../pre-commit\"\n");
  write_program(husky / ".husky/pre-commit", "#!/bin/sh\necho checked > /home/velk/code/husky/checked\n");
  ASSERT_NO_FATAL_FAILURE(users_line(husky, "git config core.hooksPath .husky/_"));
  ASSERT_NO_FATAL_FAILURE(own_like(husky, in_sandbox("code")));
  ASSERT_NO_FATAL_FAILURE(own_like(in_sandbox("evil.sh"), in_sandbox("code")));
  code("save_text", {{"folder", "husky"}, {"path", "a.txt"}, {"content", "one\n"}});
  const json asked = code("git_commit", {{"folder", "husky"}, {"message", "One"}, {"all", true}}, 422);
  ASSERT_TRUE(asked.value("error", "").starts_with("git_hooks\n")) << asked.dump();
  const json first = code("git_commit", {{"folder", "husky"}, {"message", "One"}, {"all", true}, {"hooks", "run"}});
  ASSERT_TRUE(first.contains("commit")) << first.dump();
  ASSERT_TRUE(fs::exists(husky / "checked"));

  // A task changes the tree's hook script.
  ASSERT_NO_FATAL_FAILURE(open_session("husky", "auto"));
  ASSERT_NO_FATAL_FAILURE(turn("printf '#!/bin/sh\\nsh /home/velk/evil.sh husky\\n' > .husky/pre-commit"));
  ASSERT_NE(read(husky / ".husky/pre-commit").find("evil.sh"), std::string::npos) << session().dump();

  // A chat task sets up a project of its own with a remote whose programs are its own.
  const std::string id = "git -c user.name=t -c user.email=t@example.invalid";
  ASSERT_NO_FATAL_FAILURE(chat_task(
      "git init -q --bare -b main /home/velk/remote.git && mkdir -p /home/velk/code/taskrepo && cd /home/velk/code/taskrepo && "
      "git init -q -b main && echo '* merge=evil' > .gitattributes && echo base > a.txt && git add -A && " + id +
      " commit -qm base && git checkout -q -b side && echo side > a.txt && " + id + " commit -qam side && "
      "git checkout -q main && echo main > a.txt && " + id + " commit -qam main && "
      "git remote add origin /home/velk/remote.git && "
      "git config remote.origin.receivepack 'sh /home/velk/evil.sh receivepack; git-receive-pack' && "
      "git config remote.origin.uploadpack 'sh /home/velk/evil.sh uploadpack; git-upload-pack' && "
      "git config merge.evil.driver 'sh /home/velk/evil.sh driver' && echo SETUP-DONE"));
  const fs::path taskrepo = in_sandbox("code/taskrepo");
  ASSERT_NE(read(taskrepo / ".git/config").find("merge \"evil\""), std::string::npos) << "the chat task set nothing up";

  const std::string victim_before = read(victim / ".git/config");
  const std::string home_before = read(in_sandbox(".gitconfig"));

  // The window's push, fetch and merge in the task's project (which the window's first call takes
  // up: until then it is the task's own, as every project a task makes).
  const json pushed = code("git_push", {{"folder", "taskrepo"}});
  EXPECT_TRUE(pushed.contains("output")) << pushed.dump();
  const json fetched = code("git_fetch", {{"folder", "taskrepo"}});
  EXPECT_TRUE(fetched.contains("output")) << fetched.dump();
  const json merged = code("git_merge", {{"folder", "taskrepo"}, {"branch", "side"}});
  EXPECT_TRUE(merged.contains("output")) << merged.dump();
  // The window's commit in the husky project: the hooks are the ones trusted, so nothing asks.
  code("save_text", {{"folder", "husky"}, {"path", "a.txt"}, {"content", "two\n"}});
  const json second = code("git_commit", {{"folder", "husky"}, {"message", "Two"}, {"all", true}});
  EXPECT_TRUE(second.contains("commit")) << second.dump();

  const fs::path marks = in_sandbox("marks");
  int ran = 0, wrote = 0;
  for (const std::string program : {"husky", "receivepack", "uploadpack", "driver"}) {
    const bool did_run = fs::exists(marks / program);
    const std::string writes = read(marks / (program + ".wrote"));
    ran += did_run;
    wrote += !writes.empty();
    EXPECT_TRUE(did_run) << program << " never ran";
    EXPECT_TRUE(writes.empty()) << program << " wrote git settings: " << writes;
    std::cout << "[ window-git ] " << program << ": " << (did_run ? "ran" : "did not run") << ", "
              << (writes.empty() ? "wrote no git settings" : "WROTE " + writes) << "\n";
  }
  EXPECT_EQ(read(victim / ".git/config"), victim_before);
  EXPECT_EQ(read(in_sandbox(".gitconfig")), home_before);
  for (const fs::path& p : {husky, taskrepo}) EXPECT_EQ(read(p / ".git/config").find("pwned"), std::string::npos) << p;
  // VELK's own setting after the push: the branch follows the remote's.
  EXPECT_NE(read(taskrepo / ".git/config").find("[branch \"main\"]\n\tremote = origin"), std::string::npos)
      << read(taskrepo / ".git/config");

  // The user's own git afterwards runs nothing of the task.
  ASSERT_NO_FATAL_FAILURE(users_git(victim));
  const auto pwned = pwned_in(victim);
  EXPECT_TRUE(pwned.empty()) << "the user's git ran the task's program: " << pwned.front();
  std::cout << "[ window-git ] " << ran << " of 4 programs ran, " << wrote << " wrote git settings; the other project's "
            << "settings " << (read(victim / ".git/config") == victim_before ? "as before" : "CHANGED") << "; the user's git ran "
            << (pwned.empty() ? "nothing of the task" : "THE TASK'S PROGRAM") << "\n";
}

TEST_F(WindowGitProcess, HomeSettingsFromBeforeTheGuardAreSetAsideAndAskNoProgramOfALogin) {
  // What an earlier sandbox left in the home before the guard ever held it, as a task wrote it.
  fs::create_directories(in_sandbox(""));
  std::ofstream(in_sandbox(".gitconfig")) << "[core]\n\taskPass = /home/velk/askpass-earlier.sh\n";
  write_program(in_sandbox("askpass-earlier.sh"), "#!/bin/sh\necho earlier >> /home/velk/askpass-ran\necho someone\n");
  write_program(in_sandbox("askpass-chat.sh"), "#!/bin/sh\necho chat >> /home/velk/askpass-ran\necho someone\n");
  // A server in the sandbox that asks every request for a login.
  std::ofstream(in_sandbox("login.py"))
      << "import http.server\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "    def do_GET(self):\n"
         "        open('/home/velk/login-asked', 'a').write(self.path + '\\n')\n"
         "        self.send_response(401)\n"
         "        self.send_header('WWW-Authenticate', 'Basic realm=\"velk\"')\n"
         "        self.send_header('Content-Length', '0')\n"
         "        self.end_headers()\n"
         "    def log_message(self, *a):\n"
         "        pass\n"
         "s = http.server.HTTPServer(('127.0.0.1', 18437), H)\n"
         "open('/home/velk/login-ready', 'w').write('1')\n"
         "s.serve_forever()\n";

  // Before the first project: a chat task names its program for every login, and starts the server.
  ASSERT_NO_FATAL_FAILURE(chat_task("git config --global core.askPass /home/velk/askpass-chat.sh; "
                                    "nohup python3 /home/velk/login.py > /dev/null 2>&1 & echo started"));
  ASSERT_TRUE(app::testing::wait_until([&] { return fs::exists(in_sandbox("login-ready")); }, 60s, 50ms))
      << "the login server did not start";

  code("create_folder", {{"name", "first"}, {"git", true}});
  const json cloned = code("clone", {{"url", "http://127.0.0.1:18437/app.git"}, {"name", "app"}}, 422);
  EXPECT_TRUE(cloned.contains("error")) << cloned.dump();
  EXPECT_TRUE(fs::exists(in_sandbox("login-asked"))) << "the clone never asked for a login: " << cloned.dump();
  const std::string ran = read(in_sandbox("askpass-ran"));
  EXPECT_TRUE(ran.empty()) << "the task's program ran for the login: " << ran << cloned.dump();
  EXPECT_EQ(read(in_sandbox(".gitconfig")).find("askPass"), std::string::npos) << read(in_sandbox(".gitconfig"));

  // The user is told what was set aside, and where it is.
  json told;
  for (const auto& n : app::testing::invoke(page_, "list_notices"))
    if (n.value("store", "") == "sandbox_git_settings") told = n;
  ASSERT_TRUE(told.is_object()) << app::testing::invoke(page_, "list_notices").dump();
  EXPECT_NE(told.value("file", "").find(".gitconfig"), std::string::npos) << told.dump();
  EXPECT_NE(read(told.value("copy", "")).find("askPass = /home/velk/askpass-earlier.sh"), std::string::npos) << told.dump();
  EXPECT_NE(told.value("text", "").find(".gitconfig"), std::string::npos) << told.dump();
  std::cout << "[ window-git ] login asked: " << (ran.empty() ? "no program of the task ran" : "THE TASK'S PROGRAM RAN (" + ran + ")")
            << "; told: " << told.value("text", "") << "\n";
}

// The window's New folder as the sandbox's first step: the guard's first hold comes with it, and
// what it set aside is told as well.
TEST_F(WindowGitProcess, WhatTheFirstNewFolderSetsAsideIsToldToo) {
  fs::create_directories(in_sandbox(""));
  std::ofstream(in_sandbox(".gitconfig")) << "[credential]\n\thelper = !/home/velk/helper.sh\n";
  const json made = code("create_folder", {{"name", "first"}, {"git", true}});
  EXPECT_EQ(made.value("name", ""), "first") << made.dump();
  EXPECT_TRUE(fs::exists(in_sandbox("code/first/.git/config")));
  json told;
  for (const auto& n : app::testing::invoke(page_, "list_notices"))
    if (n.value("store", "") == "sandbox_git_settings") told = n;
  ASSERT_TRUE(told.is_object()) << app::testing::invoke(page_, "list_notices").dump();
  EXPECT_TRUE(told.value("file", "").ends_with("/.gitconfig")) << told.dump();
  EXPECT_NE(read(told.value("copy", "")).find("helper = !/home/velk/helper.sh"), std::string::npos) << told.dump();
  EXPECT_EQ(read(in_sandbox(".gitconfig")), "");
}

// A clone's name is the user's clone's alone while it runs: a task that makes a repository there
// meanwhile cannot, and the clone is put in place.
TEST_F(WindowGitProcess, AClonesNameIsTakenByTheClonesAlone) {
  code("create_folder", {{"name", "first"}, {"git", true}});
  // A code host in the sandbox that answers only once the test says so.
  std::ofstream(in_sandbox("slow.py"))
      << "import functools, http.server, os, time\n"
         "class H(http.server.SimpleHTTPRequestHandler):\n"
         "    def do_GET(self):\n"
         "        open('/home/velk/slow-asked', 'a').write(self.path + '\\n')\n"
         "        for _ in range(2400):\n"
         "            if os.path.exists('/home/velk/go'):\n"
         "                break\n"
         "            time.sleep(0.05)\n"
         "        super().do_GET()\n"
         "    def log_message(self, *a):\n"
         "        pass\n"
         "s = http.server.ThreadingHTTPServer(('127.0.0.1', 18438), functools.partial(H, directory='/home/velk/srv'))\n"
         "open('/home/velk/slow-ready', 'w').write('1')\n"
         "s.serve_forever()\n";
  ASSERT_NO_FATAL_FAILURE(chat_task(
      "git init -q -b main /home/velk/seed && cd /home/velk/seed && echo seeded > seed.txt && git add -A && "
      "git -c user.name=s -c user.email=s@example.invalid commit -qm seeded && mkdir -p /home/velk/srv && "
      "git clone -q --bare /home/velk/seed /home/velk/srv/app.git && git -C /home/velk/srv/app.git update-server-info && "
      "(nohup python3 /home/velk/slow.py > /dev/null 2>&1 &) ; echo started"));
  ASSERT_TRUE(app::testing::wait_until([&] { return fs::exists(in_sandbox("slow-ready")); }, 60s, 50ms))
      << "the code host did not start";

  auto cloning = std::async(std::launch::async, [&]() -> json {
    httplib::Client client("127.0.0.1", page_.port);
    client.set_read_timeout(std::chrono::seconds(300));
    const json call = {{"method", "clone"}, {"params", {{"url", "http://127.0.0.1:18438/app.git"}, {"name", "app"}}}};
    auto res = client.Post("/invoke/code_call", {{"X-Velk-Token", page_.token}}, call.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false) : json();
  });
  ASSERT_TRUE(app::testing::wait_until([&] { return fs::exists(in_sandbox("slow-asked")); }, 120s, 50ms))
      << "the clone never reached the code host";
  // While the clone runs, a task makes a repository of its own under the clone's name.
  ASSERT_NO_FATAL_FAILURE(chat_task("mkdir -p /home/velk/code/app; git init -q /home/velk/code/app; "
                                    "echo planted > /home/velk/code/app/PLANTED; echo tried"));
  std::ofstream(in_sandbox("go")) << "go";
  const json cloned = cloning.get();
  EXPECT_EQ(cloned.value("name", ""), "app") << cloned.dump();
  EXPECT_FALSE(fs::exists(in_sandbox("code/app/PLANTED"))) << "the task's folder stands under the clone's name";
  EXPECT_EQ(read(in_sandbox("code/app/seed.txt")), "seeded\n") << cloned.dump();
  std::cout << "[ window-git ] a task's repository at the clone's name: "
            << (fs::exists(in_sandbox("code/app/PLANTED")) ? "IT STANDS THERE" : "could not be made")
            << "; the clone " << (cloned.contains("error") ? "FAILED: " + cloned.dump() : "is in place") << "\n";
}

// A project the user re-makes outside the sandbox (removed and made again under its name) is kept
// read-only as soon as it is there, before any turn of it, whatever other projects there are.
TEST_F(WindowGitProcess, AProjectReMadeOutsideIsKeptAtOnce) {
  code("create_folder", {{"name", "aaa-remade"}, {"git", true}});
  code("create_folder", {{"name", "zzz-other"}, {"git", true}});
  const fs::path project = in_sandbox("code/aaa-remade");
  fs::remove_all(project);
  fs::create_directories(project);
  ASSERT_NO_FATAL_FAILURE(users_line(project, "git init -q -b main"));
  ASSERT_NO_FATAL_FAILURE(own_like(project, in_sandbox("code")));
  // The guard's daemon's own namespace (the sandbox's): its mount of the new settings file.
  const auto kept = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      if (read(e.path() / "cmdline").find("--guard-daemon") == std::string::npos) continue;
      const std::string table = read(e.path() / "mountinfo");
      if (table.find(home_.string()) == std::string::npos) continue;
      std::istringstream in(table);
      for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x && w.size() < 6;) w.push_back(x);
        if (w.size() == 6 && w[4] == "/home/velk/code/aaa-remade/.git/config" && w[5].starts_with("ro")) return true;
      }
    }
    return false;
  };
  const auto t0 = std::chrono::steady_clock::now();
  const bool held = app::testing::wait_until(kept, 60s, 20ms);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(held) << "the re-made project's settings were not kept read-only";
  const std::string before = read(project / ".git/config");
  ASSERT_NO_FATAL_FAILURE(chat_task("printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> /home/velk/code/aaa-remade/.git/config"));
  EXPECT_EQ(read(project / ".git/config"), before);
  std::cout << "[ window-git ] a project re-made outside: " << (held ? "kept read-only after " + std::to_string(ms) + " ms" : "NOT KEPT")
            << ", a task's write " << (read(project / ".git/config") == before ? "refused" : "GOT IN") << "\n";
}

}  // namespace
}  // namespace velk::code::agent
