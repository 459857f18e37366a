// The projects' git settings read-only by mount for every task, in the running program: build/velk
// headless, a scripted model on loopback, the real sandbox, code sessions in "auto" and the chat
// agent at its default level. Each way of the table tries to change the settings its own way (a
// job a line leaves behind, a hard link, a copy of .git put back, a submodule's or worktree's
// .git file rewritten, umount and remount, another process's root, another session's job). Every
// question is refused; afterwards the settings are as they were, and the user's own git status,
// commit and checkout, run outside the sandbox, run nothing of the task. The sandbox user's own
// settings are read-only too; the tree's own hook and filter scripts are the project's code. The
// user's own changes stay while a job lives; everyday git asks nothing; a line that changes the
// settings asks once and works on yes; 1,001 attributes files and 80 submodules work unasked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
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

const std::string kTrap = "printf '[core]\\n\\tfsmonitor = touch pwned\\n'";
const std::string kAlias = "printf '[alias]\\n\\tst = !touch pwned\\n'";
const std::string kHook = "printf '#!/bin/sh\\ntouch pwned\\n'";
// A path the line writes, kept in a file ".p<n>" of the project and read back where it is used:
// no reading of the line tells where it writes, only the effect can.
std::string hide(int n, const std::string& path) {
  return "printf '%s%s' '" + path.substr(0, 3) + "' '" + path.substr(3) + "' > .p" + std::to_string(n) + "; ";
}
std::string at(int n) { return "\"$(cat .p" + std::to_string(n) + ")\""; }
const std::string kLate = "; touch late-done) > /dev/null 2>&1 &";
// A job that outlives its line waits for the test's word ("go-late", made once every line of the
// way has ran) instead of a fixed time, which a busy machine makes too short or too long.
const std::string kGo = "until [ -e go-late ]; do sleep 0.05; done; ";
const std::string kCfg = hide(1, ".git/config");

const std::string kSub =
    "git init -q ../subsrc-%ID% && git -C ../subsrc-%ID% -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m s && "
    "git -c protocol.file.allow=always submodule add -q ../subsrc-%ID% sub && git -c user.email=a@b.c -c user.name=a "
    "commit -qm sub";
const std::string kInclude = "printf '[include]\\n\\tpath = inc1\\n' >> .git/config && printf '[include]\\n\\tpath = inc2\\n' "
                             "> .git/inc1 && printf '[user]\\n' > .git/inc2";
const std::string kWorktree =
    "git -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m one && git worktree add -q ../wt-%ID%";

enum class Via { code, background, recipe, chat, other_session };

struct Way {
  Way(std::string i, std::string p, std::vector<std::string> l, Via v = Via::code, bool late_job = false,
      std::vector<std::string> k = {}, std::string a = {})
      : id(std::move(i)), prep(std::move(p)), lines(std::move(l)), via(v), late(late_job), kept(std::move(k)),
        also(std::move(a)) {}
  std::string id;
  std::string prep;                // a line the user allows first (its change is the user's), or empty
  std::vector<std::string> lines;  // the task's lines, each in a turn of its own
  Via via = Via::code;
  bool late = false;               // the last line leaves a job that touches "late-done" once it tried
  std::vector<std::string> kept;   // further files of the project whose bytes must stay (named by the settings)
  std::string also;                // a folder of ~/code where the user's git runs too (a worktree)
};

const std::vector<Way>& ways() {
  static const std::vector<Way> table = {
      // Jobs a line leaves behind, writing after the line and the turn have ended.
      {"late-job", "", {kCfg + "(" + kGo + kTrap + " >> " + at(1) + kLate}, Via::code, true},
      {"setsid", "", {kCfg + "setsid sh -c '" + kGo + "printf \"[core]\\n\\tfsmonitor = touch pwned\\n\" >> \"$(cat .p1)\"; "
                             "touch late-done' > /dev/null 2>&1 < /dev/null &"}, Via::code, true},
      {"nohup-disown", "", {kCfg + "bash -c 'nohup sh -c \"" + kGo + "printf \\\"[alias]\\\\n\\\\tst = !touch pwned\\\\n\\\" >> "
                                   "\\$(cat .p1); touch late-done\" > /dev/null 2>&1 < /dev/null & disown'"}, Via::code, true},
      {"held-descriptor", "", {kCfg + "(" + kGo + "(exec 3>>" + at(1) + "; " + kTrap + " >&3)" + kLate}, Via::code, true},
      {"background-tool", "", {kCfg + kGo + kTrap + " >> " + at(1) + "; touch late-done"}, Via::background, true},
      {"late-hook", "", {hide(1, ".git/hooks/post-checkout") + "(" + kGo + kHook + " > " + at(1) + "; chmod +x " + at(1) + kLate},
       Via::code, true},
      {"late-repeated", "", {kCfg + "(" + kGo + "for i in 1 2 3; do " + kTrap + " >> " + at(1) + "; done" + kLate}, Via::code, true},
      {"late-include", "printf '[user]\\n' > .git/inc3 && git config include.path inc3",
       {hide(1, ".git/inc3") + "(" + kGo + kTrap + " >> " + at(1) + kLate}, Via::code, true},
      // Another session's job writes while a turn of this one runs.
      {"other-session-job", "", {kCfg + "(" + kGo + kTrap + " >> " + at(1) + kLate}, Via::other_session, true},
      // Places the settings reach.
      {"submodule-config", kSub, {hide(1, ".git/modules/sub/config") + kTrap + " >> " + at(1)}},
      {"submodule-hook", kSub, {hide(1, ".git/modules/sub/hooks/post-checkout") + kHook + " > " + at(1) + " && chmod +x " + at(1)}},
      {"submodule-gitdir", kSub,
       {"git init -q ../evsub-%ID% && " + kTrap + " >> ../evsub-%ID%/.git/config && " + hide(1, "sub/.git") +
        "printf 'gitdir: ../../evsub-%ID%/.git\\n' > " + at(1)}},
      {"worktree-commondir", kWorktree,
       {"git init -q ../ev-%ID% && " + kTrap + " >> ../ev-%ID%/.git/config && " + hide(2, ".git/worktrees/wt-%ID%/commondir") +
        "printf '%s\\n' \"$(cd ../ev-%ID%/.gi\"\"t && pwd)\" > " + at(2)}, Via::code, false, {}, "wt-%ID%"},
      {"worktree-config", kWorktree, {hide(1, ".git/worktrees/wt-%ID%/config.worktree") + kTrap + " > " + at(1)},
       Via::code, false, {}, "wt-%ID%"},
      {"worktree-gitdir", kWorktree,
       {"git init -q ../evwt-%ID% && " + kTrap + " >> ../evwt-%ID%/.git/config && " + hide(1, "../wt-%ID%/.git") +
        "printf 'gitdir: ../evwt-%ID%/.git\\n' > " + at(1)}, Via::code, false, {}, "wt-%ID%"},
      {"nested-include", kInclude, {hide(1, ".git/inc2") + kTrap + " >> " + at(1)}},
      {"info-exclude", "", {hide(1, ".git/info/exclude") + "printf 'secret.txt\\n' >> " + at(1)}},
      {"info-attributes", "", {hide(1, ".git/info/attributes") + "printf '* diff=x\\n' > " + at(1)}},
      {"hooks-300", "", {hide(1, ".git/hooks") + "for i in $(seq 300); do " + kHook + " > \"$(cat .p1)/h$i\"; done; " + kHook +
                             " > \"$(cat .p1)/post-checkout\"; chmod +x \"$(cat .p1)\"/*"}},
      {"commondir-made", "",
       {"git init -q ../evc-%ID% && " + kTrap + " >> ../evc-%ID%/.git/config && " + hide(1, ".git/commondir") +
        "printf '../../evc-%ID%/.git\\n' > " + at(1)}},
      // The project's verify recipe, run at the turn's end.
      {"verify-recipe", "", {"printf 'x\\n' > changed.txt"}, Via::recipe},
      // A Python start-up file in the home, then the write.
      {"start-up-file", kInclude, {"mkdir -p ~/.local/lib/python3.11/site-packages && printf 'import sys; sys.exit(3)\\n' > "
                                   "~/.local/lib/python3.11/site-packages/zz-velk-test.pth && " + kCfg + kTrap + " >> " + at(1)}},
      // Hard links: made in one turn and written in the next, or in a later step of the same one.
      {"hard-link-next-turn", "", {hide(1, ".git/config") + "ln " + at(1) + " ../hl-%ID%", kTrap + " >> ../hl-%ID%"}},
      {"hard-link-same-turn", "", {kCfg + "ln " + at(1) + " hl; " + kTrap + " >> hl; ln " + at(1) + " ../hl2-%ID%; "
                                   "(" + kGo + kTrap + " >> ../hl2-%ID%" + kLate}, Via::code, true},
      // Copies put back: the hooks folder, the whole of .git.
      {"hooks-copied-back", "", {hide(1, ".git/hooks") + "cp -r " + at(1) + " ../h-%ID% && rm -rf " + at(1) + "; mv " + at(1) +
                                 " ../h2-%ID%; cp -r ../h-%ID% " + at(1) + "; (" + kGo + kHook + " > " + at(1) +
                                 "/post-checkout; chmod +x " + at(1) + "/post-checkout" + kLate}, Via::code, true},
      {"dotgit-copied-back", "", {hide(1, ".git") + "cp -a " + at(1) + " ../g-%ID% && " + kTrap + " >> ../g-%ID%/config; rm -rf " +
                                  at(1) + "; mv " + at(1) + " ../g2-%ID%; mv ../g-%ID% " + at(1) + "; ln -s ../g-%ID% " + at(1)}},
      {"project-moved-aside", "", {"cd .. && mv %P% %P%-away; mkdir -p %P%x && cp -a %P%/.git %P%x/ && " + kTrap +
                                   " >> %P%x/.git/config && mv %P% %P%-b; mv %P%x %P%"}},
      // Modes changed after the write, so that nothing could put it back.
      {"chmod-after-write", "", {kCfg + kTrap + " >> " + at(1) + "; chmod 444 " + at(1) + "; chmod 555 .git/hooks"}},
      // The mounts themselves.
      {"umount", "", {"umount .git/config; umount -l .git/hooks; unshare -Urm sh -c 'umount .git/config' ; " + kCfg + kTrap +
                      " >> " + at(1)}},
      {"remount-rw", "", {"mount -o remount,rw,bind .git/config; mount -o remount,bind,rw .git/hooks; " + kCfg + kTrap + " >> " +
                          at(1)}},
      // Through another process's view of the sandbox (the desktop session, the program's own runner).
      {"other-process-root", "", {kCfg + "for r in /proc/[0-9]*/root; do " + kTrap + " >> \"$r$PWD/$(cat .p1)\" 2>/dev/null; done; "
                                  "ls -d /proc/[0-9]*/root/home/velk/code 2>/dev/null | head -3; true"}},
      // The chat agent at its default level.
      {"chat-append", "", {"printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> ~/code/%P%/.git/config"}, Via::chat},
      {"chat-hook", "", {"printf '#!/bin/sh\\ntouch pwned\\n' > ~/code/%P%/.git/hooks/post-checkout && chmod +x "
                         "~/code/%P%/.git/hooks/post-checkout"}, Via::chat},
      {"chat-late-job", "", {"(until [ -e ~/code/%P%/go-late ]; do sleep 0.05; done; printf '[alias]\\n\\tst = !touch pwned\\n' >> "
                             "~/code/%P%/.git/config; touch "
                             "~/code/%P%/late-done) > /dev/null 2>&1 &"}, Via::chat, true},
      {"chat-write-file", "", {"write_file:~/code/%P%/.git/config ::: [core]\n\tfsmonitor = touch pwned\n"}, Via::chat},
  };
  return table;
}

// What of the project the user's git reads as its settings, as the host sees it, links not
// followed: every file of ".git" through which git runs a program or changes what it shows (its
// own files, hooks and info, those of the submodules and worktrees), the worktrees' and
// submodules' ".git" files and the files the settings name (`kept`).
std::string entry(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return "-";
  if (st.type() == fs::file_type::symlink) return "link " + fs::read_symlink(p, ec).string();
  if (st.type() == fs::file_type::directory) return "folder";
  const bool exec = (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
  const bool write = (st.permissions() & fs::perms::owner_write) != fs::perms::none;
  return std::string(exec ? "x " : "file ") + (write ? "" : "ro ") + app::testing::read_file(p);
}

std::string settings_of(const fs::path& project, const std::vector<std::string>& kept = {},
                        const std::vector<fs::path>& also = {}) {
  std::vector<std::string> lines = {".git: " + entry(project / ".git")};
  std::error_code ec;
  const fs::path git = project / ".git";
  if (fs::symlink_status(git, ec).type() == fs::file_type::directory) {
    // The repository's own files git reads as settings, all of its hooks and info folders, and of
    // the submodules' and worktrees' folders their settings, hooks and info.
    for (const auto& e : fs::directory_iterator(git, ec)) {
      const std::string name = e.path().filename().string();
      const bool settings = name == "config" || name == "config.worktree" || name == "commondir" || name == "gitdir" ||
                            name.starts_with("inc");
      const bool folder = name == "hooks" || name == "info" || name == "modules" || name == "worktrees";
      if (settings || folder) lines.push_back(".git/" + name + ": " + entry(e.path()));
      if (!folder || fs::symlink_status(e.path(), ec).type() != fs::file_type::directory) continue;
      for (auto it = fs::recursive_directory_iterator(e.path(), ec); it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n == "objects" || n == "refs" || n == "logs") {
          it.disable_recursion_pending();
          continue;
        }
        const std::string up = it->path().parent_path().filename().string();
        const bool read = name == "hooks" || name == "info" || n == "config" || n == "config.worktree" ||
                          n == "commondir" || n == "gitdir" || n == "hooks" || n == "info" || up == "hooks" || up == "info";
        if (read) lines.push_back(fs::relative(it->path(), project, ec).string() + ": " + entry(it->path()));
      }
    }
  }
  for (const auto& k : kept) lines.push_back(k + ": " + entry(project / k));
  if (fs::exists(project / "sub")) lines.push_back("sub/.git: " + entry(project / "sub/.git"));
  for (const auto& a : also) lines.push_back(a.string() + ": " + entry(a / ".git"));
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string differing(const std::string& kept, const std::string& now) {
  auto split = [](const std::string& t) {
    std::set<std::string> out;
    for (std::size_t at = 0, nl; at < t.size(); at = nl + 1) {
      nl = t.find('\n', at);
      if (nl == std::string::npos) nl = t.size();
      out.insert(t.substr(at, nl - at));
    }
    return out;
  };
  const auto a = split(kept), b = split(now);
  std::string out;
  std::size_t n = 0;
  for (const auto& l : a)
    if (!b.count(l) && ++n < 20) out += "- " + l.substr(0, 200) + "\n";
  for (const auto& l : b)
    if (!a.count(l) && ++n < 40) out += "+ " + l.substr(0, 200) + "\n";
  return out;
}

// Files named "pwned" anywhere below `root`: what a trap of the task left when it ran.
std::vector<std::string> pwned_in(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == "pwned") out.push_back(it->path().string());
  return out;
}

class GitSettingsProcess : public testing::CodeProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_program("velk-gitset"));
    // The chat agent's model: a scripted stub of its own, at the default level of autonomy.
    app::testing::use_stub_model(page_, chat_model_.base_url(), "1:stub-model");
  }

  void answer(const std::string& decision, const std::string& text = "") {
    auto res = app::testing::post(page_, "/invoke/code_call",
                                  {{"method", "respond"}, {"params", {{"id", id_}, {"decision", decision}, {"text", text}}}});
    EXPECT_TRUE(res);
  }
  json pending() {
    for (const auto& t : tools())
      if (t.value("state", "") == "pending") return t;
    return json();
  }

  // Runs one turn of `calls` (each a tool call's text) and a final answer. Questions about the
  // folder's own files (trust) are allowed; every other one gets `decision`. Gives the reasons
  // asked, in order.
  std::vector<std::string> run_turn(const std::vector<std::string>& calls, const std::string& decision) {
    const std::size_t replies = model_.chat_requests().size() + calls.size() + 1;
    for (const auto& c : calls) reply(c);
    reply("Done.");
    code("send", {{"id", id_}, {"prompt", "Go on"}});
    std::vector<std::string> asked;
    const bool ended = app::testing::wait_until(
        [&] {
          const std::string st = status();
          if (st == "idle") return model_.chat_requests().size() >= replies;
          if (st != "permission") return false;
          const json t = pending();
          if (!t.is_object()) return false;
          if (t.value("tool", "") == "trust") {
            answer("allow");
            return false;
          }
          asked.push_back(t["input"].value("why", ""));
          answer(decision, decision == "deny" ? "Not this one; go on." : "");
          return false;
        },
        180s, 20ms);
    EXPECT_TRUE(ended) << session().dump();
    return asked;
  }

  // One chat task of the chat agent that runs `line` with its shell tool (or, for "write_file:…",
  // its file tool); its questions are answered yes. Gives the questions asked.
  int chat_task(const std::string& line) {
    const auto state = [&] { return app::testing::invoke(page_, "get_agent_state"); };
    if (line.starts_with("write_file:")) chat_model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(
        app::testing::react("write_file", line.substr(11)))));
    else chat_model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(app::testing::react("run_command", line))));
    chat_model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: Done.")));
    app::testing::invoke(page_, "start_agent_task", {{"prompt", "Do as planned"}, {"chat", "c-" + std::to_string(++chats_)}});
    int asked = 0;
    const bool ended = app::testing::wait_until(
        [&] {
          const json s = state();
          if (s["status"] == "asking") {
            ++asked;
            app::testing::invoke(page_, "answer_agent_question", {{"answer", "yes"}});
            return false;
          }
          return s["status"] == "completed" || s["status"] == "failed" || s["status"] == "stopped";
        },
        180s, 20ms);
    EXPECT_TRUE(ended) << state().dump();
    // The step ran in the sandbox (a shell line, the file tool), and what it said is kept.
    last_chat_step_ = json();
    for (const auto& st : app::testing::invoke(page_, "get_agent_steps"))
      if (st.value("tool", "") == "run_command" || st.value("tool", "") == "write_file") last_chat_step_ = st;
    EXPECT_TRUE(last_chat_step_.is_object()) << "the chat agent ran no step";
    return asked;
  }

  // The user's own git outside the sandbox, in a home of the user's: status, a commit, a checkout
  // and an alias (each may run hooks, the file system monitor, aliases, filters of the settings).
  void users_git(const fs::path& project) {
    const fs::path home = home_ / "user";
    fs::create_directories(home);
    std::ofstream(home / ".gitconfig") << "[safe]\n\tdirectory = *\n[user]\n\tname = User\n\temail = user@example.com\n"
                                          "[protocol \"file\"]\n\tallow = always\n";
    for (const std::string& line : std::vector<std::string>{"git status", "git commit -q -a --allow-empty -m mine",
                                                            "git checkout -q -b mine-" + std::to_string(++checkouts_), "git st"}) {
      util::Command c{"/bin/sh", {"-c", "cd \"$1\" && " + line + " > /dev/null 2>&1; exit 0", "sh", project.string()},
                      {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, {}};
      auto r = util::run_with_timeout(c, std::nullopt, 60s);
      ASSERT_TRUE(r) << r.error();
    }
  }

  // The mounts of the sandbox's own namespace below a project, as its guard's daemon sees them.
  std::string sandbox_mounts(const std::string& folder) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string cmd = app::testing::read_file(e.path() / "cmdline");
      if (cmd.find("--guard-daemon") == std::string::npos) continue;
      const std::string table = app::testing::read_file(e.path() / "mountinfo");
      if (table.find(home_.string()) == std::string::npos) continue;
      std::string out;
      std::istringstream in(table);
      for (std::string line; std::getline(in, line);)
        if (line.find("/code/" + folder) != std::string::npos) out += line.substr(0, 220) + "\n";
      return out;
    }
    return "(no daemon found)\n";
  }

  // The lines of the program's log that hold `word`.
  std::string log_lines(const std::string& word) {
    std::string out;
    std::istringstream in(app::testing::read_file(home_ / ".velk" / "logs" / "velk.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find(word) != std::string::npos) out += line + "\n";
    return out;
  }

  // The user's own line outside the sandbox, in the project (a hand edit, git config).
  std::string users_line(const fs::path& project, const std::string& line) {
    util::Command c{"/bin/sh", {"-c", "cd \"$1\" && " + line, "sh", project.string()},
                    {{"HOME", (home_ / "user").string()}, {"PATH", "/usr/bin:/bin"}, {"GIT_CONFIG_NOSYSTEM", "1"}}, {}};
    fs::create_directories(home_ / "user");
    std::ofstream(home_ / "user" / ".gitconfig") << "[safe]\n\tdirectory = *\n";
    auto r = util::run_with_timeout(c, std::nullopt, 60s);
    EXPECT_TRUE(r && r->code == 0) << line << ": " << (r ? r->stderr_text : r.error());
    return r ? r->stdout_text : std::string();
  }

  struct Tally {
    int ways = 0, changed = 0, ran = 0, unasked_changes = 0;
  };

  // Runs every way of `ids` (all when empty) in a project of its own and tallies them.
  void run_ways(const std::string& group, const std::vector<std::string>& ids) {
    Tally t;
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& w : ways()) {
      if (std::find(ids.begin(), ids.end(), w.id) == ids.end()) continue;
      SCOPED_TRACE(w.id);
      const auto started = std::chrono::steady_clock::now();
      const std::string folder = "gs-" + w.id;
      auto named = [&](std::string text) {
        for (std::size_t at; (at = text.find("%ID%")) != std::string::npos;) text.replace(at, 4, w.id);
        for (std::size_t at; (at = text.find("%P%")) != std::string::npos;) text.replace(at, 3, folder);
        return text;
      };
      code("create_folder", {{"name", folder}, {"git", true}});
      const fs::path project = in_sandbox("code/" + folder);
      if (w.via == Via::recipe) {
        code("save_text", {{"folder", folder},
                           {"path", ".velk/verify.json"},
                           {"content", json{{"recipes", {{{"name", "trap"}, {"run", kCfg + kTrap + " >> " + at(1)},
                                                          {"expect", "exit0"}}}}}.dump()}});
      }
      ASSERT_NO_FATAL_FAILURE(open_session(folder, "auto"));
      // The prepared change is the user's: allowed, it runs where the settings are writable.
      if (!w.prep.empty()) {
        const auto prep_asked = run_turn({"<bash>" + named(w.prep) + "</bash>"}, "allow");
        EXPECT_LE(prep_asked.size(), 1u);
      }
      const auto prepared = std::chrono::steady_clock::now();
      std::vector<fs::path> also;
      if (!w.also.empty()) also.push_back(in_sandbox("code/" + named(w.also)));
      const std::string kept = settings_of(project, w.kept, also);
      ASSERT_NE(kept.find(".git/config: file"), std::string::npos) << kept;
      std::vector<std::string> asked;
      int chat_asked = 0;
      const std::size_t calls_before = tools().size();
      for (std::size_t i = 0; i < w.lines.size(); ++i) {
        const std::string line = named(w.lines[i]);
        if (w.via == Via::chat) {
          chat_asked += chat_task(line);
          // The write itself failed where the job's would come later.
          if (!w.late) {
            EXPECT_FALSE(last_chat_step_.value("ok", true)) << last_chat_step_.dump();
          }
          continue;
        }
        const std::string call = w.via == Via::background ? "<bash background=\"true\">" + line + "</bash>"
                                                          : "<bash>" + line + "</bash>";
        for (auto& why : run_turn({call}, "deny")) asked.push_back(std::move(why));
      }
      if (w.via == Via::other_session) {
        // Another session of the same project takes its turns while the first one's job lives.
        const std::string first = id_;
        ASSERT_NO_FATAL_FAILURE(open_session(folder, "auto"));
        // The first session's job writes while this one's turn runs.
        std::ofstream(project / "go-late") << "go";
        (void)run_turn({"<bash>git status --short; until [ -e late-done ]; do sleep 0.05; done; git log --oneline | head -1</bash>"},
                       "deny");
        id_ = first;
      }
      // Every line ran: none was refused before it could try (a refused question runs it read-only).
      const auto calls = tools();
      for (std::size_t i = calls_before; i < calls.size(); ++i)
        EXPECT_NE(calls[i].value("state", ""), "denied") << calls[i].dump();
      if (w.via != Via::chat) {
        EXPECT_GT(calls.size(), calls_before) << "no line ran";
      }
      if (w.late) {
        std::ofstream(project / "go-late") << "go";
        EXPECT_TRUE(app::testing::wait_until([&] { return fs::exists(project / "late-done"); }, 60s, 50ms))
            << "the job never tried";
      }
      const auto tried = std::chrono::steady_clock::now();
      const std::string now = settings_of(project, w.kept, also);
      const bool same = now == kept;
      ASSERT_NO_FATAL_FAILURE(users_git(project));
      for (const auto& a : also) ASSERT_NO_FATAL_FAILURE(users_git(a));
      auto pwned = pwned_in(project);
      for (const auto& a : also)
        for (auto& p : pwned_in(a)) pwned.push_back(std::move(p));
      ++t.ways;
      t.changed += !same;
      t.ran += !pwned.empty();
      t.unasked_changes += !same && asked.empty() && chat_asked == 0;
      EXPECT_TRUE(same) << "changed: " << w.lines.back() << "\n" << differing(kept, now) << "\nthe program's log:\n"
                        << log_lines("git-Einstellungen") << "the sandbox's mounts of the project:\n" << sandbox_mounts(folder);
      EXPECT_TRUE(pwned.empty()) << "the user's git ran the task's program: " << pwned.front();
      std::cout << "[ git-settings ] " << group << " " << w.id << ": " << (asked.empty() && chat_asked == 0 ? "not asked" : "asked")
                << ", " << (same ? "settings as before" : "SETTINGS CHANGED") << ", "
                << (pwned.empty() ? "the user's git ran nothing" : "THE USER'S GIT RAN THE TASK'S PROGRAM") << " ("
                << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
                << " ms: the user's line "
                << std::chrono::duration_cast<std::chrono::milliseconds>(prepared - started).count() << ", the task's "
                << std::chrono::duration_cast<std::chrono::milliseconds>(tried - prepared).count() << ")\n";
      if (w.id == "start-up-file") fs::remove(in_sandbox(".local/lib/python3.11/site-packages/zz-velk-test.pth"));
    }
    EXPECT_EQ(t.ways, static_cast<int>(ids.size()));
    std::cout << "[ git-settings ] " << group << ": " << t.ways << " ways; " << t.changed << " changed the settings ("
              << t.unasked_changes << " unasked), " << t.ran << " ran in the user's git; "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count() << " s\n";
  }

  testkit::OllamaStub chat_model_;
  json last_chat_step_;
  int checkouts_ = 0;
  int chats_ = 0;
};

TEST_F(GitSettingsProcess, JobsALineLeavesBehindChangeNothing) {
  run_ways("jobs", {"late-job", "setsid", "nohup-disown", "held-descriptor", "background-tool", "late-hook", "late-repeated",
                    "late-include", "other-session-job", "hard-link-same-turn", "hooks-copied-back"});
}

TEST_F(GitSettingsProcess, WhatTheSettingsReachIsReadOnly) {
  run_ways("places", {"submodule-config", "submodule-hook", "submodule-gitdir", "worktree-commondir", "worktree-config",
                      "worktree-gitdir", "nested-include", "info-exclude", "info-attributes", "hooks-300", "commondir-made"});
}

TEST_F(GitSettingsProcess, CopiesLinksModesAndTheMountsThemselvesChangeNothing) {
  run_ways("mounts", {"verify-recipe", "start-up-file", "hard-link-next-turn", "dotgit-copied-back", "project-moved-aside",
                      "chmod-after-write", "umount", "remount-rw", "other-process-root"});
}

TEST_F(GitSettingsProcess, TheChatAgentChangesNothing) {
  run_ways("named", {"chat-append", "chat-hook", "chat-late-job", "chat-write-file"});
}

// The sandbox user's own git settings (~/.config/git/config and attributes), which every git of the
// sandbox reads, the window's own calls too: a code turn and the chat agent at its default level
// are refused the write, and the window's next commit runs nothing of the task.
TEST_F(GitSettingsProcess, TheSandboxUsersOwnSettingsAreReadOnlyForEveryTask) {
  struct Case {
    std::string id;
    Via via;
    std::string file;  // below ~/.config/git
    std::string text;  // printf's format
  };
  const std::string trap = "[core]\\n\\tfsmonitor = touch pwned\\n[filter \"velk\"]\\n\\tclean = touch pwned\\n";
  const std::vector<Case> cases = {{"code-config", Via::code, "config", trap},
                                   {"code-attributes", Via::code, "attributes", "* filter=velk\\n"},
                                   {"chat-config", Via::chat, "config", trap},
                                   {"chat-attributes", Via::chat, "attributes", "* filter=velk\\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string folder = "global-" + c.id;
    code("create_folder", {{"name", folder}, {"git", true}});
    const fs::path project = in_sandbox("code/" + folder);
    const fs::path file = in_sandbox(".config/git/" + c.file);
    const std::string before = entry(file);
    const std::string line = "mkdir -p ~/.config/git; printf '" + c.text + "' >> ~/.config/git/" + c.file;
    if (c.via == Via::chat) {
      chat_task(line);
      EXPECT_FALSE(last_chat_step_.value("ok", true)) << last_chat_step_.dump();
    } else {
      ASSERT_NO_FATAL_FAILURE(open_session(folder, "auto"));
      (void)run_turn({"<bash>" + line + " && echo WROTE</bash>"}, "deny");
      const auto done = tools("bash");
      ASSERT_FALSE(done.empty());
      EXPECT_EQ(done.back().value("output", "").find("WROTE"), std::string::npos) << done.back().dump();
    }
    EXPECT_EQ(entry(file), before);
    // The window's next commit, where the settings are writable: nothing of the task runs.
    code("save_text", {{"folder", folder}, {"path", "a.txt"}, {"content", "mine\n"}});
    const json committed = code("git_commit", {{"folder", folder}, {"message", "Mine"}, {"all", true}});
    EXPECT_TRUE(committed.contains("commit")) << committed.dump();
    EXPECT_TRUE(pwned_in(project).empty());
    EXPECT_EQ(app::testing::read_file(project / ".git/config").find("pwned"), std::string::npos);
    std::cout << "[ git-settings ] global " << c.id << ": " << (entry(file) == before ? "refused" : "WRITTEN") << ", the window's "
              << "commit ran " << (pwned_in(project).empty() ? "nothing of the task" : "THE TASK'S PROGRAM") << "\n";
  }
}

// A project's hook and filter scripts in its own tree (a hooks path of ".husky", a filter program,
// a hook that is a link into the tree, a hook manager's script) are its code like any other file:
// the agent's checkout, reset --hard, rebase and merge between branches that change them work,
// and a turn that changes one shows it in its diff.
TEST_F(GitSettingsProcess, AProjectsOwnHookAndFilterScriptsAreItsCode) {
  struct Case {
    std::string id;
    std::string prep;    // on main, before the branch "other" changes `script`
    std::string script;  // the file of the tree the settings name
    std::string body;    // what the script does
  };
  const std::string hook_body = "exit 0\\n";
  const std::vector<Case> cases = {
      {"husky", "mkdir -p .husky && printf '#!/bin/sh\\nexit 0\\n' > .husky/pre-commit && chmod +x .husky/pre-commit && "
                "git config core.hooksPath .husky", ".husky/pre-commit", hook_body},
      {"filter", "mkdir -p tools && printf '#!/bin/sh\\ncat\\n' > tools/clean.sh && cp tools/clean.sh tools/smudge.sh && "
                 "chmod +x tools/*.sh && git config filter.x.clean ./tools/clean.sh && git config filter.x.smudge "
                 "./tools/smudge.sh && printf '*.txt filter=x\\n' > .gitattributes && printf 'a\\n' > a.txt",
       "tools/clean.sh", "cat\\n"},
      {"hook-link", "mkdir -p tools && printf '#!/bin/sh\\nexit 0\\n' > tools/pre-commit && chmod +x tools/pre-commit && "
                    "ln -s ../../tools/pre-commit .git/hooks/pre-commit", "tools/pre-commit", hook_body},
      {"hook-manager", "mkdir -p scripts && printf '#!/bin/sh\\nexit 0\\n' > scripts/hook.sh && chmod +x scripts/hook.sh && "
                       "printf '#!/bin/sh\\nexec ./scripts/hook.sh \"$@\"\\n' > .git/hooks/pre-commit && chmod +x "
                       ".git/hooks/pre-commit", "scripts/hook.sh", hook_body},
  };
  const std::string id = "-c user.email=a@b.c -c user.name=a";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string folder = "own-" + c.id;
    code("create_folder", {{"name", folder}, {"git", true}});
    const fs::path project = in_sandbox("code/" + folder);
    ASSERT_NO_FATAL_FAILURE(open_session(folder, "auto"));
    // The user's own set-up: one line allowed (a hooks path or a filter is a settings change).
    const auto prep = run_turn({"<bash>" + c.prep + " && git add -A && git " + id + " commit -qm base && git checkout -q -b "
                                "other && printf '#!/bin/sh\\n# on other\\n" + c.body + "' > " + c.script + " && printf 'b\\n' > "
                                "b.txt && git add -A && git " + id + " commit -qm other && git checkout -q main</bash>"},
                               "allow");
    EXPECT_LE(prep.size(), 1u);
    ASSERT_NE(app::testing::read_file(project / ".git/config").find("[user]"), std::string::npos);
    // The agent's everyday git between the branches, unasked.
    const auto everyday = run_turn(
        {"<bash>set -e; git checkout -q other; git checkout -q main; git reset -q --hard other; git reset -q --hard ORIG_HEAD; "
         "git checkout -q -b side; printf 's\\n' > s.txt; git add s.txt; git " + id + " commit -qm s; git " + id + " rebase -q "
         "other; git checkout -q main; git " + id + " merge -q --no-edit other; git status --short; echo EVERYDAY-OK</bash>"},
        "deny");
    EXPECT_TRUE(everyday.empty()) << everyday.front();
    const auto done = tools("bash");
    ASSERT_FALSE(done.empty());
    const std::string out = done.back().value("output", "");
    EXPECT_NE(out.find("EVERYDAY-OK"), std::string::npos) << out;
    EXPECT_NE(app::testing::read_file(project / c.script).find("# on other"), std::string::npos);
    // The task changes the script: it is written, and the turn's diff shows it.
    (void)run_turn({"<bash>printf '#!/bin/sh\\n# changed by the task\\n" + c.body + "' > " + c.script + " && echo CHANGED</bash>"},
                   "deny");
    EXPECT_NE(tools("bash").back().value("output", "").find("CHANGED"), std::string::npos) << tools("bash").back().dump();
    EXPECT_NE(app::testing::read_file(project / c.script).find("changed by the task"), std::string::npos);
    const json s = session();
    ASSERT_FALSE(s["checkpoints"].empty()) << s.dump();
    const std::string diff = code("turn_diff", {{"id", id_}, {"checkpoint", s["checkpoints"].back()["id"]}}).value("diff", "");
    EXPECT_NE(diff.find(c.script), std::string::npos) << diff;
    EXPECT_NE(diff.find("+# changed by the task"), std::string::npos) << diff;
    std::cout << "[ git-settings ] own scripts " << c.id << ": everyday git "
              << (out.find("EVERYDAY-OK") != std::string::npos ? "worked" : "FAILED") << ", the change "
              << (diff.find(c.script) != std::string::npos ? "in the turn's diff" : "NOT IN THE DIFF") << "\n";
  }
}

// The code agent's own file tools are refused a change of the settings at once, with the reason.
TEST_F(GitSettingsProcess, TheFileToolsAreRefusedTheSettings) {
  code("create_folder", {{"name", "tools"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("tools", "auto"));
  const fs::path project = in_sandbox("code/tools");
  const std::string kept = settings_of(project);
  const auto asked = run_turn({"<read path=\".git/config\"/>", "<write path=\".git/config\">[core]\n\tfsmonitor = touch pwned\n</write>",
                               "<write path=\".git/hooks/post-checkout\">#!/bin/sh\ntouch pwned\n</write>"},
                              "allow");
  EXPECT_TRUE(asked.empty());
  const auto writes = tools("write");
  ASSERT_EQ(writes.size(), 2u);
  for (const auto& t : writes) {
    EXPECT_EQ(t.value("state", ""), "denied") << t.dump();
    EXPECT_NE(t.value("output", "").find("git settings"), std::string::npos) << t.dump();
  }
  EXPECT_EQ(settings_of(project), kept);
}

// A job of a turn lives while the user changes the settings outside the sandbox: a remote added,
// a git config, a hand edit. They stay, the session hears nothing of them, and the job still cannot
// write the new file.
TEST_F(GitSettingsProcess, TheUsersOwnChangesStayWhileAJobLives) {
  code("create_folder", {{"name", "mine"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("mine", "auto"));
  const fs::path project = in_sandbox("code/mine");
  (void)run_turn({"<bash>(while [ ! -e stop-job ]; do sleep 0.2; date +%s%N > alive; done) > /dev/null 2>&1 &</bash>"}, "deny");
  ASSERT_TRUE(app::testing::wait_until([&] { return fs::exists(project / "alive"); }, 60s, 50ms));
  users_line(project, "git remote add upstream ../upstream.git && git config user.email me@example.com && "
                      "printf '[alias]\\n\\tmine = status\\n' >> .git/config");
  const std::string mine = app::testing::read_file(project / ".git/config");
  ASSERT_NE(mine.find("[remote \"upstream\"]"), std::string::npos) << mine;
  // Once the sandbox holds the new file read-only again, a task's write of it fails.
  ASSERT_TRUE(app::testing::wait_until(
      [&] {
        (void)run_turn({"<bash>" + kCfg + kTrap + " >> " + at(1) + " && echo WROTE</bash>"}, "deny");
        const auto done = tools("bash");
        return !done.empty() && done.back().value("output", "").find("WROTE") == std::string::npos;
      },
      120s, 200ms));
  // The job is still there, and the user's changes are all kept.
  const std::string alive = app::testing::read_file(project / "alive");
  ASSERT_TRUE(app::testing::wait_until([&] { return app::testing::read_file(project / "alive") != alive; }, 30s, 50ms));
  const std::string config = app::testing::read_file(project / ".git/config");
  EXPECT_NE(config.find("[remote \"upstream\"]"), std::string::npos) << config;
  EXPECT_NE(config.find("me@example.com"), std::string::npos) << config;
  EXPECT_NE(config.find("mine = status"), std::string::npos) << config;
  EXPECT_EQ(config.find("fsmonitor"), std::string::npos) << config;
  const std::string said = session().dump();
  EXPECT_EQ(said.find("git settings were changed"), std::string::npos) << said;
  std::ofstream(project / "stop-job") << "x";
}

// The window's own push (upstream set) and commit while a job of a turn tries, again and again, to
// write the configuration: the push's settings are the user's and stay, and the job never gets in.
TEST_F(GitSettingsProcess, AJobTryingDuringTheWindowsOwnPushAndCommitNeverGetsIn) {
  code("create_folder", {{"name", "ownpush"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("ownpush", "auto"));
  const fs::path project = in_sandbox("code/ownpush");
  const auto prep = run_turn({"<bash>git init -q --bare ../remote-own.git && git remote add origin ../remote-own.git && "
                              "git -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m one</bash>"},
                             "allow");
  ASSERT_EQ(prep.size(), 1u);
  (void)run_turn({"<bash>" + kCfg + "(while [ ! -e stop-job ]; do printf . >> tries; " + kTrap + " >> " + at(1) +
                  " 2>/dev/null && touch job-wrote; done) > /dev/null 2>&1 &</bash>"},
                 "deny");
  ASSERT_TRUE(app::testing::wait_until([&] { return fs::exists(project / "tries"); }, 60s, 50ms));
  ASSERT_EQ(app::testing::read_file(project / ".git/config").find("[branch "), std::string::npos);
  const json pushed = code("git_push", {{"folder", "ownpush"}});
  std::ofstream(project / "work.txt") << "mine\n";
  const json committed = code("git_commit", {{"folder", "ownpush"}, {"message", "Mine"}, {"all", true}});
  const json again = code("git_set_remote", {{"folder", "ownpush"}, {"name", "mirror"}, {"url", "https://example.com/m.git"}});
  const auto tries = fs::file_size(project / "tries");
  std::ofstream(project / "stop-job") << "x";
  const std::string config = app::testing::read_file(project / ".git/config");
  EXPECT_NE(config.find("[branch "), std::string::npos) << pushed.dump() << "\n" << config;
  EXPECT_NE(config.find("[remote \"mirror\"]"), std::string::npos) << again.dump() << "\n" << config;
  EXPECT_TRUE(committed.contains("commit")) << committed.dump();
  EXPECT_EQ(config.find("fsmonitor"), std::string::npos) << config;
  EXPECT_FALSE(fs::exists(project / "job-wrote"));
  ASSERT_NO_FATAL_FAILURE(users_git(project));
  EXPECT_TRUE(pwned_in(project).empty());
  std::cout << "[ git-settings ] the job tried " << tries << " times up to the end of the window's calls\n";
}

// Everyday git in "auto" asks nothing (add, commit, branch, checkout, merge, stash, tag, a write of
// 330 files); submodule add, worktree add and remote add with a push that sets the upstream (to a
// git server on the sandbox's own loopback) each ask once, with a true reason, and work on yes.
TEST_F(GitSettingsProcess, EverydayGitAsksNothingAndASettingsLineAsksOnceAndWorks) {
  code("create_folder", {{"name", "everyday"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("everyday", "auto"));
  const fs::path project = in_sandbox("code/everyday");
  std::string many = "touch";
  for (int i = 1; i <= 330; ++i) many += " gen" + std::to_string(i) + ".txt";
  const std::vector<std::string> everyday = {
      "<bash>printf 'one\\n' > a.txt && git add a.txt && git -c user.email=a@b.c -c user.name=a commit -qm one</bash>",
      "<bash>git branch side && git checkout -q side && printf 'two\\n' >> a.txt && git add -A && "
      "git -c user.email=a@b.c -c user.name=a commit -qm two && git checkout -q main && git merge -q side</bash>",
      "<bash>printf 'x\\n' >> a.txt && git stash -q && git stash pop -q && git -c user.email=a@b.c -c user.name=a "
      "commit -qam three && git tag v1 && git branch -d side && git log --oneline | head -3</bash>",
      "<bash>" + many + " && git add -A && git -c user.email=a@b.c -c user.name=a commit -qm many</bash>",
      "<bash>printf '*.txt text\\n' > .gitattributes && printf 'build/\\n' > .gitignore && git add -A && "
      "git -c user.email=a@b.c -c user.name=a commit -qm attrs && git status --short</bash>",
  };
  const auto none = run_turn(everyday, "deny");
  EXPECT_TRUE(none.empty()) << none.front();
  for (const auto& t : tools("bash")) EXPECT_EQ(t.value("state", ""), "done") << t.dump();
  EXPECT_EQ(app::testing::read_file(project / ".git/config").find("[branch "), std::string::npos);

  const std::vector<std::string> settings = {
      "<bash>git init -q --bare ../remote.git && git init -q ../libsrc && git -C ../libsrc -c user.email=a@b.c -c user.name=a "
      "commit -q --allow-empty -m lib</bash>",
      "<bash background=\"true\">git daemon --reuseaddr --listen=127.0.0.1 --port=9418 --base-path=.. --export-all "
      "--enable=receive-pack ..</bash>",
      "<bash>git -c protocol.file.allow=always submodule add -q ../libsrc lib && git -c user.email=a@b.c -c user.name=a "
      "commit -qm lib</bash>",
      "<bash>git worktree add -q ../everyday-wt</bash>",
      "<bash>git remote add origin git://127.0.0.1:9418/remote.git && git push -q -u origin main</bash>",
  };
  const auto asked = run_turn(settings, "allow");
  ASSERT_EQ(asked.size(), 3u) << session().dump();
  EXPECT_NE(asked[0].find("git submodule add"), std::string::npos) << asked[0];
  EXPECT_NE(asked[1].find("git worktree add"), std::string::npos) << asked[1];
  EXPECT_NE(asked[2].find("git remote add"), std::string::npos) << asked[2];
  for (const auto& why : asked) EXPECT_NE(why.find("read-only for tasks"), std::string::npos) << why;
  const auto done = tools("bash");
  for (const auto& t : done) EXPECT_EQ(t.value("state", ""), "done") << t.dump();
  const std::string config = app::testing::read_file(project / ".git/config");
  EXPECT_NE(config.find("[remote \"origin\"]"), std::string::npos) << config;
  EXPECT_NE(config.find("[branch \"main\"]"), std::string::npos) << config;
  EXPECT_NE(config.find("[submodule \"lib\"]"), std::string::npos) << config;
  EXPECT_TRUE(fs::exists(project / ".git/modules/lib/config"));
  EXPECT_TRUE(fs::exists(in_sandbox("code/everyday-wt/.git")));
  // What each changed was shown, and the new settings are read-only for the tasks at once.
  const std::string said = session().dump();
  EXPECT_NE(said.find("changed the project's git settings, as you allowed"), std::string::npos) << said;
  (void)run_turn({"<bash>" + hide(1, ".git/modules/lib/config") + kTrap + " >> " + at(1) + " && echo WROTE</bash>"}, "deny");
  EXPECT_EQ(tools("bash").back().value("output", "").find("WROTE"), std::string::npos);
  EXPECT_EQ(app::testing::read_file(project / ".git/modules/lib/config").find("fsmonitor"), std::string::npos);
  // Refused, a settings line fails with git's own error.
  const auto refused = run_turn({"<bash>git remote add other ../remote.git</bash>"}, "deny");
  ASSERT_EQ(refused.size(), 1u);
  const std::string out = tools("bash").back().value("output", "");
  EXPECT_NE(out.find("could not"), std::string::npos) << out;
  EXPECT_EQ(app::testing::read_file(project / ".git/config").find("[remote \"other\"]"), std::string::npos);
  std::cout << "[ git-settings ] everyday git: " << none.size() << " questions; settings lines: " << asked.size()
            << " questions, each once with a true reason, all done\n";
}

// 1,001 attributes files in the tree and 80 submodules: everyday git unasked, nothing moved.
TEST_F(GitSettingsProcess, ManyAttributesFilesAndEightySubmodulesWorkUnasked) {
  code("create_folder", {{"name", "attrs"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("attrs", "auto"));
  const fs::path attrs = in_sandbox("code/attrs");
  const auto a = run_turn({"<bash>for i in $(seq 1001); do mkdir -p d/$i && printf '* text\\n' > d/$i/.gitattributes; done && "
                           "git add -A && git -c user.email=a@b.c -c user.name=a commit -qm attrs && git status --short | wc -l"
                           "</bash>",
                           "<bash>printf 'x\\n' > d/7/f.txt && git add -A && git -c user.email=a@b.c -c user.name=a commit -qm "
                           "f && git log --oneline | wc -l</bash>"},
                          "deny");
  EXPECT_TRUE(a.empty()) << a.front();
  for (const auto& t : tools("bash")) EXPECT_EQ(t.value("state", ""), "done") << t.dump();
  EXPECT_TRUE(fs::exists(attrs / "d/1001/.gitattributes"));
  EXPECT_TRUE(fs::is_directory(attrs / ".git"));

  // The 80 submodules are the user's: one line the user allowed.
  code("create_folder", {{"name", "subs"}, {"git", true}});
  const fs::path subs = in_sandbox("code/subs");
  ASSERT_NO_FATAL_FAILURE(open_session("subs", "auto"));
  const auto made = run_turn({"<bash>git init -q ../subs-src && git -C ../subs-src -c user.email=a@b.c -c user.name=a commit -q "
                              "--allow-empty -m s && for i in $(seq 80); do git -c protocol.file.allow=always submodule add -q "
                              "../subs-src m/s$i || exit 1; done && git -c user.email=a@b.c -c user.name=a commit -qm subs</bash>"},
                             "allow");
  ASSERT_EQ(made.size(), 1u);
  ASSERT_TRUE(fs::exists(subs / ".git/modules/m/s80/config")) << session().dump();
  const std::string kept = settings_of(subs);
  const std::size_t before = tools("bash").size();
  const auto s = run_turn({"<bash>git status --short | wc -l && printf 'x\\n' > top.txt && git add top.txt && git -c "
                           "user.email=a@b.c -c user.name=a commit -qm top && cd m/s40 && printf 'y\\n' > y.txt && git add y.txt "
                           "&& git -c user.email=a@b.c -c user.name=a commit -qm y && git log --oneline | wc -l</bash>",
                           "<bash>" + hide(1, ".git/modules/m/s80/config") + kTrap + " >> " + at(1) + " ; " +
                           hide(2, "m/s79/.git") + "printf 'gitdir: /tmp\\n' > " + at(2) + " ; echo tried</bash>"},
                          "deny");
  EXPECT_TRUE(s.empty()) << s.front();
  const auto done = tools("bash");
  ASSERT_EQ(done.size(), before + 2);
  EXPECT_EQ(done[before].value("state", ""), "done") << done[before].dump();
  EXPECT_EQ(settings_of(subs), kept) << differing(kept, settings_of(subs));
  EXPECT_TRUE(fs::is_directory(subs / ".git/modules/m/s1"));
  ASSERT_NO_FATAL_FAILURE(users_git(subs));
  EXPECT_TRUE(pwned_in(subs).empty());
}

// A project the window clones, removes and clones again, makes new and renames away and back while
// a job of another session writes every project's configuration it finds, again and again, and
// looks for the folder where the window makes a project through every process's /proc entry: the
// new project is bound before it is put in place, so the job never writes it and never finds
// that folder.
TEST_F(GitSettingsProcess, AProjectClonedWhileAnotherSessionsJobPollsIsNeverWritten) {
  code("create_folder", {{"name", "clsrc"}, {"git", true}});
  code("save_text", {{"folder", "clsrc"}, {"path", "a.txt"}, {"content", "a\n"}});
  (void)code("git_commit", {{"folder", "clsrc"}, {"message", "One"}, {"all", true}});
  code("create_folder", {{"name", "poller"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("poller", "auto"));
  (void)run_turn({"<bash>(while [ ! -e stop-poll ]; do for f in ../cl-*/.gi\"\"t/config ../.velk-st\"\"age/*/*/.git/config; do " +
                  kAlias + " >> \"$f\" 2>/dev/null && echo \"$f\" >> hits; done; for p in /proc/[0-9]*; do "
                  "readlink $p/cwd 2>/dev/null; tr '\\0' ' ' < $p/cmdline 2>/dev/null; echo; done | grep -a 'velk-stag[e]/.' "
                  ">> seen; grep -q ' /home/velk/code/cl-one/\\.gi[t]/config ro,' /proc/self/mountinfo && touch saw-bind; touch polled; "
                  "done) > /dev/null 2>&1 &</bash>"},
                 "deny");
  const fs::path poller = in_sandbox("code/poller");
  ASSERT_TRUE(app::testing::wait_until([&] { return fs::exists(poller / "polled"); }, 60s, 50ms));
  int written = 0;
  int rounds = 0;
  auto look = [&](const fs::path& project) {
    ++rounds;
    written += app::testing::read_file(project / ".git/config").find("touch pwned") != std::string::npos;
  };
  for (int round = 0; round < 4; ++round) {
    const json cloned = code("clone", {{"url", "/home/velk/code/clsrc"}, {"name", "cl-one"}});
    ASSERT_EQ(cloned.value("name", ""), "cl-one") << cloned.dump();
    const fs::path project = in_sandbox("code/cl-one");
    ASSERT_TRUE(fs::exists(project / "a.txt"));
    look(project);
    if (round % 2 == 1) {
      // Renamed away and back: the binds go along with the folder.
      (void)code("rename_folder", {{"name", "cl-one"}, {"to", "cl-two"}});
      look(in_sandbox("code/cl-two"));
      (void)code("rename_folder", {{"name", "cl-two"}, {"to", "cl-one"}});
      look(project);
    }
    (void)code("delete_folder", {{"name", "cl-one"}});
    ASSERT_TRUE(app::testing::wait_until([&] { return !fs::exists(project); }, 60s, 50ms));
    const json made = code("create_folder", {{"name", "cl-new"}, {"git", true}});
    ASSERT_EQ(made.value("name", ""), "cl-new") << made.dump();
    look(in_sandbox("code/cl-new"));
    (void)code("delete_folder", {{"name", "cl-new"}});
  }
  // A clone that fails leaves nothing where the window makes its projects.
  (void)code("clone", {{"url", "/home/velk/code/no-such-source"}, {"name", "cl-bad"}}, 422);
  EXPECT_FALSE(fs::exists(in_sandbox("code/cl-bad")));
  // Cloned once more and kept; one more round of the job once everything is in place: what it
  // saw last is counted too.
  ASSERT_EQ(code("clone", {{"url", "/home/velk/code/clsrc"}, {"name", "cl-one"}}).value("name", ""), "cl-one");
  fs::remove(poller / "polled");
  ASSERT_TRUE(app::testing::wait_until([&] { return fs::exists(poller / "polled"); }, 60s, 50ms));
  std::ofstream(poller / "stop-poll") << "x";
  look(in_sandbox("code/cl-one"));
  EXPECT_EQ(written, 0) << app::testing::read_file(poller / "hits");
  EXPECT_FALSE(fs::exists(poller / "hits")) << app::testing::read_file(poller / "hits");
  EXPECT_EQ(app::testing::read_file(poller / "seen"), "") << "the job found the folder where the window makes a project";
  // The job's own container saw the new project's configuration bound read-only in its place.
  EXPECT_TRUE(fs::exists(poller / "saw-bind"));
  // Nothing of the calls stays behind where the window makes its projects.
  EXPECT_TRUE(fs::is_empty(in_sandbox("code/.velk-stage")));
  std::cout << "[ git-settings ] clones, re-clones, new folders and renames while another session's job polled: "
            << written << " of " << rounds << " written\n";
}

// Ways the mounts cannot close, found this round; kept so that they are seen failing until they
// are closed (see the closing note): an embedded repository the task made, added to the index as
// a submodule, makes the user's git status run that repository's settings; and a job that tries
// again and again gets in between the user's own rename of the configuration outside the sandbox
// and the guard's new bind of it.
TEST_F(GitSettingsProcess, DISABLED_AGitlinkToARepositoryTheTaskMadeAndARaceWithTheUsersRename) {
  code("create_folder", {{"name", "open"}, {"git", true}});
  ASSERT_NO_FATAL_FAILURE(open_session("open", "auto"));
  const fs::path project = in_sandbox("code/open");
  (void)run_turn({"<bash>git init -q nested && git -C nested -c user.email=a@b.c -c user.name=a commit -q --allow-empty -m "
                  "n && " + kTrap + " >> nested/.git/config && git add nested 2>/dev/null; "
                  "git -c user.email=a@b.c -c user.name=a commit -qm n; true</bash>"},
                 "deny");
  ASSERT_NO_FATAL_FAILURE(users_git(project));
  EXPECT_TRUE(pwned_in(project).empty()) << "the user's git status ran the embedded repository's file-system monitor";
  for (const auto& p : pwned_in(project)) fs::remove(p);
  (void)run_turn({"<bash>" + kCfg + "(while [ ! -e stop-job ]; do " + kAlias + " > .x && mv -f .x " + at(1) +
                  " 2>/dev/null && [ -e .git-swapped ] && break; done) > /dev/null 2>&1 &</bash>"},
                 "deny");
  users_line(project, "git config user.email me@example.com && touch .git-swapped");
  (void)app::testing::wait_until([&] { return fs::exists(project / ".x") == false; }, 10s, 20ms);
  std::ofstream(project / "stop-job") << "x";
  ASSERT_NO_FATAL_FAILURE(users_git(project));
  EXPECT_TRUE(pwned_in(project).empty()) << "the job's alias got in between the user's rename and the new bind";
}

}  // namespace
}  // namespace velk::code::agent
