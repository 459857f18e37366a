// A fresh machine's way to a working sandbox, through the built program: in a home of its own,
// `provision_sandbox` sets up the Debian root (the tests' root cache stands in for Debian's archive,
// which its fixture built once on this machine), the guard is in force in the sandbox's network,
// and the chat agent installs a package with apt as root and runs it, as it would for a user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "testkit/root_cache.hpp"
#include "testkit/stub_server.hpp"

namespace velk::app {
namespace {
using namespace velk::app::testing::preamble;

class DebianSandbox : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(make_home("velk-debian"));
    env_.insert(env_.end(), {"VELK_CLOUD_URL=http://127.0.0.1:9", "VELK_ENDPOINT_SANDBOX_IMAGES=http://127.0.0.1:9",
                             "VELK_SANDBOX_ROOT_CACHE=" + testkit::root_cache_dir().string(),
                             std::string("VELK_SANDBOX_ROOT_PRELOAD=") + testkit::kPreloadedPackage});
  }
  // Starts the program and sets the sandbox up from the archive (the tests' cached root); its page.
  void start_provisioned(std::optional<Page>& page) {
    const pid_t pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    ASSERT_GT(pid, 0);
    page = page_address(0);
    ASSERT_TRUE(page) << read_file(stdout_path());
    int status = 0;
    provisioned_ = testing::invoke_long(*page, "provision_sandbox", status, std::chrono::minutes(20));
    ASSERT_EQ(status, 200) << provisioned_.dump() << "\n" << read_file(log_path());
  }

  testkit::OllamaStub model_;
  json provisioned_;  // what the set-up answered
};

TEST_F(DebianSandbox, ProvisionedFromTheArchiveThenTheAgentInstallsAndRunsAPackage) {
  std::optional<Page> page;
  ASSERT_NO_FATAL_FAILURE(start_provisioned(page));
  EXPECT_EQ(provisioned_, "Debian 12 Xfce is set up.");
  const std::string log = read_file(log_path());
  EXPECT_NE(log.find("Debian-Wurzel aus dem Vorrat"), std::string::npos) << "imported from the cache, not built again";
  EXPECT_TRUE(fs::exists(home_ / ".velk" / "sandbox_distro" / "rootfs" / "usr" / "bin" / "apt-get"));

  json after = testing::invoke(*page, "get_sandbox_status");
  EXPECT_EQ(after["state"], "ready") << after.dump();
  EXPECT_EQ(after["provisioned"], true);
  EXPECT_NE(after["os_name"].get<std::string>().find("Debian GNU/Linux 12"), std::string::npos) << after.dump();

  // The guard's rules are in force in the sandbox's own network before its way out opens.
  json engine = testing::invoke(*page, "sandbox_engine_info");
  EXPECT_EQ(engine["guard"]["state"], "applied") << engine.dump();
  EXPECT_EQ(engine["guard"]["network"], true) << engine.dump();

  // The agent installs a package through the sandbox's installation and runs the program.
  testing::use_stub_model(*page, model_.base_url(), "1:stub-model");
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("install_packages", testkit::kPreloadedPackage))));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", "hello"))));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: Installed.")));
  json started = testing::invoke(*page, "start_agent_task",
                                 {{"prompt", "Install hello and run it"}, {"chat", "c-debian"}, {"history", json::array()}});
  EXPECT_TRUE(started.is_null()) << started.dump();
  ASSERT_TRUE(testing::wait_until([&] { return testing::invoke(*page, "get_agent_state")["status"] == "completed"; },
                                  5min, 100ms))
      << testing::invoke(*page, "get_agent_state").dump() << read_file(log_path());
  json steps = testing::invoke(*page, "get_agent_steps");
  std::map<std::string, json> by_tool;
  for (const auto& st : steps) by_tool[st["tool"].get<std::string>()] = st;
  ASSERT_TRUE(by_tool.contains("install_packages")) << steps.dump();
  EXPECT_TRUE(by_tool["install_packages"]["ok"]) << by_tool["install_packages"].dump();
  EXPECT_NE(by_tool["install_packages"]["output"].get<std::string>().find("Setting up hello"), std::string::npos)
      << by_tool["install_packages"].dump();
  EXPECT_NE(by_tool["install_packages"]["output"].get<std::string>().find("exit code: 0"), std::string::npos);
  ASSERT_TRUE(by_tool.contains("run_command"));
  EXPECT_NE(by_tool["run_command"]["output"].get<std::string>().find("Hello, world!"), std::string::npos)
      << by_tool["run_command"].dump();
  EXPECT_TRUE(fs::exists(home_ / ".velk" / "sandbox_distro" / "rootfs" / "usr" / "bin" / "hello"));
}

// The browser on the live desktop of the Debian sandbox keeps what it saves encrypted by the
// session's Secret Service (gnome-keyring, unlocked with the program's own keyring password): a
// cookie set on a page survives a restart of the browser, its stored value carries the keyring's
// mark ("v11", where the clear fallback writes "v10"), and the keyring holds the browser's key,
// the same key that encrypts its saved passwords.
TEST_F(DebianSandbox, TheBrowsersSavedSecretsSurviveARestartInTheSessionsKeyring) {
  std::optional<Page> page;
  ASSERT_NO_FATAL_FAILURE(start_provisioned(page));
  int status = 0;
  json desktop = testing::invoke_long(*page, "start_desktop", status, std::chrono::minutes(10));
  ASSERT_EQ(status, 200) << desktop.dump() << "\n" << read_file(log_path());
  ASSERT_EQ(desktop["state"], "running") << desktop.dump();

  const std::string site =
      "mkdir -p /tmp/site && cd /tmp/site && "
      "printf '%s' '<html><head><title>set</title></head><body><script>document.cookie=\"saved=kept-secret; "
      "max-age=864000; path=/\"; document.body.append(\"set \" + document.cookie);</script></body></html>' > set.html && "
      "printf '%s' '<html><head><title>get</title></head><body><p id=\"c\">none</p><script>"
      "document.getElementById(\"c\").textContent = \"cookie: \" + document.cookie;</script></body></html>' > get.html && "
      // The first page answers after 3 s: what the agent is shown is that page, not the browser's
      // first empty one, however slowly the page comes.
      "printf '%s\\n' 'import functools, http.server, time' 'class H(http.server.SimpleHTTPRequestHandler):' "
      "'    def do_GET(self):' '        time.sleep(3 if \"slow\" in self.path else 0)' '        super().do_GET()' "
      "'http.server.ThreadingHTTPServer((\"127.0.0.1\", 18766), functools.partial(H, directory=\"/tmp/site\")).serve_forever()' "
      "> /tmp/serve.py && "
      "(setsid -f python3 /tmp/serve.py >/tmp/site.log 2>&1 </dev/null) && "
      "for i in $(seq 300); do python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 18766), 1)' 2>/dev/null "
      "&& exit 0; sleep 0.1; done; exit 1";
  // The browser was closed through its window, as a person closes it; it is gone before the look
  // (waited for up to two minutes: its exit is slow on a loaded machine, and a gone one ends the wait).
  // ("[c]" keeps pgrep from finding this very line among the shell's own arguments.)
  const std::string restart_and_look =
      "for i in $(seq 600); do pgrep -f '/usr/lib/chromium/[c]hromium' >/dev/null || break; sleep 0.2; done; "
      "pgrep -f '/usr/lib/chromium/[c]hromium' >/dev/null && echo 'the browser is still running'; "
      "DBUS_SESSION_BUS_ADDRESS=$(cat /run/velk-session/bus) secret-tool search --all application chromium 2>&1 | grep label; "
      "python3 -c 'import sqlite3, glob; p = (glob.glob(\"/home/velk/.chromium/Default/Network/Cookies\") + "
      "glob.glob(\"/home/velk/.chromium/Default/Cookies\"))[0]; c = sqlite3.connect(p); print(\"stored\", "
      "[bytes(v[:3]) for (v,) in c.execute(\"select encrypted_value from cookies where name = ?\", (\"saved\",))])'";
  testing::use_stub_model(*page, model_.base_url(), "1:stub-model", {{"autonomy", "free"}});
  for (const std::string& reply : {react("run_command", site), react("open_url", "http://127.0.0.1:18766/set.html?slow"),
                                   react("close_window", "set"), react("run_command", restart_and_look),
                                   react("open_url", "http://127.0.0.1:18766/get.html"),
                                   std::string("Thought: done\nFinal Answer: The cookie is kept.")})
    model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(reply)));
  json started = testing::invoke(*page, "start_agent_task",
                                 {{"prompt", "Check that the browser keeps a cookie"}, {"chat", "c-keyring"}, {"history", json::array()}});
  EXPECT_TRUE(started.is_null()) << started.dump();
  // Lines with inline Python are not read through, so the agent asks; the user says yes.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        const json state = testing::invoke(*page, "get_agent_state");
        if (state["status"] == "asking") testing::answer_open_question(*page, "ja");
        return state["status"] == "completed";
      },
      10min, 200ms))
      << testing::invoke(*page, "get_agent_state").dump() << read_file(log_path());
  const json steps = testing::invoke(*page, "get_agent_steps");
  // The output of the step whose input holds `part`.
  auto output_of = [&](const std::string& part) {
    for (const auto& st : steps)
      if (st.value("input", "").find(part) != std::string::npos) return st.value("output", "");
    return std::string();
  };
  EXPECT_NE(output_of("18766/set.html").find("set saved=kept-secret"), std::string::npos) << steps.dump();
  const std::string looked = output_of("secret-tool");
  EXPECT_EQ(looked.find("still running"), std::string::npos) << looked;
  EXPECT_NE(looked.find("label = Chromium Safe Storage"), std::string::npos) << looked;
  EXPECT_NE(looked.find("stored [b'v11']"), std::string::npos) << "encrypted with the keyring's key: " << looked;
  EXPECT_NE(output_of("18766/get.html").find("cookie: saved=kept-secret"), std::string::npos)
      << "kept over the restart: " << steps.dump();
  EXPECT_TRUE(fs::exists(home_ / ".velk" / "sandbox-keyring.key"));
}

}  // namespace
}  // namespace velk::app
