// The built program driven over its bridge as the code window drives it: sessions are created,
// listed, renamed and deleted with their exact files, a damaged session file is reported and kept,
// and the code events reach a client of the event stream.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <unistd.h>

#include "process/program_harness.hpp"
#include "runtime/runtime.hpp"
#include "vault/vault.hpp"
#include "testkit/skip.hpp"

namespace velk::code {
namespace {
using namespace velk::app::testing::preamble;
using json = nlohmann::json;

// Collects the raw text of the event stream on a thread of its own.
class EventStream {
 public:
  explicit EventStream(const Page& page) : client_("127.0.0.1", page.port) {
    client_.set_read_timeout(30s);
    thread_ = std::thread([this, token = page.token] {
      client_.Get("/events", {{"X-Velk-Token", token}}, [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        return !done_.load();
      });
    });
  }
  ~EventStream() {
    done_ = true;
    client_.stop();
    thread_.join();
  }
  bool has(const std::string& part) {
    std::lock_guard lock(mutex_);
    return text_.find(part) != std::string::npos;
  }

 private:
  httplib::Client client_;
  std::thread thread_;
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> done_{false};
};

class CodeProcess : public app::testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-code"));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  }
  // Runs a shell line on the host (test set-up only); true when it succeeded.
  static bool host(const std::string& line) { return std::system(line.c_str()) == 0; }
  fs::path sessions_dir() const { return home_ / ".velk" / "code" / "sessions"; }

  std::optional<Page> start(pid_t& pid) {
    std::size_t printed = read_file(stdout_path()).size();
    pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    return page_address(printed);
  }
  int quit(const Page& page, pid_t pid) {
    app::testing::post(page, "/quit", nullptr);
    return app::testing::wait_exit(pid);
  }
  // code_call with the answer's status: 200 and the value, or 422 and {"error"}.
  json code(const Page& page, const std::string& method, const json& params, int status = 200) {
    return app::testing::invoke(page, "code_call", {{"method", method}, {"params", params}}, status);
  }
};

TEST_F(CodeProcess, SessionsLiveInTheirFilesAcrossARestart) {
  // Before the first start: one good session file and one whose "mode" is not a text.
  fs::create_directories(sessions_dir());
  std::ofstream(sessions_dir() / "old.json")
      << R"({"id":"old","folder":"legacy","title":"Kept","created":10,"updated":20,"mode":"ask"})";
  const std::string damaged = R"({"id":"bad","folder":"x","title":"t","created":1,"updated":2,"mode":7})";
  std::ofstream(sessions_dir() / "bad.json") << damaged;

  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << read_file(stdout_path());
  EventStream events(*page);
  ASSERT_TRUE(wait_until([&] { return events.has(": connected") || events.has("data:"); }, 10s));

  json made = code(*page, "new_session", {{"folder", " demo "}, {"effort", "high"}, {"mode", "edits"}});
  ASSERT_TRUE(made.is_object()) << made.dump();
  std::string id = made["id"];
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(made["effort"], "high");
  auto file = sessions_dir() / (id + ".json");
  std::string expected =
      R"({"id":")" + id + R"(","folder":"demo","title":"New session","created":)" + made["created"].dump() +
      R"(,"updated":)" + made["updated"].dump() +
      R"(,"mode":"edits","model":"","effort":"high","messages":[],"history":[],"todos":[],"checkpoints":[],"allow":[],)"
      R"("stats":{"requests":0,"turns":0,"models":[],"chars_in":0,"chars_out":0,"tokens":0,"last_model":"","route":null,)"
      R"("context":{"limit":0,"system":0,"conversation":0,"tools":0,"summary":0,"memory":0,"skills":0,"mcp":0},)"
      R"("cost_usd":0.0},"read_times":{},"parent":""})";
  EXPECT_EQ(read_file(file), expected);

  json listed = code(*page, "sessions", json::object());
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], id);
  EXPECT_EQ(listed[1]["id"], "old");
  EXPECT_EQ(code(*page, "sessions", {{"folder", "legacy"}}).size(), 1u);

  json problems = code(*page, "damaged_sessions", json::object());
  ASSERT_EQ(problems.size(), 1u) << problems.dump();
  EXPECT_EQ(problems[0]["file"], "bad.json");
  EXPECT_EQ(problems[0]["copy"], "bad.json.damaged");
  EXPECT_EQ(read_file(sessions_dir() / "bad.json"), damaged);
  EXPECT_EQ(read_file(sessions_dir() / "bad.json.damaged"), damaged);
  EXPECT_NE(read_file(log_path()).find("Sitzungsdatei bad.json unlesbar"), std::string::npos);

  EXPECT_EQ(code(*page, "rename_session", {{"id", id}, {"title", "  Parser work  "}}), json({{"ok", true}}));
  EXPECT_NE(read_file(file).find(R"("title":"Parser work")"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return events.has(R"("title":"Parser work")") && events.has(R"("kind":"session")"); }));
  EXPECT_EQ(code(*page, "rename_session", {{"id", "nope"}, {"title", "x"}}, 422), json({{"error", "Session not found."}}));
  EXPECT_EQ(code(*page, "set_mode", {{"id", id}, {"mode", "sometimes"}}, 422), json({{"error", "unknown mode"}}));
  EXPECT_EQ(code(*page, "frobnicate", json::object(), 422), json({{"error", "unknown method 'frobnicate'"}}));
  // The turn loop answers a send: an empty message is refused before any turn starts.
  EXPECT_EQ(code(*page, "send", {{"id", id}, {"prompt", "   "}}, 422), json({{"error", "Write a message first."}}));

  EXPECT_EQ(code(*page, "delete_session", {{"id", "old"}}), json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(sessions_dir() / "old.json"));
  EXPECT_TRUE(wait_until([&] { return events.has(R"("kind":"removed","session":"old")"); })) << "removed event";
  EXPECT_EQ(app::testing::invoke(*page, "get_staged_files"), json::array());
  EXPECT_EQ(quit(*page, pid), 0);

  auto again = start(pid);
  ASSERT_TRUE(again);
  json after = code(*again, "sessions", json::object());
  ASSERT_EQ(after.size(), 1u) << after.dump();
  EXPECT_EQ(after[0]["title"], "Parser work");
  EXPECT_EQ(code(*again, "get_session", {{"id", id}})["mode"], "edits");
  EXPECT_EQ(quit(*again, pid), 0);
}

// The window's preview opens an address in the sandbox's own browser through the desktop (which
// starts for it): the desktop's last action names the address, and a failure comes back as the
// browser's own text, never as the missing operation.
TEST_F(CodeProcess, ThePreviewOpensTheAddressInTheSandboxBrowser) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << read_file(stdout_path());
  EXPECT_EQ(code(*page, "open_preview", json::object(), 422), json({{"error", "missing parameter 'url'"}}));
  const std::string url = "http://127.0.0.1:1/velk-preview-" + std::to_string(::getpid());
  // The desktop's start is slow on a busy machine: a client of its own with a long read limit.
  httplib::Client client("127.0.0.1", page->port);
  client.set_read_timeout(240s);
  auto res = client.Post("/invoke/code_call", {{"X-Velk-Token", page->token}},
                         json{{"method", "open_preview"}, {"params", {{"url", url}}}}.dump(), "application/json");
  ASSERT_TRUE(res);
  json answer = json::parse(res->body, nullptr, false);
  if (res->status == 200) {
    EXPECT_EQ(answer, json({{"ok", true}}));
  } else {
    EXPECT_EQ(res->status, 422);
    EXPECT_NE(answer.value("error", ""), "Not available yet: open_preview.") << res->body;
  }
  json status = app::testing::invoke(*page, "get_desktop_status");
  EXPECT_NE(status.value("last_action", "").find(url), std::string::npos) << status.dump() << "\n" << res->body;
}

// A sub-agent the code window saves keeps every tool it was saved with, the read-only shell
// (bash_ro) among them, and the window's list shows what was saved; a name the code agent has no
// tool of is refused. The real sandbox holds the definition files.
TEST_F(CodeProcess, ASavedSubAgentKeepsTheToolsItWasSavedWith) {
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << read_file(stdout_path());
  ASSERT_TRUE(code(*page, "create_folder", {{"name", "agents"}, {"git", false}}).contains("path"));
  const std::vector<std::pair<std::string, std::vector<std::string>>> saved = {
      {"reader", {"read", "grep", "bash_ro"}},
      {"lines", {"bash_ro"}},
      {"worker", {"read", "write", "patch", "bash_output", "kill", "tools_detail", "mcp"}},
  };
  for (const auto& [name, tools] : saved)
    EXPECT_EQ(code(*page, "agent_save", {{"folder", "agents"}, {"name", name}, {"description", "d"}, {"tools", tools}}),
              json({{"ok", true}}))
        << name;
  json listed = code(*page, "agents", {{"folder", "agents"}});
  for (const auto& [name, tools] : saved) {
    json found;
    for (const auto& a : listed)
      if (a.value("name", "") == name) found = a;
    ASSERT_TRUE(found.is_object()) << name << ": " << listed.dump();
    EXPECT_EQ(found["tools"], json(tools)) << name;
    EXPECT_EQ(found["read_only"], name != "worker") << name;
  }
  EXPECT_EQ(code(*page, "agent_save", {{"folder", "agents"}, {"name", "typo"}, {"tools", {"read", "bash_rw"}}}, 422),
            json({{"error", "Unknown tool name: bash_rw"}}));
  EXPECT_EQ(quit(*page, pid), 0);
}

// The same operations with the real sandbox: a project from a template, its files read, written
// and searched, a clone of a local bare repository, and a zip export approved into the workspace.
TEST_F(CodeProcess, ProjectsInTheSandbox) {
  if (!runtime::sandbox_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << read_file(stdout_path());
  EventStream events(*page);

  EXPECT_EQ(code(*page, "folders", json::object()), json::array());
  EXPECT_EQ(code(*page, "create_folder", {{"name", " web app "}, {"template", "web"}}),
            json({{"name", "web app"}, {"path", "/home/velk/code/web app"}}));
  json folders = code(*page, "folders", json::object());
  ASSERT_EQ(folders.size(), 1u) << folders.dump();
  EXPECT_EQ(folders[0]["name"], "web app");
  EXPECT_EQ(folders[0]["branch"], "main");
  EXPECT_EQ(folders[0]["git"], true);
  json tree = code(*page, "tree", {{"folder", "web app"}});
  std::vector<std::string> names;
  for (const json& e : tree) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"app.js", "index.html", "style.css"})) << tree.dump();

  EXPECT_EQ(code(*page, "save_text", {{"folder", "web app"}, {"path", "notes/todo.md"}, {"content", "- ship it\n"}}),
            json({{"ok", true}}));
  EXPECT_TRUE(wait_until([&] { return events.has(R"("folder":"web app","kind":"files")"); })) << "files event";
  EXPECT_EQ(code(*page, "read_text", {{"folder", "web app"}, {"path", "notes/todo.md"}})["content"], "- ship it\n");
  EXPECT_EQ(code(*page, "read_text", {{"folder", "web app"}, {"path", "../../.bashrc"}}, 422),
            json({{"error", "Only paths inside the folder."}}));
  json hits = code(*page, "search", {{"folder", "web app"}, {"query", "hello from velk"}});
  ASSERT_EQ(hits.size(), 1u) << hits.dump();
  EXPECT_EQ(hits[0]["path"], "index.html");
  EXPECT_EQ(code(*page, "fs", {{"folder", "web app"}, {"path", "notes"}, {"op", "rename"}, {"to", "docs/notes"}}),
            json({{"ok", true}}));
  json files = code(*page, "files", {{"folder", "web app"}});
  EXPECT_NE(std::find(files.begin(), files.end(), json("docs/notes/todo.md")), files.end()) << files.dump();

  // A session of the folder: its file, rename and delete.
  json made = code(*page, "new_session", {{"folder", "web app"}});
  std::string id = made["id"];
  EXPECT_EQ(made["mode"], "auto");
  auto file = sessions_dir() / (id + ".json");
  EXPECT_EQ(read_file(file).rfind(R"({"id":")" + id + R"(","folder":"web app","title":"New session",)", 0), 0u);
  EXPECT_EQ(code(*page, "rename_session", {{"id", id}, {"title", "Landing page"}}), json({{"ok", true}}));
  EXPECT_EQ(code(*page, "sessions", {{"folder", "web app"}})[0]["title"], "Landing page");
  EXPECT_EQ(code(*page, "delete_session", {{"id", id}}), json({{"ok", true}}));
  EXPECT_FALSE(fs::exists(file));

  // A bare repository made on the host and handed into the sandbox file by file.
  fs::path repo = home_ / "repo";
  ASSERT_TRUE(host("git init -q -b main '" + (repo / "work").string() + "' && cd '" + (repo / "work").string() +
                   "' && printf 'hello\\n' > README.md && git add README.md && git -c user.name=t -c "
                   "user.email=t@example.invalid commit -q -m first && git init -q --bare -b main '" +
                   (repo / "origin.git").string() + "' && git push -q '" + (repo / "origin.git").string() +
                   "' main 2>/dev/null"));
  for (const auto& entry : fs::recursive_directory_iterator(repo / "origin.git")) {
    std::string rel = fs::relative(entry.path(), repo / "origin.git").string();
    if (!entry.is_regular_file() || rel.starts_with("hooks/")) continue;
    json up = code(*page, "upload", {{"folder", "remote"}, {"path", "origin.git/" + rel},
                                     {"data", vault::base64_encode(read_file(entry.path()))}});
    ASSERT_TRUE(up.contains("path")) << up.dump();
  }
  EXPECT_EQ(code(*page, "clone", {{"url", "/home/velk/code/remote/origin.git"}, {"name", "copy"}}),
            json({{"name", "copy"}, {"path", "/home/velk/code/copy"}}));
  EXPECT_EQ(code(*page, "read_text", {{"folder", "copy"}, {"path", "README.md"}})["content"], "hello\n");
  EXPECT_EQ(code(*page, "clone", {{"url", "/home/velk/code/remote/origin.git"}, {"name", "copy"}}, 422),
            json({{"error", "exists"}}));
  // git@ and http:// addresses reach git (the .invalid host never resolves, so nothing leaves the
  // machine); forms that would run a program are refused with the reason.
  for (const auto& [url, folder] : {std::pair{"git@code.example.invalid:me/x.git", "x"},
                                    std::pair{"http://code.example.invalid/me/y.git", "y"}}) {
    const std::string error = code(*page, "clone", {{"url", url}}, 422)["error"];
    EXPECT_TRUE(error.starts_with(std::string("Cloning into '") + folder + "'...")) << url << ": " << error;
  }
  EXPECT_EQ(code(*page, "clone", {{"url", "ext::sh -c touch% /tmp/pwned"}}, 422),
            json({{"error", "Addresses of the form <helper>::<address> (such as ext::) run a program of their own; "
                            "they are refused."}}));

  // The zip export waits for the user's approval, then lands in the workspace folder.
  json staged = code(*page, "export_folder", {{"name", "web app"}});
  ASSERT_TRUE(staged.contains("id")) << staged.dump();
  EXPECT_EQ(staged["filename"], "web app.zip");
  EXPECT_EQ(staged["is_blocked"], false);
  json list = app::testing::invoke(*page, "get_staged_files");
  ASSERT_EQ(list.size(), 1u);
  json approved = app::testing::invoke(*page, "approve_and_export_file", {{"stagedId", staged["id"]}});
  EXPECT_EQ(approved["success"], true) << approved.dump();
  std::string zip = read_file(home_ / "VELK_Workspace" / "web app.zip");
  EXPECT_EQ(zip.substr(0, 2), "PK");
  EXPECT_EQ(app::testing::invoke(*page, "get_staged_files"), json::array());

  EXPECT_EQ(code(*page, "delete_folder", {{"name", "copy"}}), json({{"ok", true}}));
  EXPECT_EQ(code(*page, "folders", json::object()).size(), 2u);
  EXPECT_EQ(quit(*page, pid), 0);
}

}  // namespace
}  // namespace velk::code
