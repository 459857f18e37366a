// The installer task against a scripted sandbox that reads the generated scripts the way the
// sandbox would run them: it reports its installed sets to the status script, streams apt's
// status lines for an install and can hold a script until the test lets it go.
#include "toolsets/installer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <thread>

#include "helpers/unicode.hpp"
#include "toolsets/catalogue.hpp"
#include "toolsets/scripts.hpp"

namespace velk::toolsets {
namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return ready();
}

// The id after "=== install " or "=== remove " in a script.
std::string script_id(std::string_view script, std::string_view word) {
  auto at = script.find(word);
  if (at == std::string_view::npos) return {};
  auto rest = script.substr(at + word.size());
  return std::string(rest.substr(0, rest.find(' ')));
}

struct FakeSandbox {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = true;
  std::set<std::string> installed;  // what the status script finds
  std::set<std::string> image;
  std::set<std::string> failing_install, failing_remove;
  std::set<std::string> hold;      // scripts of these ids wait for release()
  std::vector<std::string> log;    // "install x", "remove x", "start", "shortcut x"
  std::map<std::string, std::string> remove_scripts;
  std::string last_start;

  void release(const std::string& id) {
    std::lock_guard lock(mutex);
    hold.erase(id);
    changed.notify_all();
  }
  void wait_hold(const std::string& id) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return !hold.contains(id); });
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex);
    return log;
  }

  SandboxAccess access() {
    SandboxAccess a;
    a.cached_ready = [this] {
      std::lock_guard lock(mutex);
      return ready;
    };
    a.probe_ready = a.cached_ready;
    a.run = [this](std::string_view user, std::string_view script, std::chrono::seconds limit)
        -> std::expected<SandboxOutput, std::string> {
      EXPECT_EQ(user, "root");
      if (script.starts_with("ok() {")) {
        EXPECT_EQ(limit, 60s);
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& id : installed) out += "INSTALLED " + id + "\n";
        for (const auto& id : image) out += "IMAGE " + id + "\n";
        return SandboxOutput{out, "", 1, 0};
      }
      if (auto id = script_id(script, "=== remove "); !id.empty()) {
        EXPECT_EQ(limit, 1800s);
        wait_hold(id);
        std::lock_guard lock(mutex);
        log.push_back("remove " + id);
        remove_scripts[id] = std::string(script);
        if (failing_remove.contains(id)) return SandboxOutput{"", "  E: cannot remove " + id + "\n", 1, 1};
        installed.erase(id);
        return SandboxOutput{"", "", 1, 0};
      }
      EXPECT_EQ(limit, 120s);
      std::lock_guard lock(mutex);
      log.push_back("start");
      last_start = std::string(script);
      return SandboxOutput{"", "", 1, 0};
    };
    a.run_streaming = [this](std::string_view user, std::string_view script, std::chrono::seconds limit,
                             const std::function<void(std::string_view)>& on_line)
        -> std::expected<SandboxOutput, std::string> {
      EXPECT_EQ(user, "root");
      EXPECT_EQ(limit, 3600s);
      auto id = script_id(script, "=== install ");
      on_line("dlstatus:1:20:Retrieving file 1 of 5\r");
      on_line("not a status line");
      on_line("pmstatus:" + id + ":50:Installing " + id);
      wait_hold(id);
      std::lock_guard lock(mutex);
      log.push_back("install " + id);
      if (failing_install.contains(id))
        return SandboxOutput{"", "--- /var/log/velk-tools.log ---\nE: Unable to locate package " + id + "\n", 1, 1};
      installed.insert(id);
      return SandboxOutput{"", "", 1, 0};
    };
    a.create_shortcut = [this](std::string_view program) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex);
      log.push_back("shortcut " + std::string(program));
      return {};
    };
    return a;
  }
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installer_ = std::make_shared<Installer>();
    installer_->sandbox = sandbox_.access();
    installer_->language = [] { return std::string("en"); };
  }
  nlohmann::ordered_json status() { return status_list(*installer_); }
  std::string state_of(const std::string& id) {
    auto s = status();
    for (const auto& item : s["items"])
      if (item["id"] == id) return item["state"];
    return "?";
  }
  bool idle() { return !status()["busy"].get<bool>(); }

  FakeSandbox sandbox_;
  std::shared_ptr<Installer> installer_;
};

TEST(AptStatus, Lines) {
  struct Case {
    const char* line;
    std::optional<float> progress;
    const char* message;
  } cases[] = {
      {"pmstatus:nodejs:50:Installing nodejs", 0.725f, "Installing nodejs"},
      {"dlstatus:1:20:Retrieving file 1 of 5", 0.09f, "Retrieving file 1 of 5"},
      {"dlstatus:1:250:x", 1.0f, "x"},
      {"pmstatus:p:0:a:b: c ", 0.45f, "a:b: c"},
      {"pmerror:x:50:y", std::nullopt, ""},
      {"dlstatus:1:abc:x", std::nullopt, ""},
      {"dlstatus:1:20", std::nullopt, ""},
      {"dlstatusx:1:20:x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_apt_status(c.line);
    ASSERT_EQ(r.has_value(), c.progress.has_value()) << c.line;
    if (!r) continue;
    EXPECT_NEAR(r->first, *c.progress, 1e-6) << c.line;
    EXPECT_EQ(r->second, c.message) << c.line;
  }
}

TEST_F(InstallerTest, StartsIdle) {
  auto s = status();
  EXPECT_EQ(s.dump().substr(0, 84), R"({"busy":false,"sandbox_ready":true,"current":null,"progress":null,"detail":"","items)");
  ASSERT_EQ(s["items"].size(), 22u);
  for (const auto& item : s["items"]) {
    EXPECT_EQ(item["state"], "missing");
    EXPECT_EQ(item["error"], "");
  }
  EXPECT_EQ(s["items"].back()["id"], "zorvo-launcher");
}

TEST_F(InstallerTest, InstallsWithQueueAndProgress) {
  sandbox_.hold = {"node", "python"};
  start_install(installer_, {"node", "python"});
  ASSERT_TRUE(wait_until([&] { return status()["detail"] == "Installing node"; }));
  auto s = status();
  EXPECT_TRUE(s["busy"].get<bool>());
  EXPECT_EQ(s["current"], "node");
  EXPECT_EQ(s["progress"].dump(), "0.725");
  EXPECT_EQ(state_of("node"), "installing");
  EXPECT_EQ(state_of("python"), "queued");
  sandbox_.release("node");
  ASSERT_TRUE(wait_until([&] { return status()["current"] == "python"; }));
  EXPECT_EQ(state_of("node"), "installed");
  EXPECT_EQ(state_of("python"), "installing");
  sandbox_.release("python");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  s = status();
  EXPECT_EQ(s["current"], nullptr);
  EXPECT_EQ(s["progress"], nullptr);
  EXPECT_EQ(s["detail"], "");
  EXPECT_EQ(state_of("node"), "installed");
  EXPECT_EQ(state_of("python"), "installed");
  EXPECT_EQ(sandbox_.entries(), (std::vector<std::string>{"install node", "install python"}));  // no start script
}

TEST_F(InstallerTest, PendingSelectionsKeepOnlyTheLast) {
  sandbox_.hold = {"web"};
  start_install(installer_, {"web"});
  ASSERT_TRUE(wait_until([&] { return state_of("web") == "installing"; }));
  start_install(installer_, {"web", "java"});
  start_install(installer_, {"web", "media"});
  sandbox_.release("web");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(sandbox_.entries(), (std::vector<std::string>{"install web", "start", "install media", "start"}));
  EXPECT_EQ(state_of("java"), "missing");
  EXPECT_NE(sandbox_.last_start.find("( [ -x /usr/sbin/apache2 ] || exit 0\n"), std::string::npos);
}

TEST_F(InstallerTest, RemovalsKeepImageSetsAndNeededPackages) {
  sandbox_.installed = {"web", "python", "build", "node"};
  sandbox_.image = {"node"};
  start_install(installer_, {"python"});
  ASSERT_TRUE(wait_until([&] { return idle() && !sandbox_.entries().empty(); }));
  EXPECT_EQ(sandbox_.entries(), (std::vector<std::string>{"remove web", "remove build"}));
  EXPECT_EQ(state_of("node"), "installed");
  EXPECT_EQ(state_of("web"), "missing");
  // build-essential stays: python still needs it.
  const auto& build = sandbox_.remove_scripts["build"];
  EXPECT_NE(build.find("for p in 'cmake' 'pkg-config'"), std::string::npos) << build;
  EXPECT_EQ(build.find("'build-essential'"), std::string::npos);

  start_install(installer_, {});
  ASSERT_TRUE(wait_until([&] { return idle() && sandbox_.entries().size() == 3; }));
  EXPECT_EQ(sandbox_.entries().back(), "remove python");
  EXPECT_EQ(state_of("node"), "installed");
}

TEST_F(InstallerTest, CreativeAppBringsTheLauncher) {
  start_install(installer_, {"zorv-pdf"});
  ASSERT_TRUE(wait_until([&] { return idle() && sandbox_.entries().size() == 3; }));
  EXPECT_EQ(sandbox_.entries(),
            (std::vector<std::string>{"install zorv-pdf", "install zorvo-launcher", "shortcut zorvo-launcher"}));
  start_install(installer_, {"web"});
  ASSERT_TRUE(wait_until([&] { return idle() && sandbox_.entries().size() == 7; }));
  auto entries = sandbox_.entries();
  EXPECT_EQ(std::vector<std::string>(entries.begin() + 3, entries.end()),
            (std::vector<std::string>{"install web", "remove zorv-pdf", "remove zorvo-launcher", "start"}));
}

TEST_F(InstallerTest, FailuresAndRetries) {
  sandbox_.failing_install = {"java"};
  start_install(installer_, {"java"});
  ASSERT_TRUE(wait_until([&] { return idle() && !sandbox_.entries().empty(); }));
  EXPECT_EQ(state_of("java"), "failed");
  auto item = status()["items"][5];
  EXPECT_EQ(item["error"], "--- /var/log/velk-tools.log ---\nE: Unable to locate package java");

  // Selected again: the error is gone at planning and the install is retried.
  sandbox_.failing_install.clear();
  sandbox_.hold = {"java"};
  start_install(installer_, {"java"});
  ASSERT_TRUE(wait_until([&] { return state_of("java") == "installing"; }));
  EXPECT_EQ(status()["items"][5]["error"], "");
  sandbox_.release("java");
  ASSERT_TRUE(wait_until([&] { return idle() && state_of("java") == "installed"; }));

  // A failed removal keeps the set installed with its error.
  sandbox_.failing_remove = {"java"};
  start_install(installer_, {});
  ASSERT_TRUE(wait_until([&] { return idle() && state_of("java") == "failed"; }));
  EXPECT_EQ(status()["items"][5]["error"], "E: cannot remove java");
}

TEST_F(InstallerTest, NoSandboxNoChange) {
  sandbox_.ready = false;
  sandbox_.installed = {"web"};
  start_install(installer_, {"node"});
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_TRUE(sandbox_.entries().empty());
  EXPECT_EQ(state_of("node"), "missing");
  EXPECT_FALSE(status()["sandbox_ready"].get<bool>());

  auto nothing = std::make_shared<Installer>();
  start_install(nothing, {"node"});
  ASSERT_TRUE(wait_until([&] { return !status_list(*nothing)["busy"].get<bool>(); }));
  EXPECT_EQ(status_list(*nothing)["items"][1]["state"], "missing");
}

TEST_F(InstallerTest, WaitingInstall) {
  installer_->wait_period = 5ms;
  const std::vector<std::string> stored = {"python"};
  auto done = install_and_wait(installer_, "zorv-sheet", stored);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(state_of("zorv-sheet"), "installed");
  EXPECT_EQ(state_of("python"), "installed");
  EXPECT_EQ(stored, (std::vector<std::string>{"python"}));

  // The requested set stays selected for later runs of this program run.
  start_install(installer_, {"python"});
  ASSERT_TRUE(wait_until([&] { return idle(); }));
  EXPECT_EQ(state_of("zorv-sheet"), "installed");

  sandbox_.failing_install = {"zorv-cad"};
  auto failed = install_and_wait(installer_, "zorv-cad", stored);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "--- /var/log/velk-tools.log ---\nE: Unable to locate package zorv-cad");

  sandbox_.hold = {"zorv-film"};
  installer_->max_waits = 3;
  auto slow = install_and_wait(installer_, "zorv-film", stored);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "timeout");
  sandbox_.release("zorv-film");
  ASSERT_TRUE(wait_until([&] { return idle(); }));
}

}  // namespace
}  // namespace velk::toolsets
