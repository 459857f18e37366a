#include "code/mod/dispatch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "code/mod/ops.hpp"
#include "code/mod/test_support.hpp"
#include "code/mod/trust.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "settings/app_settings.hpp"
#include "util/test_tempdir.hpp"
#include "vault/vault.hpp"

namespace velk::code {
namespace {
using testing::EventLog;
using testing::failed_output;
using testing::ok_output;
using testing::ScriptedSandbox;

// One environment per test. A test changes `handler_`, `settings_` or `env_->services` between
// calls, and the next call sees the change.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::set_current_language(i18n::Lang::en);
    // `handler_` is looked up on each script, not captured once, so it can be exchanged in the
    // middle of a test. While it is empty, scripts succeed with no output.
    sandbox_ = std::make_shared<ScriptedSandbox>([this](const std::string& script) {
      return handler_ ? handler_(script) : ok_output("");
    });
    // The services start out empty, so operations that need one answer "Not available yet" until
    // the test supplies it. The settings function returns the fixture's current values at the time
    // of the call.
    env_.emplace(Env{CodeStore(tmp_.path() / "sessions"), sandbox_, [this] { return settings_; },
               tmp_.path() / "trusted.json", {}});
  }
  Result call(std::string_view method, const Json& params) { return code_call(method, params, *env_); }
  // Returns the error text. An unexpected success is recorded as a failure and gives an empty
  // string, so the test goes on to its comparison.
  std::string error(std::string_view method, const Json& params) {
    auto r = call(method, params);
    EXPECT_FALSE(r) << method << " " << json::dump(params);
    return r ? std::string() : r.error();
  }
  // Names the mode itself, so that the result does not depend on the autonomy setting.
  std::string new_session_id(std::string folder = "demo") {
    auto r = call("new_session", Json{{"folder", folder}, {"mode", "ask"}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? (*r)["id"].get<std::string>() : std::string();
  }

  // Declared first and so destroyed last: the store in `env_` is gone before its folder is
  // removed.
  util::testing::TempDir tmp_;
  std::shared_ptr<ScriptedSandbox> sandbox_;
  std::function<ShellOutput(const std::string&)> handler_;
  settings::AppSettings settings_;
  std::optional<Env> env_;
};

TEST_F(DispatchTest, MethodsAndParameters) {
  EXPECT_EQ(error("nope", Json::object()), "unknown method 'nope'");
  EXPECT_EQ(error("git_status", Json::object()), "Not available yet: git_status.");
  env_->services.git = [](std::string_view method, const Json& p) -> Result {
    return Json{{"method", method}, {"p", p}};
  };
  EXPECT_EQ((*call("git_anything", Json{{"x", 1}}))["method"], "git_anything");
  // Parameters that are no object, a number in place of text and an empty text are all reported as
  // missing.
  EXPECT_EQ(error("get_session", Json::array({"id"})), "missing parameter 'id'");
  EXPECT_EQ(error("get_session", Json{{"id", 5}}), "missing parameter 'id'");
  EXPECT_EQ(error("get_session", Json{{"id", ""}}), "missing parameter 'id'");
  // Blanks are not empty, so this id passes the parameter check and only fails at the lookup in
  // the store.
  EXPECT_EQ(error("get_session", Json{{"id", "  "}}), "Session not found.");
  EXPECT_EQ(error("rename_session", Json::object()), "missing parameter 'id'");
  // Negative, fractional and quoted numbers all give the fallback; only a whole number in range is
  // taken.
  EXPECT_EQ(ops::number(Json{{"cols", -1}}, "cols", 100), 100);
  EXPECT_EQ(ops::number(Json{{"cols", 80.5}}, "cols", 100), 100);
  EXPECT_EQ(ops::number(Json{{"rows", "40"}}, "rows", 30), 30);
  EXPECT_EQ(ops::number(Json{{"rows", 40}}, "rows", 30), 40);
  EXPECT_EQ(error("tree", Json{{"folder", ".x"}}), "Invalid folder name (letters, digits, - _ . and spaces).");
  // With no parameters most of these calls may well fail; it only matters that none of them is
  // reported as unknown.
  for (std::string_view name : operation_names()) {
    auto r = call(name, Json::object());
    EXPECT_TRUE(r || r.error() != "unknown method '" + std::string(name) + "'") << name;
  }
  // A new operation changes this count, a reminder to decide about the cloud list as well.
  EXPECT_EQ(operation_names().size(), 63u);
}

TEST_F(DispatchTest, CloudReachesOnlyTheListedOperations) {
  for (const char* allowed : {"sessions", "send", "steer", "get_session", "read_text"})
    EXPECT_TRUE(cloud_allowed(allowed)) << allowed;
  // "git_push" is refused although it stands in no table, and "damaged_sessions" although it does:
  // what is not listed is closed.
  for (const char* kept : {"fs", "save_text", "upload", "clone", "delete_folder", "delete_session", "git_push",
                           "term_open", "mcp_save", "agent_save", "heartbeat_save", "export_folder", "damaged_sessions"})
    EXPECT_FALSE(cloud_allowed(kept)) << kept;
}

TEST_F(DispatchTest, SessionLifecycle) {
  EventLog events;
  // An unknown mode does not fail the creation; here the session gets "ask". Compare `set_mode`
  // further down, which refuses an unknown mode.
  auto created = call("new_session", Json{{"folder", " demo "}, {"mode", "anything"}, {"effort", "xhigh"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["folder"], "demo");
  EXPECT_EQ((*created)["mode"], "ask");
  EXPECT_EQ((*created)["effort"], "xhigh");
  EXPECT_TRUE(created->contains("history"));
  std::string id = (*created)["id"];

  // With no mode given, the autonomy setting decides: "careful" gives "ask" and "balanced" gives
  // "auto".
  settings_.autonomy = "careful";
  EXPECT_EQ((*call("new_session", Json{{"folder", "demo"}}))["mode"], "ask");
  settings_.autonomy = "balanced";
  EXPECT_EQ((*call("new_session", Json{{"folder", "demo"}, {"effort", "max"}}))["mode"], "auto");
  // An unknown effort is dropped to an empty one at creation, while `set_effort` refuses the same
  // word with an error.
  EXPECT_EQ((*call("new_session", Json{{"folder", "demo"}, {"effort", "max"}}))["effort"], "");

  // Trimming comes before the cut to 80: cutting the padded text first would leave two blanks and
  // only 78 letters.
  std::string title(100, 't');
  EXPECT_TRUE(call("rename_session", Json{{"id", id}, {"title", "  " + title + "  "}}));
  EXPECT_EQ(env_->store.get(id)->title, std::string(80, 't'));
  // A blank title is accepted and clears the old one.
  EXPECT_TRUE(call("rename_session", Json{{"id", id}, {"title", "   "}}));
  EXPECT_EQ(env_->store.get(id)->title, "");
  EXPECT_EQ(error("set_mode", Json{{"id", id}, {"mode", "Auto"}}), "unknown mode");
  EXPECT_TRUE(call("set_mode", Json{{"id", id}, {"mode", "plan"}}));
  EXPECT_EQ(error("set_effort", Json{{"id", id}, {"effort", "max"}}), "unknown effort");
  EXPECT_TRUE(call("set_effort", Json{{"id", id}, {"effort", "medium"}}));
  // Leaving out the model is allowed here; it is not a required parameter.
  EXPECT_TRUE(call("set_model", Json{{"id", id}}));
  // The other parameters are valid, so the error can only come from the unknown id.
  for (const char* method : {"rename_session", "set_mode", "set_model", "set_effort", "delete_session", "cancel"}) {
    EXPECT_EQ(error(method, Json{{"id", "unknown"}, {"title", "x"}, {"mode", "ask"}, {"effort", "low"}}),
              "Session not found.")
        << method;
  }
  EXPECT_FALSE(events.of_kind("session").empty());

  auto got = call("get_session", Json{{"id", id}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["status"], "idle");
  EXPECT_EQ((*got)["can_undo_rewind"], false);
  // `new_session` answers with the history, `get_session` without it.
  EXPECT_FALSE(got->contains("history"));
  EXPECT_EQ((*got)["mode"], "plan");

  Json listed = *call("sessions", Json{{"folder", "demo"}});
  // The four are the first session and the three made while the autonomy setting was tested.
  EXPECT_EQ(listed.size(), 4u);
  EXPECT_EQ(call("sessions", Json{{"folder", "other"}})->size(), 0u);
  EXPECT_TRUE(call("delete_session", Json{{"id", id}}));
  EXPECT_FALSE(env_->store.get(id));
  EXPECT_EQ(events.of_kind("removed").size(), 1u);
  auto md = call("export_session", Json{{"id", new_session_id()}});
  // An untitled session gets the heading "New session". The search from position 0 is a prefix
  // test, so what follows the folder name is left open.
  EXPECT_EQ((*md)["markdown"].get<std::string>().rfind("# New session\n\nVELK Code · demo · ", 0), 0u);
  // These two operations word an unknown session differently from those in the loop above; the
  // texts are compared exactly.
  EXPECT_EQ(error("export_session", Json{{"id", "x"}}), "not found");
  EXPECT_EQ(error("turn_diff", Json{{"id", "x"}}), "not found");
  EXPECT_EQ(error("turn_diff", Json{{"id", new_session_id()}, {"checkpoint", "c"}}), "Checkpoint not found.");
}

// The Model field takes a model with its route as given; one typed without it is matched to the
// route of the user's that lists it, and one no route lists is refused with a message that says so.
TEST_F(DispatchTest, ATypedModelIsMatchedToItsRouteOrRefused) {
  // Counts the requests for the model list, to show at the end that it is fetched only when
  // needed.
  int asked = 0;
  // An id here is a route number, a colon and the model's name. The name may hold colons itself,
  // as in "2:qwen/qwen3-coder:free", so a colon alone does not prove that a route was given.
  env_->services.models = [&](std::string_view method, const Json&) -> Result {
    ++asked;
    EXPECT_EQ(method, "models");
    return Json{{"models", Json::array({Json{{"id", ""}, {"label", "Automatic (best coding model)"}, {"tier", 0}},
                                        Json{{"id", "2:qwen/qwen3-coder:free"}, {"tier", 2}},
                                        Json{{"id", "3:openai/gpt-4.1"}, {"tier", 3}},
                                        Json{{"id", "3:mesh:offer-1"}, {"tier", 4}}})}};
  };
  const std::string id = new_session_id();
  struct Row {
    const char* typed;
    const char* stored;  // nullptr: refused
  };
  // "3:any/model" is stored although no route lists it, because it names its route. "mesh:offer-1"
  // has a colon but no route and is matched to "3:mesh:offer-1". "gpt-4.1" is refused: a part of
  // the listed "openai/gpt-4.1" is no match.
  for (const Row& row : std::vector<Row>{{"", ""},
                                         {"auto", "auto"},
                                         {" 3:openai/gpt-4.1 ", "3:openai/gpt-4.1"},
                                         {"3:any/model", "3:any/model"},
                                         {"openai/gpt-4.1", "3:openai/gpt-4.1"},
                                         {" qwen/qwen3-coder:free ", "2:qwen/qwen3-coder:free"},
                                         {"mesh:offer-1", "3:mesh:offer-1"},
                                         {"gpt-4.1", nullptr},
                                         {"openai/gpt-9", nullptr},
                                         {":x", nullptr}}) {
    auto r = call("set_model", Json{{"id", id}, {"model", row.typed}});
    if (row.stored) {
      ASSERT_TRUE(r) << row.typed << ": " << r.error();
      EXPECT_EQ(env_->store.get(id)->model, row.stored) << row.typed;
    } else {
      ASSERT_FALSE(r) << row.typed;
      // The refusal quotes the typed text without its outer blanks and points to the place in the
      // settings.
      EXPECT_NE(r.error().find(std::string("“") + std::string(helpers::trim(row.typed)) + "”"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find("Settings → AI"), std::string::npos) << r.error();
    }
  }
  // A refusal changes nothing; the list was asked only for models typed without their route.
  EXPECT_EQ(env_->store.get(id)->model, "3:mesh:offer-1");
  // Six of the ten rows have no route: the three that were matched and the three that were
  // refused. The empty text, "auto" and the two with a route asked for nothing.
  EXPECT_EQ(asked, 6);
  // A new session takes its model by the same rule.
  auto made = call("new_session", Json{{"folder", "demo"}, {"model", "openai/gpt-4.1"}});
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["model"], "3:openai/gpt-4.1");
  // A model that cannot be matched stops the creation of the session; it is not replaced by the
  // automatic choice.
  EXPECT_FALSE(call("new_session", Json{{"folder", "demo"}, {"model", "gpt-9"}}));
}

TEST_F(DispatchTest, RunControl) {
  std::string id = new_session_id();
  // The store hands out the run object that the operations use too, so a state set here is what
  // they see.
  auto run = env_->store.live_run(id);
  EXPECT_EQ(error("steer", Json{{"id", id}, {"text", "go"}}), "No turn is running.");
  run->set_state("running");
  // Blank text is refused with the same words as a missing turn, even though one is running now.
  EXPECT_EQ(error("steer", Json{{"id", id}, {"text", "  "}}), "No turn is running.");
  EXPECT_TRUE(call("steer", Json{{"id", id}, {"text", " left "}}));
  // The queued text arrives trimmed, and the blank one from before was not queued.
  EXPECT_EQ(run->take_steer(), std::vector<std::string>{"left"});
  // One running session is enough for `busy`; without a terminal service the list of terminals is
  // empty.
  EXPECT_EQ((*call("status", Json::object())), Json::parse(R"({"busy":true,"terms":[]})"));

  EXPECT_EQ(error("respond", Json{{"id", id}}), "Nothing to answer.");
  // Each waiting state reads "running" as soon as it is answered, before the turn takes the answer
  // up; a state that waits on nothing stays as it is.
  for (const char* waiting : {"permission", "asking", "plan", "idle"}) {
    // The future has to be taken before the promise is moved into the request; a moved-from
    // promise has no state left to take it from.
    std::promise<PendingAnswer> next;
    auto later = next.get_future();
    run->set_state(waiting);
    run->set_pending(PendingRequest{"q2", std::move(next)});
    // No `request` is given, so the answer goes to whatever is pending.
    EXPECT_TRUE(call("respond", Json{{"id", id}, {"decision", "deny"}}));
    EXPECT_EQ(run->state(), std::string(waiting) == "idle" ? "idle" : "running") << waiting;
    // The first answer takes the request away. A second one finds nothing open, which matters
    // because a promise can be fulfilled only once.
    EXPECT_EQ(error("respond", Json{{"id", id}, {"decision", "deny"}}), "Nothing to answer.") << waiting;
    // This would block if `respond` had removed the request without fulfilling its promise.
    EXPECT_EQ(later.get().decision, "deny");
  }
  run->set_state("running");
  std::promise<PendingAnswer> reply;
  auto answer = reply.get_future();
  run->set_pending(PendingRequest{"q1", std::move(reply)});
  // An answer to an outdated request is refused and leaves the open one, "q1", in place, as the
  // next call shows.
  EXPECT_EQ(error("respond", Json{{"id", id}, {"request", "old"}}), "This request is no longer open.");
  EXPECT_TRUE(call("respond", Json{{"id", id}, {"decision", "allow"}}));
  auto got = answer.get();
  EXPECT_EQ(got.decision, "allow");
  EXPECT_EQ(got.text, "");

  run->set_state("idle");
  // Cancelling an idle session succeeds and still sets the flag.
  EXPECT_TRUE(call("cancel", Json{{"id", id}}));
  EXPECT_TRUE(run->cancel.load());
  // There is no turn service yet. A known session gets as far as that error, while an unknown one
  // is refused before the service is looked at.
  EXPECT_EQ(error("send", Json{{"id", id}, {"prompt", "hi"}}), "Not available yet: send.");
  EXPECT_EQ(error("send", Json{{"id", "x"}, {"prompt", "hi"}}), "Session not found.");
  EXPECT_EQ(error("side_question", Json{{"id", "x"}, {"text", "q"}}), "unknown session");
  // Echoes the call as an object with the method as its key, which shows the parameters after the
  // dispatcher has read them.
  env_->services.turn = [](std::string_view method, const Json& p) -> Result { return Json{{method, p}}; };
  EXPECT_EQ((*call("rewind", Json{{"id", id}, {"checkpoint", "c"}, {"files", false}}))["rewind"]["files"], false);
  // `files` is on unless it is the boolean false: the text "no" is no boolean, so it falls back to
  // true.
  EXPECT_EQ((*call("rewind", Json{{"id", id}, {"checkpoint", "c"}, {"files", "no"}}))["rewind"]["files"], true);
  // An `image` that is no text is left out of the forwarded call, and the missing prompt goes on
  // as an empty text.
  EXPECT_EQ((*call("send", Json{{"id", id}, {"image", 3}}))["send"], (Json{{"id", id}, {"prompt", ""}}));
}

TEST_F(DispatchTest, FileOperationsWriteThroughTheSandbox) {
  EventLog events;
  // Content that is left out saves an empty file instead of failing.
  EXPECT_TRUE(call("save_text", Json{{"folder", " demo"}, {"path", "a/b.txt"}}));
  EXPECT_EQ(sandbox_->files["/home/velk/code/demo/a/b.txt"], "");
  // The event carries the folder as the caller wrote it, blank included, while the file path uses
  // the trimmed name.
  EXPECT_EQ(events.of_kind("files").back()["folder"], " demo");
  EXPECT_EQ(error("save_text", Json{{"folder", "demo"}, {"path", "../x"}}), "Only paths inside the folder.");

  auto up = call("upload", Json{{"folder", "demo"}, {"path", "a/b/c.bin"}, {"data", vault::base64_encode("hi")}});
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ((*up)["path"], "/home/velk/code/demo/a/b/c.bin");
  // The bytes travel as base64 in a here-document, "hi" as "aGk=", so binary data cannot upset the
  // shell text. The parent folder is made first, or the redirection would fail.
  EXPECT_EQ(sandbox_->scripts.back(),
            "mkdir -p \"$(dirname '/home/velk/code/demo/a/b/c.bin')\" && base64 -d > '/home/velk/code/demo/a/b/c.bin' "
            "<<'VELK_EOF'\naGk=\nVELK_EOF");
  EXPECT_EQ(sandbox_->limits.back(), 300u);
  // Neither undecodable nor oversized data may reach the sandbox, so the number of scripts must
  // stay the same.
  std::size_t scripts = sandbox_->scripts.size();
  EXPECT_EQ(error("upload", Json{{"folder", "demo"}, {"path", "x"}, {"data", "!!"}}).empty(), false);
  EXPECT_EQ(error("upload", Json{{"folder", "demo"}, {"path", "x"}, {"data", vault::base64_encode(std::string(52428801, 'a'))}}),
            "50 MB max");
  EXPECT_EQ(sandbox_->scripts.size(), scripts);
  // Exactly 52428800 bytes, 50 times 1024 times 1024, still pass; one more is refused above. The
  // size that counts is that of the decoded data.
  EXPECT_TRUE(call("upload", Json{{"folder", "demo"}, {"path", "x"}, {"data", vault::base64_encode(std::string(52428800, 'a'))}}));

  struct Case {
    Json params;
    std::string script;
  };
  // Rename, touch and copy first test that the target does not exist, so none of them overwrites a
  // file. Rename and touch also make the parent folder; copy does not.
  const Case cases[] = {
      {{{"op", "delete"}, {"path", "sub"}}, "rm -rf '/home/velk/code/demo/sub'"},
      {{{"op", "rename"}, {"path", "a"}, {"to", "b/c"}},
       "[ ! -e '/home/velk/code/demo/b/c' ] && mkdir -p \"$(dirname '/home/velk/code/demo/b/c')\" && mv "
       "'/home/velk/code/demo/a' '/home/velk/code/demo/b/c'"},
      {{{"op", "mkdir"}, {"path", "n"}}, "mkdir -p '/home/velk/code/demo/n'"},
      {{{"op", "touch"}, {"path", "t"}},
       "mkdir -p \"$(dirname '/home/velk/code/demo/t')\" && [ ! -e '/home/velk/code/demo/t' ] && : > "
       "'/home/velk/code/demo/t'"},
      {{{"op", "copy"}, {"path", "a"}, {"to", "z"}},
       "[ ! -e '/home/velk/code/demo/z' ] && cp -r '/home/velk/code/demo/a' '/home/velk/code/demo/z'"},
  };
  for (const Case& c : cases) {
    Json p = c.params;
    p["folder"] = "demo";
    ASSERT_TRUE(call("fs", p)) << json::dump(p);
    EXPECT_EQ(sandbox_->scripts.back(), c.script);
    EXPECT_EQ(sandbox_->limits.back(), 60u);
  }
  scripts = sandbox_->scripts.size();
  // The project folder itself is no target for `fs`, whether written as "." or as its full path
  // with a slash. It is refused with the same text as an unknown operation.
  EXPECT_EQ(error("fs", Json{{"folder", "demo"}, {"path", "."}, {"op", "delete"}}), "unknown op");
  EXPECT_EQ(error("fs", Json{{"folder", "demo"}, {"path", "/home/velk/code/demo/"}, {"op", "delete"}}), "unknown op");
  // Operation names are compared with their case, so "Delete" is not "delete".
  EXPECT_EQ(error("fs", Json{{"folder", "demo"}, {"path", "a"}, {"op", "Delete"}}), "unknown op");
  EXPECT_EQ(error("fs", Json{{"folder", "demo"}, {"path", "a"}, {"op", "rename"}}), "missing parameter 'to'");
  // The four refusals above came before any script ran.
  EXPECT_EQ(sandbox_->scripts.size(), scripts);
  handler_ = [](const std::string&) { return failed_output("exists"); };
  std::size_t files_events = events.of_kind("files").size();
  // When the script says why it failed, that text is passed on as it is, and no "files" event goes
  // out.
  EXPECT_EQ(error("fs", Json{{"folder", "demo"}, {"path", "a"}, {"op", "touch"}}), "exists");
  EXPECT_EQ(events.of_kind("files").size(), files_events);
  // A target that exists: the script's check fails without a word, and the pane says why.
  handler_ = [](const std::string&) { return failed_output(""); };
  // The message names the last part of the target only: "sub/b.txt" is reported as "b.txt". For
  // touch the target is `path`, since it has no `to`.
  const std::pair<Json, std::string> taken[] = {
      {Json{{"op", "rename"}, {"path", "a"}, {"to", "sub/b.txt"}}, "\"b.txt\" already exists. Choose another name."},
      {Json{{"op", "copy"}, {"path", "a"}, {"to", "z"}}, "\"z\" already exists. Choose another name."},
      {Json{{"op", "touch"}, {"path", "t.md"}}, "\"t.md\" already exists. Choose another name."},
  };
  for (const auto& [params, text] : taken) {
    Json p = params;
    p["folder"] = "demo";
    EXPECT_EQ(error("fs", p), text) << json::dump(p);
  }
  EXPECT_EQ(events.of_kind("files").size(), files_events);
}

TEST_F(DispatchTest, FoldersCloneCreateRenameDelete) {
  // The token has outer blanks to be trimmed and an apostrophe, so the searches below would find
  // it in the script both raw and in its quoted form.
  settings_.api_keys.github = " tok'en ";
  // The folder name comes from the address: blanks, the closing slash and ".git" are taken off,
  // which leaves "repo".
  auto cloned = call("clone", Json{{"url", " https://github.com/me/repo.git/ "}});
  ASSERT_TRUE(cloned) << cloned.error();
  EXPECT_EQ(*cloned, (Json{{"name", "repo"}, {"path", "/home/velk/code/repo"}}));
  const std::string& script = sandbox_->scripts.back();
  // The token must not show up in the script text; it is handed over in the environment, as the
  // check of `envs` shows.
  EXPECT_EQ(script.find("tok'"), std::string::npos);
  EXPECT_EQ(script.find("tok'\\''en"), std::string::npos);
  EXPECT_NE(script.find("git clone --progress -- 'https://github.com/me/repo.git/' 'repo' 2>&1"), std::string::npos);
  // The clone is made apart under its name (where the sandbox keeps the git settings), which it
  // holds from the start, and put in place.
  EXPECT_EQ(sandbox_->envs.back(), (ScriptEnv{{"VELK_GIT_TOKEN", "tok'en"}, {"VELK_STAGE_NAME", "repo"}, {"VELK_STAGE_RESERVE", "1"}}));
  EXPECT_NE(script.find("[ -z \"$VELK_STAGE\" ] || cd \"$VELK_STAGE\" || exit 1\n"), std::string::npos);
  EXPECT_EQ(sandbox_->limits.back(), 900u);

  // From here on the environment has no token. It goes along neither to another host, nor to one
  // whose name merely begins with github.com, nor to an address that carries a user name.
  EXPECT_TRUE(call("clone", Json{{"url", "https://gitlab.com/me/other"}, {"name", "mine"}}));
  EXPECT_EQ(sandbox_->envs.back(), (ScriptEnv{{"VELK_STAGE_NAME", "mine"}, {"VELK_STAGE_RESERVE", "1"}}));
  EXPECT_TRUE(call("clone", Json{{"url", "https://github.com.evil.example/x"}}));
  EXPECT_EQ(sandbox_->envs.back(), (ScriptEnv{{"VELK_STAGE_NAME", "x"}, {"VELK_STAGE_RESERVE", "1"}}));
  EXPECT_TRUE(call("clone", Json{{"url", "https://me@github.com/x"}}));
  EXPECT_EQ(sandbox_->envs.back(), (ScriptEnv{{"VELK_STAGE_NAME", "x"}, {"VELK_STAGE_RESERVE", "1"}}));
  // An absolute path in the sandbox can be cloned too and is named by the same rule.
  EXPECT_EQ(*call("clone", Json{{"url", "/tmp/bare.git"}}), (Json{{"name", "bare"}, {"path", "/home/velk/code/bare"}}));
  // Plain http and git@ addresses clone as https ones do; the token stays at home.
  EXPECT_EQ(*call("clone", Json{{"url", "http://github.com/me/plain.git"}}), (Json{{"name", "plain"}, {"path", "/home/velk/code/plain"}}));
  EXPECT_EQ(sandbox_->envs.back(), (ScriptEnv{{"VELK_STAGE_NAME", "plain"}, {"VELK_STAGE_RESERVE", "1"}}));
  EXPECT_EQ(*call("clone", Json{{"url", "git@github.com:me/over-ssh.git"}}), (Json{{"name", "over-ssh"}, {"path", "/home/velk/code/over-ssh"}}));
  EXPECT_EQ(sandbox_->envs.back(), (ScriptEnv{{"VELK_STAGE_NAME", "over-ssh"}, {"VELK_STAGE_RESERVE", "1"}}));
  EXPECT_NE(sandbox_->scripts.back().find("GIT_ALLOW_PROTOCOL=https:http:ssh:file\n"), std::string::npos);
  // Of the user's own settings only what names no program, and a login asks no program.
  EXPECT_NE(sandbox_->scripts.back().find("export GIT_ASKPASS=/bin/false SSH_ASKPASS=/bin/false"), std::string::npos);
  EXPECT_NE(sandbox_->scripts.back().find("--get-regexp '^(url\\..*\\.(insteadof|pushinsteadof)|http\\..*|init\\.defaultbranch)$'"),
            std::string::npos)
      << sandbox_->scripts.back();
  // The order counts: git has to be cut off from the global and system settings before the clone
  // starts, or it would still read them.
  EXPECT_LT(sandbox_->scripts.back().find("export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1"),
            sandbox_->scripts.back().find("git clone --progress"));
  EXPECT_NE(sandbox_->scripts.back().find("git clone --progress -- 'git@github.com:me/over-ssh.git' 'over-ssh' 2>&1"), std::string::npos);
  // Shared by the three addresses of a kind that is not offered; the other refusals each state
  // their own reason.
  const char* kOtherKinds =
      "Only https://, http:// and git@<host>:<path> addresses or a folder of the sandbox (/…) can be cloned: these are "
      "the forms code hosts give, and each is checked before git sees it. Other kinds (such as file://, ftp://, ssh://) "
      "are refused.";
  // Each address is refused for its form alone, and the text tells the user which rule it broke.
  // "git@host" lacks the colon and path and gets the same text as a host name that begins with a
  // dash.
  const std::pair<const char*, const char*> refusals[] = {
      {"ftp://x/y", kOtherKinds},
      {"file:///tmp/r", kOtherKinds},
      {"ssh://git@host/r.git", kOtherKinds},
      {"ext::sh -c x", "Addresses of the form <helper>::<address> (such as ext::) run a program of their own; they are refused."},
      {"-uhttps://x/y", "An address that begins with \"-\" would be read as an option of git; it is refused."},
      {"git@-oProxyCommand=x:r", "A git@ address needs the form git@<host>:<path> with a plain host name (letters, digits, dots "
                                 "and dashes), so that ssh cannot read it as an option; it is refused."},
      {"git@host", "A git@ address needs the form git@<host>:<path> with a plain host name (letters, digits, dots "
                   "and dashes), so that ssh cannot read it as an option; it is refused."},
      {"https://x/\ny", "The address holds a control character; it is refused."},
  };
  for (const auto& [url, why] : refusals) EXPECT_EQ(error("clone", Json{{"url", url}}), why) << url;

  // The script enters the staging folder, if one is set, before it makes the project folder, and
  // template files are written only where none exists.
  auto made = call("create_folder", Json{{"name", "web app"}, {"template", "web"}});
  ASSERT_TRUE(made);
  EXPECT_NE(sandbox_->scripts.back().find("mkdir -p /home/velk/code && cd /home/velk/code || exit 1\n"
                                          "[ -z \"$VELK_STAGE\" ] || cd \"$VELK_STAGE\" || exit 1\n"
                                          "mkdir 'web app' && cd 'web app' || exit 1\n"
                                          "[ -f index.html ] || cat > index.html <<'EOF'\n"),
            std::string::npos);
  // Made apart, its name held for the call alone meanwhile, as a clone's.
  EXPECT_EQ(sandbox_->envs.back(), (ScriptEnv{{"VELK_STAGE_NAME", "web app"}, {"VELK_STAGE_RESERVE", "1"}}));
  // A git that does not know the option -b fails on the first init; the second one then makes the
  // repository with its default branch.
  EXPECT_NE(sandbox_->scripts.back().find("[ -d .git ] || git init -q -b main 2>/dev/null || git init -q\ngit config"),
            std::string::npos);
  auto entry = trust_entry_for(env_->trust_file, "/home/velk/code/web app");
  ASSERT_TRUE(entry);
  // A new folder gets a trust entry with nothing in it: the flag is false and both lists are
  // empty.
  EXPECT_EQ(*entry, (TrustEntry{"/home/velk/code/web app", false, {}, {}}));
  EXPECT_TRUE(call("create_folder", Json{{"name", "plain"}, {"git", false}}));
  // With `git` off and no template, the script ends once the folder is made and entered.
  EXPECT_TRUE(sandbox_->scripts.back().ends_with("mkdir 'plain' && cd 'plain' || exit 1\n"));

  // A folder that is there already is opened as it is: its refusals kept.
  const TrustEntry refused{"/home/velk/code/cloned", false, {}, {"hooks:abc"}};
  // Stored beforehand, so that the check below can tell a kept entry from one that was overwritten
  // by a blank one.
  store_trust_entry(env_->trust_file, refused);
  // Plays a sandbox in which the folder exists: only the script that looks for it gets the marker
  // back.
  handler_ = [](const std::string& script) {
    return script.find("VELK_EXISTS") != std::string::npos ? ok_output("VELK_EXISTS\n") : ok_output("");
  };
  EXPECT_EQ(*call("create_folder", Json{{"name", "cloned"}}), (Json{{"name", "cloned"}, {"path", "/home/velk/code/cloned"}}));
  EXPECT_EQ(trust_entry_for(env_->trust_file, "/home/velk/code/cloned"), refused);
  // Looked at before anything is held or made: only the look ran.
  EXPECT_EQ(sandbox_->scripts.back(), "[ -d '/home/velk/code/cloned' ] && [ ! -L '/home/velk/code/cloned' ] && echo VELK_EXISTS; "
                                      "exit 0\n");
  handler_ = {};

  std::string a = new_session_id("web app");
  std::string b = new_session_id("web app");
  // One working session out of two is enough to block both the renaming and the deletion.
  env_->store.live_run(b)->set_state("running");
  std::size_t scripts = sandbox_->scripts.size();
  EXPECT_EQ(error("rename_folder", Json{{"name", "web app"}, {"to", "site"}}), "A session of this folder is still working.");
  EXPECT_EQ(error("delete_folder", Json{{"name", "web app"}}), "A session of this folder is still working.");
  // The block is decided from the session states, before the sandbox is touched.
  EXPECT_EQ(sandbox_->scripts.size(), scripts);
  env_->store.live_run(b)->set_state("idle");
  EXPECT_EQ(*call("rename_folder", Json{{"name", "web app"}, {"to", "site"}}), (Json{{"name", "site"}}));
  // The check for the new name keeps `mv` from moving the folder into an existing one of that
  // name.
  EXPECT_EQ(sandbox_->scripts.back(), "cd /home/velk/code && [ ! -e 'site' ] && mv 'web app' 'site'");
  // Sessions refer to their folder by name, so both have to follow the renaming.
  EXPECT_EQ(env_->store.get(a)->folder, "site");
  EXPECT_EQ(env_->store.get(b)->folder, "site");
  EXPECT_TRUE(call("delete_folder", Json{{"name", "site"}}));
  EXPECT_EQ(sandbox_->scripts.back(), "rm -rf '/home/velk/code/site'");
  // Deleting the folder also removes its sessions from the store.
  EXPECT_FALSE(env_->store.get(a));
}

TEST_F(DispatchTest, ExportFolderStagesTheArchive) {
  // The archive can only be handed over through `stage_export`, so without it the operation is not
  // available.
  EXPECT_EQ(error("export_folder", Json{{"name", "demo"}}), "Not available yet: export_folder.");
  std::string staged_name;
  env_->services.stage_export = [&](const std::string& name, const std::string& bytes) -> Result {
    staged_name = name;
    return Json{{"size_bytes", bytes.size()}};
  };
  // Plays zip: the text searched for is nine characters long, so the archive's path starts at `at
  // + 9` and ends at the next apostrophe. Two bytes are put there as the archive's content.
  handler_ = [this](const std::string& script) {
    auto at = script.find("zip -qr '");
    if (at != std::string::npos) {
      std::string path = script.substr(at + 9, script.find('\'', at + 9) - at - 9);
      sandbox_->files[path] = "PK";
    }
    return ok_output("");
  };
  auto staged = call("export_folder", Json{{"name", "my app"}});
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged_name, "my app.zip");
  // The two bytes of "PK" show that the archive was read back from the path the script had named.
  EXPECT_EQ((*staged)["size_bytes"], 2);
  // The last script but one is the packing, with the folders of dependencies and build results
  // left out; the last one removes the temporary archive.
  const std::string& zip = sandbox_->scripts[sandbox_->scripts.size() - 2];
  EXPECT_NE(zip.find("'my app' -x 'my app/node_modules/*' 'my app/.venv/*' 'my app/target/*'"), std::string::npos)
      << zip;
  EXPECT_EQ(sandbox_->scripts.back().rfind("rm -f '/tmp/velk-export-", 0), 0u);
}

TEST_F(DispatchTest, MemoryAgentsAndConfigurationFiles) {
  // One answer holds both memory files, split by the marker. The project's part comes out as "A"
  // without its line breaks, while the user's part keeps its own.
  handler_ = [](const std::string& script) {
    return script.starts_with("cat '") ? ok_output("A\n\n@@VELK@@\nB\n") : ok_output("");
  };
  auto memory = call("memory", Json{{"folder", "demo"}});
  EXPECT_EQ((*memory)["project"], "A");
  EXPECT_EQ((*memory)["user"], "B\n");
  EXPECT_EQ(sandbox_->scripts.back(),
            "cat '/home/velk/code/demo'/VELK.md 2>/dev/null; echo '@@VELK@@'; cat /home/velk/.velk-code/VELK.md "
            "2>/dev/null; true");
  EXPECT_TRUE(call("save_memory", Json{{"scope", "user"}, {"content", "u"}}));
  EXPECT_EQ(sandbox_->files["/home/velk/.velk-code/VELK.md"], "u");
  // The user's memory needs no folder, the project's does.
  EXPECT_EQ(error("save_memory", Json{{"scope", "project"}}), "missing parameter 'folder'");

  // The line break in the description has to become a blank, because a second line would be read
  // as a header entry of its own. Name and prompt are trimmed.
  EXPECT_TRUE(call("agent_save", Json{{"folder", "demo"}, {"name", "  reviewer "}, {"description", "two\nlines"},
                                      {"tools", Json::array({"read", "grep"})}, {"prompt", " look \n"}}));
  EXPECT_EQ(sandbox_->files["/home/velk/code/demo/.velk/agents/reviewer.md"],
            "---\nname: reviewer\ndescription: two lines\ntools: read, grep\n---\nlook\n");
  // Only the code agent's own tool names: a typo or a name with a line break is refused, nothing written.
  EXPECT_EQ(error("agent_save", Json{{"folder", "demo"}, {"name", "typo"}, {"tools", Json::array({"read", "gerp"})}}),
            "Unknown tool name: gerp");
  // The refused name is shown on one line, its break turned into a blank, and the entry that is no
  // text is listed as well.
  EXPECT_EQ(error("agent_save", Json{{"folder", "demo"}, {"name", "typo"}, {"tools", Json::array({"grep\nname: x", 7})}}),
            "Unknown tool name: grep name: x, 7");
  EXPECT_EQ(error("agent_save", Json{{"folder", "demo"}, {"name", "typo"}, {"tools", "read"}}),
            "invalid args `tools`: expected a list of tool names");
  // The refusal comes before the write, so no half-valid file is left.
  EXPECT_FALSE(sandbox_->files.contains("/home/velk/code/demo/.velk/agents/typo.md"));
  EXPECT_TRUE(call("agent_save", Json{{"folder", "demo"}, {"name", "u"}, {"tools", Json::array()}, {"scope", "user"}}));
  // An empty list of tools leaves out the `tools` line altogether.
  EXPECT_EQ(sandbox_->files["/home/velk/.velk-code/agents/u.md"], "---\nname: u\ndescription: \n---\n\n");
  EXPECT_EQ(error("agent_save", Json{{"folder", "demo"}, {"name", "a b"}}), "Name: letters, digits, - and _ only.");
  EXPECT_TRUE(call("agent_delete", Json{{"folder", "demo"}, {"source", "agents/x.md"}}));
  EXPECT_EQ(sandbox_->scripts.back(), "rm -f '/home/velk/code/demo/agents/x.md'");
  // Refused in turn: an absolute path elsewhere, a way out through "..", another file ending, and
  // a neighbouring folder whose path merely begins with the same text as the project's.
  for (const char* refused : {"/etc/x.md", "a/../../x.md", "agents/x.txt", "/home/velk/code/demo2/x.md"})
    EXPECT_EQ(error("agent_delete", Json{{"folder", "demo"}, {"source", refused}}), "not allowed") << refused;

  // MCP lists need the MCP servers of a later build: nothing changes before that.
  EXPECT_EQ(error("mcp_save", Json{{"folder", "demo"}, {"name", "s"}, {"server", {{"command", "x"}}}}),
            "Not available yet: mcp_save.");
  EXPECT_FALSE(sandbox_->files.contains("/home/velk/code/demo/.mcp.json"));
  // The answer does not matter here; the service only has to exist for the saving to go ahead.
  env_->services.mcp = [](std::string_view, const Json&) -> Result { return Json::array(); };
  EXPECT_EQ(error("mcp_save", Json{{"folder", "demo"}, {"name", "s"}, {"server", {{"url", "ws://x"}}}}),
            "A command or an http(s) address is needed.");
  sandbox_->files["/home/velk/code/demo/.mcp.json"] = R"({"other":1,"mcpServers":{"old":{"command":"o"}}})";
  // Serves reads from the recorded files, so a later call sees what an earlier one wrote. A path
  // without a file fails.
  handler_ = [this](const std::string& script) {
    for (auto& [path, text] : sandbox_->files) {
      if (script.find("head -c 60000 '" + path + "'") != std::string::npos) return ok_output(text);
    }
    return failed_output("No such file.");
  };
  EXPECT_TRUE(call("mcp_save", Json{{"folder", "demo"}, {"name", " s "}, {"server", {{"url", "https://x"}}}}));
  auto saved = json::parse(sandbox_->files["/home/velk/code/demo/.mcp.json"]);
  // Saving changes one server and keeps the rest of the file: the unrelated key and the server
  // that was there.
  EXPECT_EQ((*saved)["other"], 1);
  EXPECT_EQ((*saved)["mcpServers"]["s"]["url"], "https://x");
  EXPECT_EQ((*saved)["mcpServers"]["old"]["command"], "o");
  // The servers may also stand under "mcp". After the last one is removed, the empty object stays
  // and so does `keep`.
  sandbox_->files["/home/velk/code/demo/x.json"] = R"({"mcp":{"s":{}},"keep":true})";
  EXPECT_TRUE(call("mcp_remove", Json{{"folder", "demo"}, {"name", "s"}, {"source", "x.json"}}));
  EXPECT_EQ(*json::parse(sandbox_->files["/home/velk/code/demo/x.json"]), Json::parse(R"({"keep":true,"mcp":{}})"));
  EXPECT_EQ(error("mcp_remove", Json{{"folder", "demo"}, {"name", "s"}, {"source", "x.json"}}), "not found");
  // Rewriting a file with comments would lose them, so it is refused and must stay exactly as it
  // was.
  sandbox_->files["/home/velk/code/demo/c.json"] = "{ // comment\n}";
  EXPECT_EQ(error("mcp_remove", Json{{"folder", "demo"}, {"name", "s"}, {"source", "c.json"}}),
            "The file is no plain JSON – please edit it by hand.");
  EXPECT_EQ(sandbox_->files["/home/velk/code/demo/c.json"], "{ // comment\n}");
}

// What the user does to a project's MCP server in the window is recorded as the user's own word
// (outside the project); switching a server of the user's own file changes no trust.
TEST_F(DispatchTest, TheUsersMcpChoicesAreRecordedAsTheirOwnWord) {
  // Holds only the "mcp_trust" calls; others, such as restarts, are answered but not recorded.
  std::vector<Json> asked;
  env_->services.mcp = [&](std::string_view method, const Json& p) -> Result {
    if (method == "mcp_trust") asked.push_back(p);
    return Json::array();
  };
  // No settings files yet: reads fail, folders are made.
  handler_ = [](const std::string& script) {
    return script.starts_with("mkdir") ? ok_output("") : failed_output("No such file.");
  };
  // `recorded` is the value expected for `on` in the trust call, and none means that no such call
  // may be made.
  struct Case {
    const char* method;
    Json params;
    std::optional<bool> recorded;  // none: no trust recorded
  };
  // Saving a server in the project counts as switching it on, and a toggle without `on` means on
  // as well. The user's own scope leaves no record.
  const Case cases[] = {
      {"mcp_save", Json{{"folder", "demo"}, {"name", "s"}, {"server", {{"command", "x"}}}}, true},
      {"mcp_save", Json{{"folder", "demo"}, {"name", "u"}, {"server", {{"command", "x"}}}, {"scope", "user"}}, std::nullopt},
      {"mcp_toggle", Json{{"folder", "demo"}, {"name", "s"}, {"on", false}}, false},
      {"mcp_toggle", Json{{"folder", "demo"}, {"name", "s"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::dump(c.params));
    asked.clear();
    ASSERT_TRUE(call(c.method, c.params));
    if (!c.recorded) {
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_EQ(asked.size(), 1u);
    // The service receives the full path of the project, not the folder name of the request.
    EXPECT_EQ(asked[0], (Json{{"project", "/home/velk/code/demo"}, {"name", c.params["name"]}, {"on", *c.recorded}}));
  }
}

TEST_F(DispatchTest, VerifyRecipes) {
  // The read of the recipe file finds one recipe, and the probe of the project reports two npm
  // scripts, the package manager pnpm and Go.
  handler_ = [](const std::string& script) {
    if (script.starts_with("cat ")) return ok_output(R"({"recipes":[{"name":"lint","run":"make lint"}]})");
    if (script.find("@@NPM") != std::string::npos) return ok_output("@@NPM test\n@@PM pnpm\n@@NPM build\n@@GO\n");
    return ok_output("");
  };
  auto proposal = call("verify_init", Json{{"folder", "demo"}});
  ASSERT_TRUE(proposal) << proposal.error();
  EXPECT_EQ((*proposal)["existing"], 1);
  EXPECT_EQ((*proposal)["written"], false);
  EXPECT_EQ((*proposal)["file"], ".velk/verify.json");
  // The one existing recipe and three proposals, for test, build and Go.
  ASSERT_EQ((*proposal)["recipes"].size(), 4u);
  // The line that names pnpm comes after that of the test script and still applies to it, so the
  // command can only be built once the whole output is read.
  EXPECT_EQ((*proposal)["recipes"][1]["run"], "pnpm run test");
  EXPECT_EQ((*proposal)["recipes"][2]["timeout"], 600);
  // Only a proposal so far: `written` was false. With the autonomy "free" the same call writes the
  // file.
  EXPECT_FALSE(sandbox_->files.contains("/home/velk/code/demo/.velk/verify.json"));
  settings_.autonomy = "free";
  EXPECT_EQ((*call("verify_init", Json{{"folder", "demo"}}))["written"], true);
  EXPECT_TRUE(sandbox_->files.contains("/home/velk/code/demo/.velk/verify.json"));

  // A recipe that does not hold up is dropped without an error; the answer shows which ones were
  // kept.
  auto saved = call("verify_save", Json{{"folder", "demo"}, {"recipes", Json::parse(R"([{"run":"x"},{"url":"bad"}])")}});
  EXPECT_EQ((*saved)["recipes"].size(), 1u);
  // Leaving out the recipes counts as an empty list and removes the file.
  EXPECT_TRUE(call("verify_save", Json{{"folder", "demo"}}));
  EXPECT_EQ(sandbox_->scripts.back(), "rm -f '/home/velk/code/demo/.velk/verify.json'");
}

TEST_F(DispatchTest, SessionEndHooksRespectTrust) {
  std::vector<Json> runs;
  env_->services.hooks = [&](std::string_view, const Json& p) -> Result {
    runs.push_back(p);
    return Json::object();
  };
  Hooks hooks;
  hooks.SessionEnd = {Matcher{"", {HookCmd{"echo bye", std::nullopt}}}};
  // Made from the same hooks as the key below. The trusted case can only pass if writing and
  // reading them back gives the same key.
  std::string settings = R"({"hooks":)" + json::dump(json::to_value(hooks)) + "}";
  handler_ = [&](const std::string&) { return ok_output(settings + "\n@@VELK@@\n@@VERIFY@@\n"); };
  const std::string project = "/home/velk/code/demo";

  const std::string key = hooks_trust_key(hooks);
  struct Case {
    const char* what;
    std::optional<TrustEntry> entry;
    bool runs;
  };
  // The key has to be in the trusted list, or the flag of the entry set; an entry alone is not
  // enough. The older key stands for hooks that were changed after the user's answer.
  const Case cases[] = {
      {"no entry", std::nullopt, false},
      {"refused", TrustEntry{project, false, {}, {key}}, false},
      {"never asked", TrustEntry{project, false, {}, {}}, false},
      {"an older key trusted", TrustEntry{project, false, {"hooks:000000000000000000000000"}, {}}, false},
      {"a folder the user created", TrustEntry{project, true, {}, {}}, true},
      {"trusted", TrustEntry{project, false, {key}, {}}, true},
  };
  // The trust prompt setting changes nothing: a project's hooks run on the user's word alone.
  for (bool prompt : {true, false}) {
    settings_.trust_prompt_projects = prompt;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (prompt ? ", prompt on" : ", prompt off"));
      // Each round starts without a trust file, so the entry of the case before cannot decide this
      // one.
      std::filesystem::remove(env_->trust_file);
      if (c.entry) store_trust_entry(env_->trust_file, *c.entry);
      runs.clear();
      run_session_end_hooks(*env_, project, "s1");
      ASSERT_EQ(runs.size(), c.runs ? 1u : 0u);
      // The payload is only looked at when a run was expected; `runs[0]` would not exist
      // otherwise.
      if (!c.runs) continue;
      EXPECT_EQ(runs[0]["payload"], Json::parse(R"({"cwd":"/home/velk/code/demo","hook_event_name":"SessionEnd",
                                                    "reason":"other","session_id":"s1"})"));
      EXPECT_EQ(runs[0]["target"], "other");
    }
  }
  runs.clear();

  // A project without hooks: the configuration is read with one script, and nothing is handed to
  // the service.
  handler_ = [](const std::string&) { return ok_output("@@VERIFY@@"); };
  std::size_t scripts = sandbox_->scripts.size();
  run_session_end_hooks(*env_, project, "s3");
  EXPECT_EQ(sandbox_->scripts.size(), scripts + 1);
  EXPECT_TRUE(runs.empty());
}

}  // namespace
}  // namespace velk::code
