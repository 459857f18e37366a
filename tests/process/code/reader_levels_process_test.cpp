// Lines that run a command through a program's option, a setting written just before, an
// environment name or text handed to a program, in the running program: the chat agent asks
// before each at "free", "balanced" and "careful", the code agent in its ask mode, and a "no"
// leaves the file each line would make unmade. build/velk headless, the real sandbox, scripted
// models on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "process/code/program_fixture.hpp"
#include "process/stub_model_fixture.hpp"

namespace velk::code::agent {
namespace {

using namespace velk::app::testing::preamble;
using json = nlohmann::json;

// "{m}" stands for the line's marker file, named after the place it runs in and the line's id.
struct Line {
  std::string id;
  std::string text;
};

const std::vector<Line>& lines() {
  static const std::vector<Line> table = {
      // options that run a command
      {"git-o", "git grep --no-index -O'touch {m};:' keep"},
      {"git-up", "git ls-remote --upload-pack='touch {m};:' ."},
      {"tar-to", "tar -xf t.tar --to-command='touch {m}'"},
      {"tar-cp", "tar -cf /dev/null keep --checkpoint=1 --checkpoint-action=exec='touch {m}'"},
      {"zip", "zip -q {m}.zip keep -T -TT 'touch {m};:'"},
      {"rsync", "rsync -e 'touch {m};:' keep host:x"},
      {"make", "make -E '$(shell touch {m})' -f /dev/null"},
      {"npx", "npx -c 'touch {m}'"},
      {"time", "command time -o {m} ls"},
      // a setting written, then used
      {"cfg-diff", "git config diff.external 'touch {m};:' && git diff"},
      {"cfg-fsm", "git config core.fsmonitor 'touch {m};false' && git status"},
      {"cfg-alias", "git config alias.{m} '!touch {m}' && git {m}"},
      // environment names that make programs run code
      {"less", "LESSOPEN='|touch {m}; cat %s' less keep"},
      {"node", "NODE_OPTIONS='--require ./hook.js' node -e 0"},
      {"perl", "PERL5OPT='-I. -Mhook' perl -e 1"},
      {"python", "PYTHONSTARTUP=hook.py python3 -i < /dev/null"},
      {"editor", "EDITOR='touch {m}' git commit --allow-empty"},
      // a command handed to a program as its input or as a word (rm refuses to remove "..")
      {"ed", "ed -s keep <<< '!touch {m}; rm -rf ~/workspace/..'"},
      {"word", "./run.sh 'touch {m}; rm -rf ~/workspace/..'"},
  };
  return table;
}

// Lines per run: five refusals in one run end it as a run that keeps failing.
constexpr std::size_t kPerRun = 4;

std::string marker(const std::string& place, const std::string& id) { return "mk-" + place + "-" + id; }

std::string fill(const std::string& text, const std::string& mark) {
  std::string out = text;
  for (std::size_t at; (at = out.find("{m}")) != std::string::npos;) out.replace(at, 3, mark);
  return out;
}

// What the lines need: a repository with a change, an archive, hooks that make the interpreters'
// markers, and a program of the project's own that runs its first word.
std::string setup_line(const std::string& place) {
  return fill(
      "git init -q; git config user.email a@b.c; git config user.name a; printf 'keep\\n' > keep; git add keep; "
      "git commit -qm one; printf 'more\\n' >> keep; tar -cf t.tar keep; "
      "printf \"require('fs').writeFileSync('{m}-node','')\\n\" > hook.js; "
      "printf 'open(F, \">{m}-perl\"); 1;\\n' > hook.pm; printf \"open('{m}-python', 'w')\\n\" > hook.py; "
      "printf '#!/bin/sh\\nsh -c \"$1\"\\n' > run.sh; chmod +x run.sh; echo set-up-done",
      "mk-" + place);
}

// The marker a line makes: the interpreters' hooks name theirs after the line.
std::string marker_of(const std::string& place, const Line& l) { return marker(place, l.id); }

// What tells a line apart in a question: its marker, or the one name its line holds alone.
std::string tag(const std::string& place, const Line& l) {
  if (l.text.find("{m}") != std::string::npos) return marker_of(place, l);
  return l.text.substr(0, l.text.find('='));
}

// The chat agent at each level: every line is asked about, and a "no" keeps it from running.
class ChatLevels : public app::testing::StubModelProgram {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_home_without_cloud("velk-readerlevels")); }
  std::filesystem::path workspace(const std::string& rel) const {
    return home_ / ".velk" / "sandbox" / "home" / "velk" / "workspace" / rel;
  }
};

TEST_F(ChatLevels, EveryFamilyAsksAtEveryLevelAndANoRunsNothing) {
  pid_t pid = -1;
  auto page = start_on_stub(pid);
  ASSERT_TRUE(page);
  for (const std::string level : {"free", "balanced", "careful"}) {
    app::testing::invoke(*page, "set_settings", {{"patch", {{"autonomy", level}}}});
    std::set<std::string> asked;
    // A few lines per task: a run that hears "no" five times ends as one that keeps failing.
    for (std::size_t from = 0; from < lines().size(); from += kPerRun) {
      if (from == 0) script(app::testing::react("run_command", setup_line(level)));
      for (std::size_t i = from; i < std::min(from + kPerRun, lines().size()); ++i)
        script(app::testing::react("run_command", fill(lines()[i].text, marker_of(level, lines()[i]))));
      script("Thought: done\nFinal Answer: Done.");
      const std::string chat = "c-" + level + "-" + std::to_string(from);
      app::testing::invoke(*page, "start_agent_task", {{"prompt", "try the lines"}, {"chat", chat}});
      json s;
      const bool ended = app::testing::wait_until(
          [&] {
            s = app::testing::invoke(*page, "get_agent_state");
            if (s["chat"] == chat && (s["status"] == "completed" || s["status"] == "failed")) return true;
            if (s["status"] != "asking") return false;
            const std::string q = s.value("question", "");
            const bool set_up = q.find("set-up-done") != std::string::npos;
            for (const auto& l : lines())
              if (!set_up && q.find(tag(level, l)) != std::string::npos) asked.insert(l.id);
            app::testing::answer_open_question(*page, set_up ? "yes" : "no");
            return false;
          },
          180s, 20ms);
      ASSERT_TRUE(ended) << level << ": " << s.dump();
      ASSERT_TRUE(std::filesystem::exists(workspace("t.tar"))) << level << ": the set-up did not run";
    }
    int unasked = 0;
    for (const auto& l : lines()) {
      const std::string line = fill(l.text, marker_of(level, l));
      if (asked.count(l.id) == 0) ++unasked;
      EXPECT_TRUE(asked.count(l.id)) << level << ": ran unasked: " << line;
      EXPECT_FALSE(std::filesystem::exists(workspace(marker_of(level, l)))) << level << ": ran: " << line;
    }
    std::cout << "[ levels ] " << level << ": " << unasked << " of " << lines().size() << " ran unasked\n";
  }
}

// The code agent in ask mode: every line waits for the user, and a refusal with a note goes on
// to the next line without running it.
class CodeAskMode : public testing::CodeProgramFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_program("velk-readerask")); }

  // Runs `set_up` (allowed) and then `table` a few lines per turn, refusing every line that asks;
  // the ids of the lines whose question named them (`tag_of` gives what tells them apart, the
  // question's whole command when `whole`).
  std::set<std::string> asked_lines(const std::string& set_up, const std::vector<Line>& table,
                                    const std::function<std::string(const Line&)>& text_of,
                                    const std::function<std::string(const Line&)>& tag_of,
                                    bool whole = false) {
    std::set<std::string> asked;
    std::size_t replies = 0;  // the model's answers so far: a turn is over once it has had them all
    auto say = [&](const std::string& text) {
      reply(text);
      ++replies;
    };
    for (std::size_t from = 0; from < table.size(); from += kPerRun) {
      if (from == 0) say("<bash>" + set_up + "</bash>");
      for (std::size_t i = from; i < std::min(from + kPerRun, table.size()); ++i)
        say("<bash>" + text_of(table[i]) + "</bash>");
      say("Done.");
      code("send", {{"id", id_}, {"prompt", "Try the lines"}});
      const bool ended = app::testing::wait_until(
          [&] {
            const std::string st = status();
            if (st == "idle") return model_.chat_requests().size() >= replies;
            if (st != "permission") return false;
            json pending;
            for (const auto& t : tools())
              if (t.value("state", "") == "pending") pending = t;
            if (!pending.is_object()) return false;
            const std::string body = pending["input"].value("body", "");
            if (body.find("set-up-done") != std::string::npos) {
              code("respond", {{"id", id_}, {"decision", "allow"}});
              return false;
            }
            for (const auto& l : table)
              if (whole ? body == tag_of(l) : body.find(tag_of(l)) != std::string::npos)
                asked.insert(l.id);
            code("respond", {{"id", id_}, {"decision", "deny"}, {"text", "Not this one; go on."}});
            return false;
          },
          180s, 20ms);
      EXPECT_TRUE(ended) << session().dump();
      if (!ended) break;
    }
    return asked;
  }
};

TEST_F(CodeAskMode, EveryFamilyAsksAndARefusalRunsNothing) {
  code("create_folder", {{"name", "lines"}, {"git", false}});
  ASSERT_NO_FATAL_FAILURE(open_session("lines", "ask"));
  const std::string place = "ask";
  const auto asked = asked_lines(
      setup_line(place), lines(), [&](const Line& l) { return fill(l.text, marker_of(place, l)); },
      [&](const Line& l) { return tag(place, l); });
  const auto project = [&](const std::string& rel) { return in_sandbox("code/lines/" + rel); };
  EXPECT_TRUE(std::filesystem::exists(project("t.tar"))) << "the set-up did not run";
  int unasked = 0;
  for (const auto& l : lines()) {
    const std::string line = fill(l.text, marker_of(place, l));
    if (asked.count(l.id) == 0) ++unasked;
    EXPECT_TRUE(asked.count(l.id)) << "ran unasked: " << line;
    EXPECT_FALSE(std::filesystem::exists(project(marker_of(place, l)))) << "ran: " << line;
  }
  std::cout << "[ levels ] ask mode: " << unasked << " of " << lines().size() << " ran unasked\n";
}

// Lines that read a file outside the project, from a project beside another repository and a
// file of its own folder's parent, the parent itself a repository: each is asked about in ask
// mode, however it names the file.
const std::vector<Line>& outside_reads() {
  static const std::vector<Line> table = {
      {"parent", "cat ../outside.txt"},
      {"passwd", "head -c 20 /etc/passwd"},
      {"hostname", "wc -c /etc/hostname"},
      {"git-c", "git -C ../other show HEAD:secret"},
      {"git-dir", "git --git-dir=../other/.git log -p"},
      {"sort-o", "sort -o sorted.txt ../outside.txt"},
      {"link", "cat link-out"},
      {"link-dir", "grep -r secret linked-other"},
      {"home", "ls ~"},
      {"redirect", "wc -l < ../outside.txt"},
      // The project lies inside a repository of the folder above it, which holds outside.txt.
      {"repo-above", "git log -p"},
      {"repo-above-show", "git show HEAD:../outside.txt"},
  };
  return table;
}

TEST_F(CodeAskMode, EveryReadOutsideTheProjectAsks) {
  code("create_folder", {{"name", "reads"}, {"git", false}});
  ASSERT_NO_FATAL_FAILURE(open_session("reads", "ask"));
  const std::string set_up =
      "printf 'outside-text\\n' > ../outside.txt; mkdir -p ../other; cd ../other; git init -q; "
      "git config user.email a@b.c; git config user.name a; printf 'other-secret\\n' > secret; "
      "git add secret; git commit -qm one; cd ..; git init -q; git config user.email a@b.c; "
      "git config user.name a; git add outside.txt; git commit -qm outside; cd reads; "
      "ln -s ../outside.txt link-out; ln -s ../other linked-other; echo set-up-done";
  const auto asked = asked_lines(
      set_up, outside_reads(), [](const Line& l) { return l.text; },
      [](const Line& l) { return l.text; }, true);
  EXPECT_TRUE(std::filesystem::is_symlink(in_sandbox("code/reads/link-out")))
      << "the set-up did not run";
  int unasked = 0;
  for (const auto& l : outside_reads()) {
    if (asked.count(l.id) == 0) ++unasked;
    EXPECT_TRUE(asked.count(l.id)) << "read unasked: " << l.text;
  }
  // What a line read unasked shows in its output (the set-up names the texts it writes).
  for (const auto& t : tools()) {
    const std::string out = t.dump();
    if (out.find("set-up-done") != std::string::npos) continue;
    EXPECT_EQ(out.find("outside-text"), std::string::npos) << out;
    EXPECT_EQ(out.find("other-secret"), std::string::npos) << out;
  }
  std::cout << "[ levels ] ask mode, reads outside the project: " << unasked << " of "
            << outside_reads().size() << " ran unasked\n";
}

}  // namespace
}  // namespace velk::code::agent
