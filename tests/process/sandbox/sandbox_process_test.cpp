// The built program with its real sandbox, driven over the bridge as the window drives it: a
// command runs as velk with its home and without the host's processes or folders, the status and
// resource commands answer, the browser's confinement is installed at the start, a binary file
// goes in and out, the sandbox survives a restart of its runner, and quitting leaves no sandbox
// process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "process/program_harness.hpp"
#include "process/sandbox/zip_entry.hpp"
#include "testkit/skip.hpp"

namespace velk::app {
namespace {
using namespace velk::app::testing::preamble;

bool bwrap_installed() { return ::access("/usr/bin/bwrap", X_OK) == 0 || ::access("/bin/bwrap", X_OK) == 0; }

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(n >> k) & 63]);
  }
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

using testing::zip_entry;

// Living processes whose parent is this test process; ended ones are reaped first.
std::set<pid_t> my_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::set<pid_t> out;
  const std::string mine = "\nPPid:\t" + std::to_string(::getpid()) + "\n";
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path() / "status").find(mine) != std::string::npos) out.insert(std::stoi(name));
  }
  return out;
}

std::string describe(const std::set<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) {
    std::string cmd = read_file(fs::path("/proc") / std::to_string(p) / "cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    out += std::to_string(p) + ": " + cmd + "\n";
  }
  return out;
}

class SandboxProcess : public testing::ProgramFixture {
 protected:
  void SetUp() override {
    if (!bwrap_installed()) VELK_SKIP_OR_FAIL() << "no bubblewrap";
    // Orphans of the program come to this process, so that none can hide from the last check.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_NO_FATAL_FAILURE(make_home("velk-sandbox"));
    env_.push_back("VELK_CLOUD_URL=http://127.0.0.1:9");
  }
  void TearDown() override {
    ProgramFixture::TearDown();
    for (pid_t child : my_children()) ::kill(child, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  std::optional<Page> start(pid_t& pid) {
    std::size_t printed = read_file(stdout_path()).size();
    pid = spawn({VELK_BINARY, "--headless"}, env_, stdout_path());
    if (pid < 0) return std::nullopt;
    return page_address(printed);
  }
  std::string output() const { return read_file(stdout_path()) + read_file(log_path()); }
  fs::path data() const { return home_ / ".velk"; }
};

TEST_F(SandboxProcess, CommandsFilesStatusAndACleanExit) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << output();

  // The start-up detection finds the sandbox on the host's folders ready.
  json status;
  ASSERT_TRUE(wait_until(
      [&] {
        status = testing::invoke(*page, "get_sandbox_status");
        return status.is_object() && status["state"] == "ready";
      },
      60s, 100ms))
      << status.dump() << "\n" << output();
  EXPECT_EQ(status["provisioned"], true);
  EXPECT_EQ(status["workspace"], "/home/velk/workspace");

  // The start's program confinement runs its real script: the desktop's wrappers are in place and
  // confinement is on.
  ASSERT_TRUE(wait_until([&] { return output().find("Browser und Zorvo eingeschränkt: ja") != std::string::npos; }, 60s,
                         100ms))
      << output();
  const fs::path usr_local = data() / "sandbox" / "usr-local";
  EXPECT_NE(read_file(usr_local / "lib" / "velk" / "confine").find("bwrap --ro-bind / /"), std::string::npos);
  EXPECT_NE(read_file(usr_local / "bin" / "chromium").find("/usr/local/lib/velk/confine /usr/bin/chromium"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(data() / "sandbox" / "etc" / "velk" / "no-confine"));

  // What an agent command gets, as the diagnosis records it.
  const fs::path zip = home_ / "diagnosis.zip";
  testing::invoke(*page, "save_diagnosis", {{"path", zip.string()}, {"withTasks", false}});
  auto system = json::parse(zip_entry(read_file(zip), "system.json"), nullptr, false);
  ASSERT_TRUE(system.is_object()) << read_file(zip).size();
  const json& check = system["runtime"]["check"];
  EXPECT_EQ(check["ok"], true) << check.dump();
  EXPECT_EQ(check["uid"], 31337);
  EXPECT_EQ(check["home"], "/home/velk");
  EXPECT_EQ(check["workspace"], "/home/velk/workspace");
  EXPECT_EQ(check["host_folders_writable"], false);
  // The sandbox's own: its first process, the runners, their waiting shells and the check itself.
  EXPECT_LT(check["processes"].get<int>(), 30) << "the host's processes are not seen";
  EXPECT_EQ(system["sandbox"]["state"], "ready");
  // What this computer has of the runtime, as the window's set-up shows it.
  const json wsl = testing::invoke(*page, "get_wsl_status");
  EXPECT_EQ(system["runtime"]["engine"], "bubblewrap");
  EXPECT_EQ(system["runtime"]["installed"], wsl["installed"]) << system["runtime"].dump();
  EXPECT_EQ(system["runtime"]["missing"], wsl["missing"]);
  EXPECT_EQ(system["runtime"]["kernel_version"], wsl["kernel_version"]);
  // The desktop as the window reads it: its message in the user's language, never left empty.
  const json desktop = testing::invoke(*page, "get_desktop_status");
  EXPECT_EQ(system["desktop"]["state"], desktop["state"]);
  EXPECT_EQ(system["desktop"]["message"], desktop["message"]) << system["desktop"].dump();
  EXPECT_FALSE(desktop.value("message", "").empty()) << desktop.dump();
  auto files = testing::invoke(*page, "diagnosis_files", {{"withTasks", false}});
  ASSERT_TRUE(files.is_array());
  EXPECT_TRUE(files[0].get<std::string>().starts_with("system.json ("));

  auto usage = testing::invoke(*page, "get_sandbox_usage");
  EXPECT_GT(usage["cpus"].get<int>(), 0) << usage.dump();
  EXPECT_GT(usage["mem_total"].get<double>(), 0);
  auto limits = testing::invoke(*page, "get_sandbox_limits");
  EXPECT_EQ(limits, json::parse(R"({"memory_gb":0,"processors":0,"own":[],"supported":true})"))
      << "the Linux sandbox's limits, none chosen yet";

  // A binary file in and out.
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7919) & 0xFF));
  const std::string name = "data-" + std::to_string(pid) + ".bin";
  auto path = testing::invoke(*page, "upload_to_folder",
                              {{"dir", "/home/velk/Desktop/"}, {"name", name}, {"dataB64", base64(bytes)}});
  EXPECT_EQ(path, "/home/velk/Desktop/" + name);
  EXPECT_EQ(read_file(data() / "sandbox" / "home" / "velk" / "Desktop" / name), bytes)
      << "the home lies in the data folder";
  auto listing = testing::invoke(*page, "list_sandbox_dir", {{"path", "/home/velk/Desktop"}});
  ASSERT_TRUE(listing.is_array() && listing.size() == 1) << listing.dump();
  EXPECT_EQ(listing[0], (json{{"name", name}, {"dir", false}, {"size", 4096}}));

  // The runner ends: the next command starts a new one. This run's runner is the one whose root
  // holds this run's file.
  bool killed = false;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (read_file(entry.path() / "cmdline").find("/usr/local/lib/velk/runner") == std::string::npos) continue;
    if (!fs::exists(entry.path() / "root" / "home" / "velk" / "Desktop" / name, ec)) continue;
    killed = ::kill(std::stoi(entry.path().filename().string()), SIGKILL) == 0 || killed;
  }
  EXPECT_TRUE(killed) << "the runner of this run was found";
  // A request already on its way to the ended runner fails with the channel's end; the ones after
  // it go to a new runner.
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = testing::post(*page, "/invoke/list_sandbox_dir", {{"path", "/home/velk/Desktop"}});
        return r && r->status == 200;
      },
      30s, 100ms));
  auto fetched = testing::invoke(*page, "fetch_from_sandbox", {{"path", " /home/velk/Desktop/" + name + "/ "}});
  EXPECT_TRUE(fetched.is_null()) << fetched.dump();
  // The file waits in the window's staging list under its path below the home. ".bin" is a
  // blocked type: its approval is refused with the reason until the settings allow the type.
  json staged = testing::invoke(*page, "get_staged_files");
  ASSERT_TRUE(staged.is_array() && staged.size() == 1) << staged.dump();
  EXPECT_EQ(staged[0]["relative_path"], "Desktop/" + name);
  EXPECT_EQ(staged[0]["is_binary"], true);
  EXPECT_EQ(staged[0]["size_bytes"], 4096);
  EXPECT_EQ(staged[0]["is_blocked"], true);
  json refused = testing::invoke(*page, "approve_and_export_file", {{"stagedId", staged[0]["id"]}}, 422);
  EXPECT_EQ(refused["error"], staged[0]["block_reason"]) << refused.dump();
  EXPECT_EQ(testing::invoke(*page, "reject_staged_file", {{"stagedId", staged[0]["id"]}}), true);
  testing::invoke(*page, "set_settings", {{"patch", {{"file_blacklist", {".exe"}}}}});
  EXPECT_TRUE(testing::invoke(*page, "fetch_from_sandbox", {{"path", "/home/velk/Desktop/" + name}}).is_null());
  staged = testing::invoke(*page, "get_staged_files");
  ASSERT_TRUE(staged.is_array() && staged.size() == 1) << staged.dump();
  EXPECT_EQ(staged[0]["is_blocked"], false);
  json exported = testing::invoke(*page, "approve_and_export_file", {{"stagedId", staged[0]["id"]}});
  EXPECT_EQ(exported["success"], true) << exported.dump();
  EXPECT_EQ(read_file(home_ / "VELK_Workspace" / "Desktop" / name), bytes) << "the same bytes come out";

  // Refusals.
  auto outside = testing::invoke(*page, "list_sandbox_dir", {{"path", "/etc"}}, 422);
  EXPECT_EQ(outside["error"], "Invalid file name.");
  auto big = testing::invoke(*page, "upload_to_sandbox", {{"name", "x"}, {"dataB64", "a"}}, 422);
  EXPECT_EQ(big["error"], "Invalid input length: 1");

  // Quitting ends the sandbox with the program: nothing of it is left.
  auto res = testing::post(*page, "/quit", nullptr);
  ASSERT_TRUE(res);
  EXPECT_EQ(wait_exit(pid, 30s), 0) << output();
  EXPECT_TRUE(wait_until([] { return my_children().empty(); }, 10s, 50ms))
      << "left behind: " << describe(my_children()) << "\n" << output();
  EXPECT_NE(output().find("Abschluss 4/7: Sandbox anhalten: erledigt"), std::string::npos)
      << output();
}

// The window's "update the sandbox programs": apt's upgrade runs as root in the sandbox (a stub
// apt-get in the sandbox's own /usr/local/bin reports three upgrades), and afterwards the creative
// apps are linked into the user's program folder again.
TEST_F(SandboxProcess, AnUpgradeOfTheSandboxProgramsLinksTheCreativeAppsAgain) {
  pid_t pid = -1;
  auto page = start(pid);
  ASSERT_TRUE(page) << output();
  ASSERT_TRUE(wait_until([&] { return testing::invoke(*page, "get_sandbox_status")["state"] == "ready"; }, 60s, 100ms))
      << output();
  const fs::path bin = data() / "sandbox" / "usr-local" / "bin";
  fs::create_directories(bin);
  {
    std::ofstream apt(bin / "apt-get");
    apt << "#!/bin/sh\necho \"apt-get $*\" >> /tmp/apt-calls\n"
           "case \"$*\" in *upgrade*) echo '3 upgraded, 0 newly installed, 0 to remove';; esac\nexit 0\n";
  }
  fs::permissions(bin / "apt-get", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  const fs::path links = data() / "sandbox" / "home" / "velk" / ".local" / "share" / "velk" / "zorv-bin";
  ASSERT_FALSE(fs::exists(links));

  int status = 0;
  json upgraded = testing::invoke_long(*page, "update_sandbox_programs", status, 120s);
  ASSERT_EQ(status, 200) << upgraded.dump() << "\n" << output();
  EXPECT_EQ(upgraded, 3);
  EXPECT_TRUE(fs::is_directory(links)) << "the creative apps' program folder was made again";
  EXPECT_EQ(testing::post(*page, "/quit", json())->status, 200);
  EXPECT_EQ(wait_exit(pid), 0) << output();
}

}  // namespace
}  // namespace velk::app
