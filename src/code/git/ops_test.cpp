// The git methods' checks and scripts, against a sandbox that records what it is asked to run.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "code/git/git.hpp"
#include "code/mod/sandbox.hpp"
#include "i18n/i18n.hpp"
#include "settings/app_settings.hpp"

namespace velk::code::git {
namespace {

// Stands in for the sandbox: it runs nothing, notes each script it is handed and plays back queued
// answers. The vectors scripts, envs, writable and as_task run in parallel, so index i describes
// the same script in all four, and the tests depend on that.
class Recorder final : public Sandbox {
 public:
  std::vector<std::string> scripts;
  std::vector<ScriptEnv> envs;
  std::vector<bool> writable;      // per script: run where the git settings are writable
  std::vector<bool> as_task;       // per script: run in a container of its own, with a task's reach
  // A stored value doubles as the index of the next script: settings kept after three scripts give
  // 3, and scripts[3] is the one that ran directly afterwards.
  std::vector<std::size_t> kept_at;  // the number of scripts run when the settings were kept
  std::vector<std::string> kept;   // the projects whose git settings were kept read-only after
  // Consumed from the front, one per script whichever run method is used, so a test must queue
  // answers in the exact order a method runs its scripts.
  std::deque<ShellOutput> answers;
  ShellOutput run(std::string_view script, std::uint32_t, const ScriptEnv& env) override {
    scripts.emplace_back(script);
    envs.push_back(env);
    writable.push_back(false);
    as_task.push_back(false);
    // With the queue empty a script gets a default ShellOutput, which the methods take as success
    // with no output. Tests that look only at script text therefore need no answers.
    if (answers.empty()) return {};
    ShellOutput a = answers.front();
    answers.pop_front();
    return a;
  }
  ShellOutput run_git_writable(std::string_view script, std::uint32_t secs, const ScriptEnv& env) override {
    // run() records the script and pushes false to both flag vectors; the flag is then corrected
    // in place. Pushing a second entry here would shift every later index.
    ShellOutput out = run(script, secs, env);
    writable.back() = true;
    return out;
  }
  ShellOutput run_as_task(std::string_view script, std::uint32_t secs, const ScriptEnv& env) override {
    ShellOutput out = run(script, secs, env);
    as_task.back() = true;
    return out;
  }
  std::expected<void, std::string> keep_git_settings(std::string_view project, bool) override {
    kept.emplace_back(project);
    kept_at.push_back(scripts.size());
    return {};
  }
  std::expected<void, std::string> write_file(std::string_view, std::string_view) override { return {}; }
  std::expected<std::string, FileReadError> read_file(std::string_view, std::uint64_t) override { return ""; }
};

// gtest builds a new fixture for each test, so the recorder, settings and events start empty, and
// the exact counts below rely on that.
class GitOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error texts are compared word for word in English, so the language has to be set before any
    // call.
    i18n::set_current_language(i18n::Lang::en);
    ctx_.sandbox = sandbox_;
    // Reads settings_ whenever it is called, so a test may change a setting after SetUp and the
    // next git call sees it.
    ctx_.settings = [this] { return settings_; };
    ctx_.files_changed = [this](const std::string& folder) { events_.push_back(folder); };
  }
  // Takes params by value so the folder can be added to each test's own object. The spaces around
  // the name are deliberate: scripts must use the trimmed name, while the change event carries it
  // as sent.
  Result call(std::string_view method, Json params) {
    params["folder"] = " demo ";
    return run_op(ctx_, method, params);
  }
  // The reference points into a vector that grows with each script, so use it before the next
  // call. With no script recorded yet, back() is undefined.
  const std::string& last() { return sandbox_->scripts.back(); }
  std::shared_ptr<Recorder> sandbox_ = std::make_shared<Recorder>();
  settings::AppSettings settings_;
  GitContext ctx_;
  std::vector<std::string> events_;
};

TEST_F(GitOps, RefusalsBeforeAnyScript) {
  struct Case {
    std::string method;
    Json params;
    std::string error;
  };
  // For git_discard, paths that climb out are dropped, and "b/../../c" counts as one because it
  // resolves to "../c"; with none left the error is "no paths". An absolute path refuses the whole
  // call, even beside a good "ok.txt". The message terminator is refused even with spaces around
  // it.
  std::vector<Case> cases = {
      {"git_blame", Json::object(), "unknown method 'git_blame'"},
      {"git_show", {{"rev", "HEAD@{1}"}}, "bad revision"},
      {"git_show", {{"rev", "--output=/tmp/x"}}, "bad revision"},
      {"git_checkout", {{"branch", "a b"}}, "bad branch name"},
      {"git_checkout", {{"branch", "../x"}}, "bad branch name"},
      {"git_checkout", {{"branch", "x..y"}}, "bad branch name"},
      {"git_checkout", {{"branch", "-x"}}, "bad branch name"},
      {"git_merge", {{"branch", "  "}}, "bad branch name"},
      {"git_delete_branch", {{"branch", "-D"}}, "bad branch name"},
      {"git_stash", {{"op", "apply"}}, "unknown op"},
      {"git_discard", {{"paths", {"../a", "b/../../c"}}}, "no paths"},
      {"git_discard", {{"paths", {"ok.txt", "/etc/passwd"}}}, "Only paths inside the folder."},
      {"git_diff", {{"path", "/etc/passwd"}}, "Only paths inside the folder."},
      {"git_file_at", {{"path", "../../x"}}, "Only paths inside the folder."},
      {"git_commit", {{"message", "   "}}, "A commit needs a message."},
      {"git_commit", {{"message", "a\n VELK_MSG \nb"}}, "The commit message may not contain the line VELK_MSG."},
      {"git_set_remote", {{"url", "http://h/x"}}, "Only https:// or git@ addresses."},
      {"git_set_remote", {{"url", "https://h/x"}, {"name", "my remote"}}, "Only https:// or git@ addresses."},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.params);
    ASSERT_FALSE(r) << c.method << " " << c.params.dump();
    EXPECT_EQ(r.error(), c.error) << c.method << " " << c.params.dump();
  }
  // Refusing is not enough: each case in the table must be turned down before anything reaches the
  // sandbox.
  EXPECT_TRUE(sandbox_->scripts.empty());
  // Goes to run_op directly because call() would overwrite the folder under test.
  EXPECT_EQ(run_op(ctx_, "git_status", Json{{"folder", ".hidden"}}).error(),
            "Invalid folder name (letters, digits, - _ . and spaces).");
}

TEST_F(GitOps, ScriptsAsTheMethodsSay) {
  ASSERT_TRUE(call("git_checkout", {{"branch", "origin/feature"}}));
  // An existing local branch is tried first and ends the script early. Only a newly made branch
  // reaches the echo, so VELK_TRACK in the output tells the method that tracking must still be
  // set. Here the default answer lacks it, so the checkout stays the last script.
  EXPECT_TRUE(last().ends_with("git checkout -q 'feature' 2>/dev/null && exit 0\ngit checkout -q --no-track -b 'feature' "
                               "'origin/feature' || exit $?\necho VELK_TRACK"))
      << last();
  // The branch made from the remote's follows it: VELK's own settings call sets that.
  sandbox_->answers = {ShellOutput{}, ShellOutput{"VELK_TRACK\n", "", 0, 0}};
  // The first queued answer goes to a script that runs ahead of the checkout, and the second gives
  // the checkout its marker, which brings on the settings call checked next.
  ASSERT_TRUE(call("git_checkout", {{"branch", "origin/feature"}}));
  EXPECT_TRUE(last().ends_with("velk_git_config 'branch.feature.remote' origin && velk_git_config "
                               "'branch.feature.merge' 'refs/heads/feature'"))
      << last();
  EXPECT_TRUE(sandbox_->writable.back());
  // With create set, "origin/feature" is taken whole as the new local name; the remote's prefix is
  // not cut off.
  ASSERT_TRUE(call("git_checkout", {{"branch", "origin/feature"}, {"create", true}}));
  EXPECT_TRUE(last().ends_with("git checkout -q -b 'origin/feature'"));
  ASSERT_TRUE(call("git_delete_branch", {{"branch", "feature/x"}, {"force", true}}));
  // A deletion ends with two scripts, the ref's removal and then the clearing of its settings
  // section, so the removal is second from the end.
  const std::string& deleted = sandbox_->scripts[sandbox_->scripts.size() - 2];
  EXPECT_TRUE(deleted.ends_with("git update-ref -d 'refs/heads/feature/x'")) << deleted;
  EXPECT_EQ(deleted.find("git merge-base --is-ancestor"), std::string::npos) << "-D deletes unmerged work too";
  EXPECT_TRUE(last().ends_with("velk_git_config --remove-section 'branch.feature/x' 2>/dev/null; true")) << last();
  // Without force, the branch must be an ancestor of another commit before its ref goes, which
  // protects unmerged work.
  ASSERT_TRUE(call("git_delete_branch", {{"branch", "old"}}));
  EXPECT_NE(sandbox_->scripts[sandbox_->scripts.size() - 2].find("git merge-base --is-ancestor 'refs/heads/old' \"$u\""),
            std::string::npos);
  // A merge accepts "x..y", which a checkout refuses as a branch name.
  ASSERT_TRUE(call("git_merge", {{"branch", "x..y"}}));
  EXPECT_TRUE(last().ends_with("git merge --no-edit 'x..y' 2>&1"));
  ASSERT_TRUE(call("git_stage", Json::object()));
  EXPECT_TRUE(last().ends_with("git add -A -- ."));
  // The outside path is dropped and the other still staged. A single quote in a name closes the
  // quoting, adds an escaped quote and reopens it: a'b.txt becomes 'a'\''b.txt'.
  ASSERT_TRUE(call("git_stage", {{"paths", {"a'b.txt", "../x"}}}));
  EXPECT_TRUE(last().ends_with("git add -A -- 'a'\\''b.txt'"));
  // An empty message is passed on as given; only a missing one falls back to 'VELK', as the next
  // call shows.
  ASSERT_TRUE(call("git_stash", {{"message", ""}}));
  EXPECT_TRUE(last().ends_with("git stash push -u -m '' 2>&1"));
  ASSERT_TRUE(call("git_stash", Json::object()));
  EXPECT_TRUE(last().ends_with("git stash push -u -m 'VELK' 2>&1"));
  EXPECT_TRUE(last().starts_with("cd '/home/velk/code/demo' || exit 1\nexport GIT_PAGER=cat GIT_TERMINAL_PROMPT=0\n"
                                  "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1\n"));
  // Each change told the window about the folder, as it was sent.
  EXPECT_EQ(events_.size(), 8u);
  // Whatever git does for a change runs with a task's reach, once the settings are kept read-only;
  // where they are writable only VELK's own settings lines run. Afterwards they were kept again.
  const auto& scripts = sandbox_->scripts;
  // Counted so that the checks in the loop cannot pass merely because no script matched.
  int tasks = 0, settings = 0;
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    const std::string& sc = scripts[i];
    const bool changes = sc.find("git checkout -q") != std::string::npos || sc.find("git update-ref") != std::string::npos ||
                         sc.find("git merge --no-edit") != std::string::npos || sc.find("git add -A") != std::string::npos ||
                         sc.find("git stash") != std::string::npos || sc.find("git reset") != std::string::npos;
    // A script may have writable settings or a task's reach, but not both.
    EXPECT_FALSE(sandbox_->writable[i] && sandbox_->as_task[i]) << sc;
    if (changes) {
      ++tasks;
      EXPECT_TRUE(sandbox_->as_task[i]) << "runs where a task's reach is not the limit:\n" << sc;
      // Index i in kept_at means the settings were kept right before this script, with no other
      // script in between.
      EXPECT_NE(std::find(sandbox_->kept_at.begin(), sandbox_->kept_at.end(), i), sandbox_->kept_at.end())
          << "ran before the settings were kept:\n" << sc;
    }
    if (sandbox_->writable[i]) {
      ++settings;
      // After the prologue and the in-place writer: git config and what only reads, nothing else.
      const std::string end_of_writer = "return \"$velk_r\"\n}\n";
      ASSERT_NE(sc.find(end_of_writer), std::string::npos) << sc;
      // The prologue and the writer function contain git calls of their own, so only the text
      // after the writer's closing lines is judged.
      const std::string own = sc.substr(sc.find(end_of_writer) + end_of_writer.size());
      // The search text ends in a space, so velk_git_config does not match, being followed by an
      // underscore at that point. Each hit moves on four characters, the length of "git ".
      for (std::size_t at = own.find("git "); at != std::string::npos; at = own.find("git ", at + 4)) {
        const std::string_view rest = std::string_view(own).substr(at + 4);
        EXPECT_TRUE(rest.starts_with("config") || rest.starts_with("rev-parse") || rest.starts_with("remote get-url"))
            << "VELK's settings call runs more than git config:\n" << own;
      }
    }
  }
  // One for each call above: three checkouts, two deletions, one merge, two stagings and two
  // stashes.
  EXPECT_EQ(tasks, 10);
  EXPECT_EQ(settings, 4);  // the tracking branch, two removed sections, the merge's identity
  // The sandbox gets the full path with the name trimmed, unlike the event, which keeps the
  // spaces.
  EXPECT_EQ(sandbox_->kept.front(), "/home/velk/code/demo");
  EXPECT_EQ(events_.front(), " demo ");

  // Whole numbers from 0 up are used and capped at 500; a string, a negative or a fraction falls
  // back to 60. The space after each expected number keeps "-n 7 " from matching "-n 70 ".
  for (auto [limit, expected] : std::vector<std::pair<Json, std::string>>{
           {0, "-n 0 "}, {10000, "-n 500 "}, {"20", "-n 60 "}, {-5, "-n 60 "}, {2.5, "-n 60 "}, {7, "-n 7 "}}) {
    ASSERT_TRUE(call("git_log", {{"limit", limit}}));
    EXPECT_NE(last().find("git log " + expected), std::string::npos) << limit.dump();
  }
}

TEST_F(GitOps, LookingNeverRunsTheRepositorysPrograms) {
  for (std::string method : {"git_status", "git_log", "git_branches", "git_diff", "git_remote", "git_check"}) {
    sandbox_->answers.push_back(ShellOutput{"", "", 0, 0});
    (void)call(method, Json::object());
    // A repository's own settings can name an fsmonitor program or a hooks folder, so both are
    // overridden before git looks at anything.
    EXPECT_NE(last().find("velk_gc core.fsmonitor false; velk_gc core.hooksPath /dev/null"), std::string::npos) << method;
    EXPECT_FALSE(sandbox_->writable.back()) << method << ": a look runs where the tasks' commands run";
  }
  // Looking must not trigger the step that makes the settings read-only; that belongs to changes.
  EXPECT_TRUE(sandbox_->kept.empty());
  ASSERT_TRUE(call("git_diff", {{"path", "a.txt"}}));
  // The two --no flags stop external diff and text conversion programs, and the bare -- makes git
  // read what follows as a path.
  EXPECT_NE(last().find("git diff --no-color --no-ext-diff --no-textconv -- 'a.txt'"), std::string::npos);
}

TEST_F(GitOps, CommitMessageTravelsUnquotedInAHereDocument) {
  settings_.commit_coauthor = true;
  settings_.user_name = "Ada";
  // First the look for the repository's hooks (none here), then the commit.
  sandbox_->answers.push_back(ShellOutput{"/home/velk/code/demo/.git/hooks\n", "", 0, 0});
  sandbox_->answers.push_back(ShellOutput{});
  // Answers the third script, the commit, whose closing git log prints the short hash and subject.
  // The second answer went to the identity call.
  sandbox_->answers.push_back(ShellOutput{"abc1234 Fix $HOME `x`\n", "", 0, 0});
  auto r = call("git_commit", {{"message", "  Fix $HOME `x`  "}, {"all", true}, {"amend", true}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["commit"], "abc1234 Fix $HOME `x`");
  const std::string& identity = sandbox_->scripts[sandbox_->scripts.size() - 2];
  // The name from the app's settings is written only where git config finds none, so an identity
  // already set in the repository stays.
  EXPECT_NE(identity.find("git config user.name >/dev/null 2>&1 || velk_git_config user.name 'Ada'"), std::string::npos);
  EXPECT_TRUE(sandbox_->writable[sandbox_->scripts.size() - 2]);
  EXPECT_TRUE(sandbox_->as_task.back());
  EXPECT_EQ(last().find("velk_git_config"), std::string::npos) << "the commit itself writes no settings";
  // Quoting the terminator keeps the shell from expanding $HOME or running the backticks. The exit
  // on failure must stay on the commit's line: without it the git log after it would succeed and
  // hide a failed commit.
  EXPECT_NE(last().find("git add -A\ngit commit -q --amend -F - <<'VELK_MSG' || exit $?\nFix $HOME `x`\n\nCo-Authored-By: VELK "
                        "<noreply@velk.app>\nVELK_MSG\ngit log -1 --format='%h %s'"),
            std::string::npos)
      << last();
  sandbox_->answers.push_back(ShellOutput{"/home/velk/code/demo/.git/hooks\n", "", 0, 0});
  sandbox_->answers.push_back(ShellOutput{});
  sandbox_->answers.push_back(ShellOutput{"", "nothing to commit, working tree clean", 0, 1});
  auto empty = call("git_commit", {{"message", "x"}});
  ASSERT_FALSE(empty);
  // The error's first line is a code for the window, and git's own text follows it.
  EXPECT_EQ(empty.error(), "git_nothing_to_commit\nnothing to commit, working tree clean");
}

TEST_F(GitOps, PushAddsTheHintAndTellsTheWindowEvenOnFailure) {
  // Set for both pushes, so the first can show that the key is withheld from another host and the
  // second that GitHub gets it.
  settings_.api_keys.github = "ghp_secret";
  sandbox_->answers.push_back(ShellOutput{"https://gitlab.example/a.git\n", "", 0, 0});
  sandbox_->answers.push_back(ShellOutput{"/home/velk/code/demo/.git/hooks\n", "", 0, 0});
  // Third in line, after the remote's address and the look for hooks. As the push fails, no
  // settings call follows and it stays the last script.
  sandbox_->answers.push_back(ShellOutput{"", "fatal: could not read Username for 'https://gitlab.example'", 0, 128});
  auto r = call("git_push", Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("git_no_auth\nfatal: could not read Username")) << r.error();
  EXPECT_TRUE(r.error().ends_with("sign in with `gh auth login` in the terminal.")) << r.error();
  EXPECT_EQ(last().find("ghp_secret"), std::string::npos) << "the key never goes to another host";
  EXPECT_TRUE(sandbox_->envs.back().empty());
  // Even a failed push reports the folder once.
  EXPECT_EQ(events_.size(), 1u);

  // Two answers cover this push: the address, then the push itself. The upstream call that follows
  // gets the default answer.
  sandbox_->answers.push_back(ShellOutput{"https://github.com/me/a.git\n", "", 0, 0});
  sandbox_->answers.push_back(ShellOutput{"To github\n \x1b[32mok\x1b[0m\r\n", "", 0, 0});
  auto ok = call("git_push", {{"force", true}});
  ASSERT_TRUE(ok) << ok.error();
  // Colour codes, the carriage return and the trailing newline are removed, while the leading
  // space of the second line stays.
  EXPECT_EQ((*ok)["output"], "To github\n ok");
  const std::size_t push = sandbox_->scripts.size() - 2;
  const std::string& pushed = sandbox_->scripts[push];
  EXPECT_EQ(pushed.find("ghp_secret"), std::string::npos) << "the key is never in the script's text";
  // The key travels in the environment, so it shows up neither in the script's text nor in its
  // arguments.
  EXPECT_EQ(sandbox_->envs[push], (ScriptEnv{{"VELK_GIT_TOKEN", "ghp_secret"}}));
  // With the lease, git refuses to overwrite the remote branch if it has moved since it was last
  // fetched.
  EXPECT_TRUE(pushed.ends_with("git push --force-with-lease origin \"$b\" 2>&1")) << pushed;
  EXPECT_TRUE(sandbox_->as_task[push]);
  // The upstream, as "git push -u" sets it: VELK's own settings call, without the key.
  EXPECT_NE(last().find("|| velk_git_config \"branch.$b.remote\" origin; }"), std::string::npos) << last();
  EXPECT_TRUE(sandbox_->writable.back());
  EXPECT_TRUE(sandbox_->envs.back().empty());
}

TEST_F(GitOps, ReadinessFromTheScriptOutput) {
  sandbox_->answers.push_back(ShellOutput{
      "REPO 1\nBRANCH -\nREMOTE git@github.com:me/a.git\nUPSTREAM -\nAB 0 0\nCHANGES 3\nCONFLICTS 1\nNAME 0\nCOMMITS 0\n",
      "", 0, 0});
  auto r = call("git_check", Json::object());
  ASSERT_TRUE(r);
  // Comparing the whole dump fixes the order of "missing" as well. BRANCH - reports a detached
  // head but stays "-", while UPSTREAM - turns into an empty string. Three changed files alone are
  // no obstacle, and an SSH address leaves auth "unknown".
  EXPECT_EQ(json::dump(*r),
            R"({"ahead":0,"auth":"unknown","behind":0,"branch":"-","changes":3,"conflicts":1,"has_commits":false,)"
            R"("missing":["git_no_identity","git_conflict","git_detached"],"remote":"git@github.com:me/a.git","repo":true,"upstream":""})");
  sandbox_->answers.push_back(ShellOutput{
      "REPO 1\nBRANCH main\nREMOTE https://github.com/me/a.git\nUPSTREAM origin/main\nAB 1 2\nCHANGES 0\nCONFLICTS 0\n"
      "NAME 1\nCOMMITS 1\n",
      "", 0, 0});
  auto missing_key = call("git_check", Json::object());
  // No key is set in this test, so a GitHub https address gives "missing", where the SSH address
  // above could not be judged.
  EXPECT_EQ((*missing_key)["auth"], "missing");
  EXPECT_EQ(json::dump((*missing_key)["missing"]), R"(["git_no_auth","git_behind"])");
  sandbox_->answers.push_back(ShellOutput{"", "no sandbox", 0, 127});
  // A script that fails outright still gives a result rather than an error: the folder is reported
  // as no repository, and the other fields are left out.
  EXPECT_EQ(json::dump(*call("git_check", Json::object())), R"({"missing":["git_no_repo"],"repo":false})");
}

}  // namespace
}  // namespace velk::code::git
