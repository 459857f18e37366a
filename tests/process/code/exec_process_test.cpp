// The built program with its real sandbox, driven over the bridge as the code window drives it:
// the file tree marks what git ignores, a search finds lines and reports a broken pattern as an
// error, the background-process list and its stop answer, and a project's snapshot store moves
// with its folder and goes with it.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "code/snapshot/snapshot.hpp"
#include "testkit/skip.hpp"

namespace velk::code::exec {
namespace {
using namespace velk::app::testing::preamble;
using json = nlohmann::json;

bool bwrap_installed() { return ::access("/usr/bin/bwrap", X_OK) == 0 || ::access("/bin/bwrap", X_OK) == 0; }

class CodeWindowProcess : public app::testing::ProgramFixture {
 protected:
  void SetUp() override {
    if (!bwrap_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    ASSERT_NO_FATAL_FAILURE(make_home("velk-codeexec"));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  }
  std::string output() const { return read_file(stdout_path()) + read_file(log_path()); }
  // The sandbox's /home/velk as the host sees it.
  fs::path sandbox_home() const { return home_ / ".velk" / "sandbox" / "home" / "velk"; }
  // A code operation over the bridge: the answer, or the error text with its status.
  std::pair<int, json> code(const Page& page, const std::string& method, const json& params) {
    auto res = app::testing::post(page, "/invoke/code_call", {{"method", method}, {"params", params}});
    if (!res) return {0, json()};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
};

TEST_F(CodeWindowProcess, TreeSearchProcessesAndSnapshotsOverTheBridge) {
  pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
  ASSERT_GT(pid, 0);
  auto page = page_address(0);
  ASSERT_TRUE(page) << output();
  json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = app::testing::invoke(*page, "get_sandbox_status");
        return status.is_object() && status["state"] == "ready";
      },
      60s, 100ms))
      << status.dump() << "\n" << output();

  auto [made, folder] = code(*page, "create_folder", {{"name", "app"}, {"git", true}});
  ASSERT_EQ(made, 200) << folder.dump() << "\n" << output();
  for (const auto& [path, content] : std::map<std::string, std::string>{
           {".gitignore", "*.log\n"}, {"run.log", "TODO not here\n"}, {"notes.md", "TODO one\nTODO two\n"}}) {
    auto [saved, answer] = code(*page, "save_text", {{"folder", "app"}, {"path", path}, {"content", content}});
    ASSERT_EQ(saved, 200) << path << ": " << answer.dump();
  }

  auto [listed, tree] = code(*page, "tree", {{"folder", "app"}, {"path", ""}});
  ASSERT_EQ(listed, 200) << tree.dump();
  std::map<std::string, bool> ignored;
  for (const json& e : tree) ignored[e["name"]] = e["ignored"];
  EXPECT_EQ(ignored, (std::map<std::string, bool>{{".gitignore", false}, {"notes.md", false}, {"run.log", true}}))
      << tree.dump();

  auto [searched, hits] = code(*page, "search", {{"folder", "app"}, {"query", "todo"}, {"regex", false}, {"case", false}});
  ASSERT_EQ(searched, 200) << hits.dump();
  ASSERT_EQ(hits.size(), 2u) << "the ignored file is not searched: " << hits.dump();
  EXPECT_EQ(hits[0]["path"], "notes.md");
  auto [broken, why] = code(*page, "search", {{"folder", "app"}, {"query", "("}, {"regex", true}});
  EXPECT_EQ(broken, 422) << "a broken pattern is an error, not \"nothing found\": " << why.dump();

  auto [jobs_status, jobs] = code(*page, "processes", {{"session", ""}});
  EXPECT_EQ(jobs_status, 200);
  EXPECT_EQ(jobs, json::array());
  auto [gone, report] = code(*page, "kill_process", {{"id", "bg1234"}});
  EXPECT_EQ(gone, 200) << report.dump();
  EXPECT_EQ(report, (json{{"output", "Process bg1234: unknown"}}));
  auto [refused, answer] = code(*page, "kill_process", {{"id", "bg-1;reboot"}});
  EXPECT_EQ(refused, 422) << answer.dump();
  EXPECT_NE(answer.dump().find("Unknown process id: bg-1;reboot"), std::string::npos) << answer.dump();

  // A snapshot store of the folder (as a turn leaves it) follows the rename and goes with the folder.
  auto store_of = [&](const std::string& project) {
    return sandbox_home() / fs::path(snapshot::store_folder(project)).lexically_relative("/home/velk");
  };
  auto up = app::testing::invoke(*page, "upload_to_folder",
                                 {{"dir", snapshot::store_folder("/home/velk/code/app") + "/"},
                                  {"name", "HEAD"},
                                  {"dataB64", "cmVmOiByZWZzL2hlYWRzL21haW4K"}});
  ASSERT_TRUE(fs::exists(store_of("/home/velk/code/app") / "HEAD")) << up.dump();
  auto [renamed, r] = code(*page, "rename_folder", {{"name", "app"}, {"to", "app2"}});
  ASSERT_EQ(renamed, 200) << r.dump();
  EXPECT_FALSE(fs::exists(store_of("/home/velk/code/app")));
  EXPECT_EQ(read_file(store_of("/home/velk/code/app2") / "HEAD"), "ref: refs/heads/main\n");
  auto [deleted, d] = code(*page, "delete_folder", {{"name", "app2"}});
  ASSERT_EQ(deleted, 200) << d.dump();
  EXPECT_FALSE(fs::exists(store_of("/home/velk/code/app2")));
  EXPECT_FALSE(fs::exists(sandbox_home() / "code" / "app2"));
}

}  // namespace
}  // namespace velk::code::exec
