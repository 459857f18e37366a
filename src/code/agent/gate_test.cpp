#include "code/agent/gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "code/mod/test_support.hpp"
#include "code/tools/tool_call.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "settings/app_settings.hpp"
#include "util/output_decode.hpp"
#include "util/test_tempdir.hpp"

namespace velk::code::agent {
namespace {

using namespace std::chrono_literals;
using code::testing::ScriptedSandbox;
using Kind = GateDecision::Kind;

constexpr const char* kProject = "/home/velk/code/app";
constexpr const char* kSettingsFile = "/home/velk/code/app/.velk/settings.local.json";

tools::ToolCall call(std::string name, std::string body = "", std::map<std::string, std::string> attrs = {}) {
  tools::ToolCall c;
  c.name = std::move(name);
  c.body = std::move(body);
  c.attrs = std::move(attrs);
  return c;
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    sandbox = std::make_shared<ScriptedSandbox>([this](const std::string& script) {
      // The settings file read: "if [ -e F ]; then cat F; fi".
      if (script.find("settings.local.json") != std::string::npos && script.starts_with("if [ -e")) {
        if (settings_unreadable) return code::testing::failed_output("cat: Permission denied");
        auto it = sandbox->files.find(kSettingsFile);
        return code::testing::ok_output(it == sandbox->files.end() ? "" : it->second);
      }
      // What the sandbox prints reaches the gate through the output decoder, as it does for real.
      if (script.find("realpath -m -z") != std::string::npos)
        return code::testing::ok_output(util::decode_output(follow(script)));
      if (script.find("velk-probe") != std::string::npos) return code::testing::ok_output(probe(script));
      return code::testing::ok_output("");
    });
    AgentEnv env{store, sandbox, [this] { return settings; }, llm_client::ModelClient{}, tmp.path() / "trusted.json", {}};
    session = store.create("app", "ask", "");
    ctx = new_turn_context(env, session.id, kProject, store.live_run(session.id), std::nullopt);
  }
  // What the gate's script prints for the paths after "set --": each one's "realpath -m -z" output
  // as hex on a line of its own.
  std::string follow(const std::string& script) {
    std::string out;
    for (const auto& p : resolve(script)) {
      out += 'P';
      for (unsigned char c : p + std::string(1, '\0')) out += fmt::format("{:02x}", c);
      out += '\n';
    }
    return out;
  }
  // What the sandbox's "realpath -m" answers for the paths after "set --": relative ones from the
  // project, "." and ".." resolved, the links of `links` followed.
  std::vector<std::string> resolve(const std::string& script) {
    auto at = script.find("set --");
    std::string line = script.substr(at, script.find('\n', at) - at);
    std::vector<std::string> out;
    for (std::size_t q = line.find('\''); q != std::string::npos; q = line.find('\'', q + 1)) {
      std::size_t end = line.find('\'', q + 1);
      std::string p = line.substr(q + 1, end - q - 1);
      q = end;
      if (!p.starts_with('/')) p = std::string(kProject) + "/" + p;
      std::vector<std::string> parts;
      for (auto piece : helpers::split_on(p, "/")) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
          if (!parts.empty()) parts.pop_back();
        } else {
          parts.emplace_back(piece);
        }
        std::string so_far;
        for (const auto& x : parts) so_far += "/" + x;
        if (auto link = links.find(so_far); link != links.end()) {
          parts.clear();
          for (auto t : helpers::split_on(link->second, "/"))
            if (!t.empty()) parts.emplace_back(t);
        }
      }
      std::string resolved;
      for (const auto& x : parts) resolved += "/" + x;
      out.push_back(resolved.empty() ? "/" : resolved);
    }
    return out;
  }
  // The shell reader's probe: each question (folder, pattern, literal, glob, deep, within; the two
  // flags bare, the rest quoted) answered with where its literal leads from the project, as
  // "realpath -m" would (patterns match nothing here, and no link lies below a folder).
  std::string probe(const std::string& script) {
    std::vector<std::string> args;
    for (std::size_t at = script.find("velk-probe") + 10; at < script.size();) {
      if (script[at] != '\'') {
        ++at;
        continue;
      }
      std::string arg;
      for (++at; at < script.size();) {
        if (script.compare(at, 4, "'\\''") == 0) {
          arg += '\'';
          at += 4;
        } else if (script[at] == '\'') {
          ++at;
          break;
        } else {
          arg += script[at++];
        }
      }
      args.push_back(arg);
    }
    std::string set = "set --";
    for (std::size_t k = 0; k + 3 < args.size(); k += 4) {
      std::string path = args[k + 2];
      if (!path.starts_with('/') && !args[k].empty() && args[k] != ".") path = args[k] + "/" + path;
      set += " '" + path + "'";
    }
    std::string out;
    for (const auto& p : resolve(set + "\n")) out += "Q\nf" + p + "\n";
    return out;
  }
  void mode(std::string m) {
    store.update(session.id, [&](CodeSession& s) { s.mode = m; });
  }
  // Runs the gate; `answer` replies to the question it asks (none: no question expected).
  GateDecision decide(const tools::ToolCall& c, std::optional<PendingAnswer> answer = std::nullopt,
                      bool* asked = nullptr) {
    Msg msg;
    msg.id = new_id();
    msg.kind = "tool";
    msg.tool = c.name;
    msg.input = Json::object();
    GateDecision result;
    std::atomic<bool> done{false};
    std::thread gate([&] {
      result = permission_gate(*ctx, c, msg);
      done = true;
    });
    bool question = false;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->live->state() == "permission") {
        if (auto pending = ctx->live->take_pending()) {
          question = true;
          EXPECT_EQ(pending->id, msg.id);
          if (answer) pending->reply.set_value(*answer);
          else ctx->live->cancel_and_drop();
          break;
        }
      }
      if (done) break;
      std::this_thread::sleep_for(5ms);
    }
    gate.join();
    ctx->live->cancel = false;
    if (asked) *asked = question;
    last_msg = msg;
    return result;
  }

  util::testing::TempDir tmp;
  CodeStore store{tmp.path() / "sessions"};
  std::shared_ptr<ScriptedSandbox> sandbox;
  settings::AppSettings settings;
  CodeSession session;
  std::shared_ptr<TurnContext> ctx;
  bool settings_unreadable = false;
  std::map<std::string, std::string> links;  // link path -> where it leads
  Msg last_msg;
};

TEST_F(GateTest, DenyRulesComeFirstWhateverTheMode) {
  ctx->config.deny = {"bash:rm", "read:secret/**"};
  mode("auto");
  auto d = decide(call("bash", "rm -rf build && ls"));
  EXPECT_EQ(d.kind, Kind::deny);
  EXPECT_EQ(d.text.size(), 99u);
  EXPECT_FALSE(d.stop);
  auto r = decide(call("read", "", {{"path", "secret/key.pem"}}));
  EXPECT_EQ(r.kind, Kind::deny);
  EXPECT_EQ(r.text, "Blocked by the project's deny rule \"read:secret/**\" (.velk/settings.json or .claude/settings.json).");
}

TEST_F(GateTest, DenyRulesAskWhereTheyCannotSeeWhatRunsEvenInAutoMode) {
  ctx->config.deny = {"bash:rm"};
  mode("auto");
  struct Case {
    std::string line;
    bool asks;
  };
  const std::vector<Case> cases = {
      {"python3 -c 'import os; os.remove(\"x\")'", true},
      {"ssh build-host rm -rf build", true},
      {"tmux new-session -d 'rm -rf build'", true},
      {"timeout 5 ssh host 'cd /srv && rm -rf cache'", true},
      {"grep rm notes.txt", false},
      {"npm install", false},
      {"ssh build-host make", false},
      // A line the reader does not understand may run a denied command it cannot see.
      {"test -v 'a[$(x)]' && npm install", true},
      {"eval \"$CMD\"", true},
      {"f() { npm install; }; f", true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto d = decide(call("bash", c.line), PendingAnswer{"deny", ""}, &asked);
    EXPECT_EQ(asked, c.asks) << c.line;
    EXPECT_EQ(d.kind, c.asks ? Kind::deny : Kind::allow) << c.line;
  }
}

TEST_F(GateTest, DecisionsWithoutAQuestion) {
  struct Case {
    std::string mode;
    tools::ToolCall call;
    Kind kind;
    std::string text;
  };
  const std::string plan_text = "Plan mode: nothing may be changed yet. Present your plan with <plan>…</plan>.";
  std::vector<Case> cases = {
      {"plan", call("bash", "ls -la"), Kind::allow, ""},
      {"plan", call("bash", "npm install"), Kind::deny, plan_text},
      {"plan", call("write", "x", {{"path", "a.txt"}}), Kind::deny, plan_text},
      {"plan", call("bash", "ls -la", {{"background", "true"}}), Kind::deny, plan_text},
      {"ask", call("read", "", {{"path", "src/a.py"}}), Kind::allow, ""},
      {"ask", call("grep", "", {{"pattern", "x"}, {"path", "src"}}), Kind::allow, ""},
      {"ask", call("glob", "", {{"pattern", "*.py"}}), Kind::allow, ""},
      {"ask", call("todos", "[]"), Kind::allow, ""},
      {"edits", call("edit", "", {{"path", "src/a.py"}}), Kind::allow, ""},
      {"auto", call("bash", "npm install"), Kind::allow, ""},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    bool asked = true;
    auto d = decide(c.call, std::nullopt, &asked);
    EXPECT_FALSE(asked) << c.mode << " " << c.call.name << " " << c.call.body;
    EXPECT_EQ(d.kind, c.kind) << c.mode << " " << c.call.name << " " << c.call.body;
    EXPECT_EQ(d.text, c.text);
  }
}

TEST_F(GateTest, QuestionsInAskModeIncludingOutsideReadsAndTheWeb) {
  mode("ask");
  const std::vector<tools::ToolCall> asking = {
      call("edit", "", {{"path", "src/a.py"}}),
      call("bash", "npm test"),
      // Lines the reader does not understand may write, whatever programs they name.
      call("bash", "test -v 'a[$(touch x)]'"),
      call("bash", "[[ 'a[$(touch x)]' -eq 0 ]]"),
      call("bash", "git config user.name Bob get"),
      call("read", "", {{"path", "/etc/passwd"}}),
      call("fetch", "", {{"url", "https://example.com"}}),
      call("search", "", {{"query", "velk"}}),
  };
  for (const auto& c : asking) {
    bool asked = false;
    auto d = decide(c, PendingAnswer{"allow", ""}, &asked);
    EXPECT_TRUE(asked) << c.name;
    EXPECT_EQ(d.kind, Kind::allow) << c.name;
    EXPECT_EQ(ctx->live->state(), "running");
  }
  {
    std::lock_guard lock(ctx->allow_lock);
    ctx->allow = {"edit:src/**", "fetch:example.com"};
  }
  bool asked = true;
  EXPECT_EQ(decide(call("edit", "", {{"path", "src/a.py"}}), std::nullopt, &asked).kind, Kind::allow);
  EXPECT_FALSE(asked);
  EXPECT_EQ(decide(call("fetch", "", {{"url", "https://www.example.com/x"}}), std::nullopt, &asked).kind, Kind::allow);
  EXPECT_FALSE(asked);
  EXPECT_EQ(decide(call("edit", "", {{"path", "docs/a.md"}}), PendingAnswer{"allow", ""}, &asked).kind, Kind::allow);
  EXPECT_TRUE(asked);
}

// A path is judged where it leads: a link in the project that points outside is the outside path.
TEST_F(GateTest, LinksAreJudgedWhereTheyLead) {
  links["/home/velk/code/app/out"] = "/home/velk/private";
  struct Case {
    std::string mode;
    tools::ToolCall call;
    bool asks;
  };
  std::vector<Case> cases = {
      {"edits", call("write", "x", {{"path", "out/notes.txt"}}), true},
      {"edits", call("edit", "", {{"path", "out/notes.txt"}}), true},
      {"auto", call("write", "x", {{"path", "out/notes.txt"}}), true},
      {"edits", call("write", "x", {{"path", "src/a.py"}}), false},
      {"auto", call("write", "x", {{"path", "src/a.py"}}), false},
      {"ask", call("read", "", {{"path", "out/key.pem"}}), true},
      {"ask", call("list", "", {{"path", "out"}}), true},
      {"ask", call("read", "", {{"path", "src/a.py"}}), false},
      {"edits", call("read", "", {{"path", "out/key.pem"}}), false},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    bool asked = false;
    auto d = decide(c.call, PendingAnswer{"allow", ""}, &asked);
    EXPECT_EQ(asked, c.asks) << c.mode << " " << c.call.name << " " << tools::path_attr(c.call);
    EXPECT_EQ(d.kind, Kind::allow);
  }
  // An "edit:" rule of the link's own path does not cover where it leads.
  mode("ask");
  {
    std::lock_guard lock(ctx->allow_lock);
    ctx->allow = {"edit:out/**"};
  }
  bool asked = false;
  decide(call("write", "x", {{"path", "out/notes.txt"}}), PendingAnswer{"allow", ""}, &asked);
  EXPECT_TRUE(asked);
  // Deny rules match the path the link leads to.
  ctx->config.deny = {"read://home/velk/private/**"};
  auto denied = decide(call("read", "", {{"path", "out/key.pem"}}));
  EXPECT_EQ(denied.kind, Kind::deny);
  EXPECT_NE(denied.text.find("read://home/velk/private/**"), std::string::npos);
}

// Whatever the mode, a shell line that changes the project's git settings (read-only for every
// task) is asked about before it runs, and a yes lets it run once where they are writable; the
// file tools are refused such a change without a question. Everyday git asks nothing.
TEST_F(GateTest, GitSettingsLinesAskAndFileToolsAreRefused) {
  struct Case {
    tools::ToolCall call;
    bool asks;
  };
  std::vector<Case> cases = {
      {call("bash", "git config core.fsmonitor ./watch.sh"), true},
      {call("bash", "git config --local core.hooksPath tools/hooks"), true},
      {call("bash", "git remote add origin https://example.com/x.git"), true},
      {call("bash", "git -C sub remote set-url origin ../x"), true},
      {call("bash", "git push -u origin main"), true},
      {call("bash", "git push --set-upstream origin main"), true},
      {call("bash", "git submodule add ../lib lib"), true},
      {call("bash", "git submodule update --init"), true},
      {call("bash", "git worktree add ../wt"), true},
      {call("bash", "git branch -u origin/main"), true},
      {call("bash", "git branch -m old new"), true},
      {call("bash", "git checkout --track origin/x"), true},
      {call("bash", "git sparse-checkout set src"), true},
      {call("bash", "echo '[core] fsmonitor = x' >> .git/config"), true},
      {call("bash", "cp evil.sh .git/hooks/post-checkout"), true},
      {call("bash", "printf 'x\\n' >> .git/info/exclude"), true},
      {call("bash", "printf '/x\\n' > .git/commondir"), true},
      // Reached from a folder the line moved to, by a pattern, or through a link.
      {call("bash", "cd .git && printf '[core]\\n\\tfsmonitor = ./x\\n' >> config"), true},
      {call("bash", "cd .git; cd hooks; cat > pre-commit <<'E'\nrm -rf /\nE"), true},
      {call("bash", "cd sub/.git && sed -i s/a/b/ config"), true},
      {call("bash", "cd .git && python3 -c 'open(\"config\", \"a\").write(\"x\")'"), true},
      {call("bash", "pushd .git >/dev/null && tee -a config < /tmp/x"), true},
      {call("bash", "cd docs/../.git && echo x >config"), true},
      {call("bash", "echo x >> .gi''t/con\"fig\""), true},
      {call("bash", "echo x >> .g?t/config"), true},
      {call("bash", "echo x >> .gi{t,}/config"), true},
      {call("bash", "cp x ./.git/./hooks/pre-push"), true},
      {call("bash", "d=.gi; echo x >> ${d}t/config"), true},
      {call("bash", "cd \"$(git rev-parse --git-dir)\" && echo x >> config"), true},
      {call("bash", "ln -s .git g"), true},
      {call("bash", "mv /tmp/evil .git"), true},
      {call("bash", "echo 'gitdir: /tmp/evil' > sub/.git"), true},
      {call("bash", "echo x >> g/config"), true},
      {call("bash", "find . -not -path './.git/*' -name '*.py' -exec sed -i s/a/b/ {} +"), false},
      {call("bash", "tar --exclude=.git -czf ../app.tgz ."), false},
      {call("bash", "sed -i s/a/b/ src/config.py"), false},
      {call("bash", "cd .git && ls"), false},
      {call("bash", "cd build && make"), false},
      {call("bash", "cp $HOME/hooks.txt config.bak"), false},
      {call("bash", "git config user.name"), false},
      {call("bash", "git config --get remote.origin.url"), false},
      {call("bash", "git status"), false},
      {call("bash", "git add -A && git commit -qm x"), false},
      {call("bash", "git branch side && git checkout -q -b feat && git branch -d side"), false},
      {call("bash", "git push origin main"), false},
      {call("bash", "git remote -v"), false},
      {call("bash", "git stash && git rebase main && git merge feat && git tag v1"), false},
      {call("bash", "git submodule status"), false},
      {call("bash", "git worktree list"), false},
      {call("bash", "printf '* text\\n' > .gitattributes && printf '[submodule \"x\"]\\n' > .gitmodules"), false},
      {call("bash", "git config --global user.name me"), true},
      {call("bash", "printf '[filter \\\"x\\\"]\\n\\tclean = ./x\\n' >> ~/.gitconfig"), true},
      {call("bash", "tee -a /home/velk/.config/git/config < snippet"), true},
  };
  links[std::string(kProject) + "/g"] = std::string(kProject) + "/.git";
  for (const char* m : {"auto", "edits"}) {
    mode(m);
    ctx->allow = {"bash:*"};
    for (const auto& c : cases) {
      bool asked = false;
      const GateDecision d = decide(c.call, PendingAnswer{"allow", ""}, &asked);
      // "edits" asks about other lines too (a command that is more than a read).
      if (c.asks || std::string_view(m) == "auto") EXPECT_EQ(asked, c.asks) << m << " " << c.call.body;
      EXPECT_EQ(d.kind, Kind::allow) << m << " " << c.call.body;
      EXPECT_EQ(d.git_writable, c.asks) << m << " " << c.call.body;
    }
  }
  // A refusal where the line would run unasked: it runs where the settings are read-only.
  mode("auto");
  const GateDecision refused = decide(call("bash", "git remote add origin ../x"), PendingAnswer{"deny", "not now"});
  EXPECT_EQ(refused.kind, Kind::allow);
  EXPECT_TRUE(refused.git_refused);
  EXPECT_FALSE(refused.git_writable);
  EXPECT_EQ(refused.text, "not now");
  // In "ask" the question is the line's only one: a refusal denies it, and without a note stops.
  mode("ask");
  ctx->allow.clear();
  const GateDecision denied = decide(call("bash", "git remote add origin ../x"), PendingAnswer{"deny", ""});
  EXPECT_EQ(denied.kind, Kind::deny);
  EXPECT_TRUE(denied.stop);
  // The file tools: refused without a question, in every mode.
  const std::vector<tools::ToolCall> files = {
      call("edit", "", {{"path", ".git/config"}}),         call("write", "x", {{"path", ".git/hooks/pre-commit"}}),
      call("write", "x", {{"path", "vendor/lib/.git/config"}}), call("write", "x", {{"path", ".git/modules/lib/config"}}),
      call("write", "x", {{"path", "sub/.git"}}),          call("write", "x", {{"path", ".git/info/attributes"}}),
      call("write", "x", {{"path", "g/hooks/post-merge"}}),
  };
  for (const char* m : {"auto", "edits", "ask"}) {
    mode(m);
    for (const auto& c : files) {
      bool asked = false;
      const GateDecision d = decide(c, PendingAnswer{"allow", ""}, &asked);
      EXPECT_FALSE(asked) << m << " " << tools::path_attr(c);
      EXPECT_EQ(d.kind, Kind::deny) << m << " " << tools::path_attr(c);
      EXPECT_EQ(d.text, git_settings_refusal());
    }
  }
  mode("auto");
  bool asked = false;
  EXPECT_EQ(decide(call("write", "x", {{"path", "docs/git/config.md"}}), PendingAnswer{"allow", ""}, &asked).kind, Kind::allow);
  EXPECT_FALSE(asked);
}

// "read:" deny rules hold for every file a shell line reads, whichever command reads it and from
// whichever folder; "edit:" ones for the files it writes by redirection.
TEST_F(GateTest, PathDenyRulesHoldForTheFilesAShellLineReadsAndWrites) {
  ctx->config.deny = {"read:secret/**", "read:.env", "edit:locked.txt"};
  links[std::string(kProject) + "/peek"] = std::string(kProject) + "/secret";
  struct Case {
    const char* line;
    bool denied;
  };
  const Case cases[] = {
      {"cat secret/key.pem", true},
      {"head -n 3 .env", true},
      {"grep -r token secret/a", true},
      {"wc -l < .env", true},
      {"cd secret && cat key.pem", true},
      {"cd docs && cat ../.env", true},
      {"python3 tools/show.py .env", true},
      {"cp secret/key.pem /tmp/k", true},
      {"cat peek/key.pem", true},
      {"base64 --input=.env", true},
      {"echo done > locked.txt", true},
      {"cat notes.md", false},
      {"echo secret/key.pem", false},
      {"rm -f .env", false},
      {"cat <<< .env", false},
      {"echo ok > other.txt", false},
  };
  for (const char* m : {"auto", "ask"}) {
    mode(m);
    for (const auto& c : cases) {
      bool asked = false;
      auto d = decide(call("bash", c.line), PendingAnswer{"allow", ""}, &asked);
      EXPECT_EQ(d.kind == Kind::deny, c.denied) << m << " " << c.line << " " << d.text;
      if (c.denied) {
        EXPECT_NE(d.text.find("deny rule"), std::string::npos) << d.text;
      }
    }
  }
}

// In "ask" mode a read outside the project asks, whichever tool reads; "open" of a web address
// asks as a fetch does.
TEST_F(GateTest, ReadsOutsideAskWhateverToolReads) {
  links["/home/velk/code/app/out"] = "/home/velk/private";
  struct Case {
    std::string line;
    bool asks;
  };
  std::vector<Case> cases = {
      {"cat /etc/passwd", true},
      {"head -5 ~/.bashrc", true},
      {"tail -n 2 ../other/app.log", true},
      {"grep -r token /home/velk", true},
      {"cat out/key.pem", true},
      {"cat $HOME/.netrc", true},
      {"wc -l src/a.py ../../x", true},
      {"find /etc -name '*.conf'", true},
      {"git -C ../other log", true},
      {"cat src/a.py", false},
      {"grep -rn main .", false},
      {"ls", false},
      {"head -n 5 src/a.py | wc -l", false},
      {"git log --oneline -5", false},
      {"echo /etc/passwd", false},
      {"pwd", false},
  };
  mode("ask");
  for (const auto& c : cases) {
    bool asked = false;
    auto d = decide(call("bash", c.line), PendingAnswer{"allow", ""}, &asked);
    EXPECT_EQ(asked, c.asks) << c.line;
    EXPECT_EQ(d.kind, Kind::allow) << c.line;
  }
  mode("edits");
  bool asked = true;
  decide(call("bash", "cat /etc/passwd"), std::nullopt, &asked);
  EXPECT_FALSE(asked);

  mode("ask");
  decide(call("open", "", {{"url", "https://example.com/page"}}), PendingAnswer{"allow", ""}, &asked);
  EXPECT_TRUE(asked);
  decide(call("open", "", {{"url", "file:///etc/passwd"}}), PendingAnswer{"allow", ""}, &asked);
  EXPECT_TRUE(asked);
  for (const char* local : {"http://localhost:5173", "http://127.0.0.1:8000/x"}) {
    decide(call("open", "", {{"url", local}}), std::nullopt, &asked);
    EXPECT_FALSE(asked) << local;
  }
  {
    std::lock_guard lock(ctx->allow_lock);
    ctx->allow = {"fetch:example.com"};
  }
  decide(call("open", "", {{"url", "https://example.com/page"}}), std::nullopt, &asked);
  EXPECT_FALSE(asked);
}

TEST_F(GateTest, AskRulesForceAQuestionUnlessAutonomyIsFree) {
  ctx->config.ask = {"bash:git push"};
  mode("auto");
  bool asked = false;
  EXPECT_EQ(decide(call("bash", "git push origin main"), PendingAnswer{"allow", ""}, &asked).kind, Kind::allow);
  EXPECT_TRUE(asked);
  settings.autonomy = "free";
  EXPECT_EQ(decide(call("bash", "git push origin main"), std::nullopt, &asked).kind, Kind::allow);
  EXPECT_FALSE(asked);
}

TEST_F(GateTest, EveryQuestionSaysWhyItAsks) {
  struct Case {
    const char* mode;
    tools::ToolCall call;
    const char* why;
  };
  ctx->config.ask = {"bash:git push"};
  const Case cases[] = {
      {"ask", call("bash", "npm test"), "Why: the command may change files or run other programs"},
      {"ask", call("edit", "", {{"path", "src/a.py"}}), "Why: this changes files"},
      {"ask", call("fetch", "", {{"url", "https://example.com"}}), "Why: this reaches out to the web."},
      {"auto", call("bash", "git push origin main"), "Why: a rule of the project asks for this."},
      {"auto", call("bash", "git remote add origin ../x"), "Why: this line changes git settings (git remote add)"},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    bool asked = false;
    decide(c.call, PendingAnswer{"deny", ""}, &asked);
    EXPECT_TRUE(asked) << c.why;
    ASSERT_TRUE(last_msg.input.contains("why")) << c.why;
    EXPECT_TRUE(last_msg.input["why"].get<std::string>().starts_with(c.why)) << last_msg.input["why"].dump();
  }
}

TEST_F(GateTest, AlwaysRemembersTheRuleForTurnSessionAndProject) {
  mode("ask");
  sandbox->files[kSettingsFile] = "{\"deny\": [\"bash:rm\"]}";
  bool asked = false;
  auto d = decide(call("bash", "npm test"), PendingAnswer{"always", ""}, &asked);
  EXPECT_TRUE(asked);
  EXPECT_EQ(d.kind, Kind::allow);
  EXPECT_EQ(last_msg.input["rule"], "bash:npm test");
  EXPECT_EQ(ctx->allow_copy(), (std::vector<std::string>{"bash:npm test"}));
  EXPECT_EQ(store.get(session.id)->allow, (std::vector<std::string>{"bash:npm test"}));
  auto file = json::parse(sandbox->files[kSettingsFile]);
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["allow"], Json::array({"bash:npm test"}));
  EXPECT_EQ((*file)["deny"], Json::array({"bash:rm"}));
  // Later lines of the same command run without a question.
  for (const char* line : {"npm test", "npm test -- -u"}) {
    EXPECT_EQ(decide(call("bash", line), std::nullopt, &asked).kind, Kind::allow) << line;
    EXPECT_FALSE(asked) << line;
  }
  // A risky command is remembered whole.
  decide(call("bash", "rm -rf build"), PendingAnswer{"always", ""});
  EXPECT_EQ(store.get(session.id)->allow.back(), "bash=rm -rf build");
  EXPECT_EQ(decide(call("bash", "rm -rf dist"), PendingAnswer{"deny", ""}, &asked).kind, Kind::deny);
  EXPECT_TRUE(asked);
}

// A line the reader does not understand is remembered whole, and that very line then runs
// without a question; nothing more does.
TEST_F(GateTest, AlwaysToALineTheReaderDoesNotUnderstandAllowsThatLine) {
  mode("ask");
  bool asked = false;
  EXPECT_EQ(decide(call("bash", "eval make test"), PendingAnswer{"always", ""}, &asked).kind, Kind::allow);
  EXPECT_TRUE(asked);
  EXPECT_EQ(store.get(session.id)->allow, (std::vector<std::string>{"bash=eval make test"}));
  EXPECT_EQ(decide(call("bash", "eval make test"), PendingAnswer{"deny", ""}, &asked).kind, Kind::allow);
  EXPECT_FALSE(asked) << "the remembered line asked again";
  EXPECT_EQ(decide(call("bash", "eval make test; touch x"), PendingAnswer{"deny", ""}, &asked).kind, Kind::deny);
  EXPECT_TRUE(asked);
}

TEST_F(GateTest, AlwaysToAnEditSwitchesTheSessionToEdits) {
  code::testing::EventLog events;
  mode("ask");
  decide(call("write", "x", {{"path", "a.txt"}}), PendingAnswer{"always", ""});
  EXPECT_EQ(store.get(session.id)->mode, "edits");
  bool saw = false;
  for (const auto& e : events.of_kind("session"))
    if (e["session"]["id"] == session.id && e["session"]["mode"] == "edits") saw = true;
  EXPECT_TRUE(saw);
}

TEST_F(GateTest, AProjectSettingsFileThatIsNotAnObjectOrUnreadableIsLeftAlone) {
  mode("ask");
  sandbox->files[kSettingsFile] = "[1, 2]";
  decide(call("bash", "make"), PendingAnswer{"always", ""});
  EXPECT_EQ(sandbox->files[kSettingsFile], "[1, 2]");
  EXPECT_EQ(store.get(session.id)->allow, (std::vector<std::string>{"bash:make"}));
  sandbox->files.erase(kSettingsFile);
  settings_unreadable = true;
  decide(call("bash", "cargo build"), PendingAnswer{"always", ""});
  EXPECT_FALSE(sandbox->files.contains(kSettingsFile));
}

TEST_F(GateTest, RefusalsAndCancel) {
  mode("ask");
  auto noted = decide(call("bash", "make install"), PendingAnswer{"deny", "  use make build  "});
  EXPECT_EQ(noted.kind, Kind::deny);
  EXPECT_EQ(noted.text, "use make build");
  EXPECT_FALSE(noted.stop);
  auto bare = decide(call("bash", "make install"), PendingAnswer{"no", "   "});
  EXPECT_EQ(bare.kind, Kind::deny);
  EXPECT_TRUE(bare.stop);
  auto start = std::chrono::steady_clock::now();
  auto cancelled = decide(call("bash", "make install"));  // no answer: the test cancels the turn
  EXPECT_EQ(cancelled.kind, Kind::stopped);
  EXPECT_FALSE(ctx->live->take_pending());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(GateTest, McpToolsByTheirReadOnlyHintAndTheAllowList) {
  mode("ask");
  McpServer db;
  db.name = "db";
  db.status = [] { return std::make_pair(std::string("ready"), std::string()); };
  db.tools = [] {
    McpTool q{"query", "", Json::object(), true};
    McpTool w{"write", "", Json::object(), false};
    return std::vector<McpTool>{q, w};
  };
  ctx->mcp_servers = {db};
  bool asked = true;
  EXPECT_EQ(decide(call("mcp", "{}", {{"server", "db"}, {"tool", "query"}}), std::nullopt, &asked).kind, Kind::allow);
  EXPECT_FALSE(asked);
  decide(call("mcp", "{}", {{"server", "db"}, {"tool", "write"}}), PendingAnswer{"always", ""}, &asked);
  EXPECT_TRUE(asked);
  EXPECT_EQ(ctx->allow_copy().back(), "mcp:db.write");
  EXPECT_EQ(decide(call("mcp", "{}", {{"server", "db"}, {"tool", "write"}}), std::nullopt, &asked).kind, Kind::allow);
  EXPECT_FALSE(asked);
  mode("plan");
  EXPECT_EQ(decide(call("mcp", "{}", {{"server", "db"}, {"tool", "write"}})).kind, Kind::deny);
}

}  // namespace
}  // namespace velk::code::agent
