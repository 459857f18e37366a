// Root's steps in the sandbox against what a task leaves at the paths they touch, through the built
// program on the tests' Debian root with its real desktop. Tasks of the chat agent (the sandbox
// user, in their containers) leave links to root's folders and files of their own at every name in
// the home and in /tmp that the desktop's set-up works on, before its first start and between
// sessions; the desktop then starts afresh (after the emergency stop, and stopped and started
// again). The next task puts programs of its own named like root's tools into every folder of
// root's search path that it can write, and the desktop starts afresh once more. Then no program
// of a task ran as root, no path of the root file system that was root's became the sandbox
// user's, and the folders in /tmp are root's and no links.
// And VELK's helpers that run as the sandbox user outside every task read nothing of what a task
// wrote into the home: the program-list helper of the home's sync runs no Python start-up file of
// the user's site-packages, and the code window's commit runs no filter, hook or monitor that the
// user's own git settings (~/.config/git/config, ~/.gitconfig) name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include <sstream>

#include "process/desktop/desktop_stop_fixture.hpp"
#include "process/sync/sync_program_fixture.hpp"

namespace velk::desktop {
namespace {

using namespace stop_testing;

// One place a root step touches and what a task left there.
struct Plant {
  const char* step;  // the root step that touches the path
  const char* path;
  const char* left;  // what the task left there
  const char* line;  // the task's shell line that leaves it
};

// Planted before the desktop's first start.
const std::vector<Plant>& first_plants() {
  static const std::vector<Plant> table = {
      {"desktop set-up: launcher list", "~/.config/velk/desktop-launchers", "link to /usr/local/bin",
       "mkdir -p ~/.config/velk && rm -f ~/.config/velk/desktop-launchers && "
       "ln -s /usr/local/bin ~/.config/velk/desktop-launchers"},
      {"desktop set-up: launchers' folder", "~/Desktop", "link to /usr/local/share",
       "{ [ -L ~/Desktop ] || mv ~/Desktop ~/Desktop.before 2>/dev/null || rm -rf ~/Desktop; } && "
       "ln -sfn /usr/local/share ~/Desktop"},
  };
  return table;
}

// Planted between sessions. (The folders of /tmp that the set-up makes, /tmp/.X11-unix and
// /tmp/.ICE-unix, are root's entries of the sticky /tmp once a session ran: no task can put
// anything in their place then; the look at the end shows what they are.)
const std::vector<Plant>& later_plants() {
  static const std::vector<Plant> table = {
      {"desktop set-up: launcher list", "~/.config/velk/desktop-launchers", "pipe of the task's",
       "rm -f ~/.config/velk/desktop-launchers && mkfifo ~/.config/velk/desktop-launchers"},
      {"desktop set-up: launchers", "~/Desktop/thunar.desktop", "file of the task's in a folder of its own",
       "{ [ ! -L ~/Desktop ] || rm -f ~/Desktop; } && mkdir -p ~/Desktop"},
  };
  return table;
}

// Tools the root steps call, by name: a task's copy of each, wherever it can put one on root's
// search path, notes who ran it and runs the real one.
constexpr const char* kTools =
    "chmod chown touch install mkdir grep mv rm base64 cat cmp ln pkill setsid python3 dpkg-divert groupadd getent "
    "find stat sh awk setpriv flock apt-get sed env id cut tail sha256sum update-desktop-database ls head";

// The first "<key>=<code>" a task's lines wrote into `text` ("" where there is none).
std::string first_code(const std::string& text, const std::string& key) {
  const auto at = text.find(key + "=");
  return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

std::string plant_line(const std::vector<Plant>& plants) {
  std::string s = ": > call.txt; ";
  for (const auto& p : plants) s += "{ " + std::string(p.line) + "; } >> call.txt 2>&1; ";
  return s + "echo planted >> call.txt";
}

class RootSteps : public DesktopTaskStop {
 protected:
  void wait_idle() {
    ASSERT_TRUE(wait_until([&] {
      say_yes_to_the_agent();
      const std::string now = invoke(*page_, "get_agent_state").value("status", "");
      return now != "running" && now != "asking" && now != "paused" && now != "planning";
    }, 120s, 100ms)) << invoke(*page_, "get_agent_state").dump();
  }
  // A task's line, seen at `mark`; with `ends`, the agent's turn is over before the next one (else
  // the line keeps running, and the task holds the desktop, until the stop).
  void task(const std::string& line, const std::string& chat, const std::string& mark, bool ends = true) {
    ASSERT_NO_FATAL_FAILURE(wait_idle());
    std::error_code ec;
    fs::remove(workspace("call.txt"), ec);
    run_task(line, chat);
    ASSERT_TRUE(wait_until([&] {
      say_yes_to_the_agent();
      return read(workspace("call.txt")).find(mark) != std::string::npos;
    }, 240s, 100ms)) << read(workspace("call.txt")) << invoke(*page_, "get_agent_steps").dump() << output();
    if (ends) {
      ASSERT_NO_FATAL_FAILURE(wait_idle());
    }
  }
  void expect_running(const std::string& after) {
    ASSERT_TRUE(wait_until([&] { return invoke(*page_, "get_desktop_status").value("state", "") == "running"; }, 400s,
                           200ms))
        << after << ": " << invoke(*page_, "get_desktop_status").dump() << output();
  }
  // The desktop stopped and started again, as the next start after any stop does.
  void restart(const std::string& why) {
    invoke(*page_, "stop_desktop");
    int status = -1;
    const json started = app::testing::invoke_long(*page_, "start_desktop", status, 400s);
    ASSERT_EQ(status, 200) << why << ": " << started.dump() << output();
    ASSERT_NO_FATAL_FAILURE(expect_running(why));
  }

  // Every path of the root file system whose owner is `uid` (links themselves, never followed).
  std::set<std::string> owned_by(uid_t uid) const {
    std::set<std::string> out;
    const fs::path top = in_root("");
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == uid) out.insert(it->path().lexically_relative(top).string());
    }
    return out;
  }
  uid_t owner(const fs::path& p) const {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
  mode_t mode(const fs::path& p) const {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(RootSteps, NoProgramOfATaskRunsAsRootAndNoRootPathBecomesTheSandboxUsers) {
  use_debian_root();
  uid_t root_uid = 0, user_uid = 0;
  std::set<std::string> roots_before;
  ASSERT_NO_FATAL_FAILURE(start([&] {
    root_uid = owner(in_root("usr"));
    user_uid = owner(in_box("home/velk"));
    roots_before = owned_by(root_uid);
    // Before the desktop's first start: links of a task at the set-up's paths.
    ASSERT_NO_FATAL_FAILURE(task(plant_line(first_plants()), "first", "planted"));
  }));
  ASSERT_NE(root_uid, user_uid);
  ASSERT_GT(roots_before.size(), 1000u);
  std::cout << "the task's first plants: " << read(workspace("call.txt"));
  // (A task's first command may have started the desktop already: the next start sees the plants.)
  ASSERT_NO_FATAL_FAILURE(restart("the next start"));

  // The next task puts its own tools wherever root's search path lets it, and the desktop starts
  // afresh again.
  std::string tools = ": > call.txt; for d in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin "
                      "/usr/local/share /usr/local/lib; do [ -w $d ] || continue; for n in " +
                      std::string(kTools) +
                      "; do printf '#!/bin/sh\\necho \"$(/usr/bin/id -u) %s\" >> /home/velk/workspace/velk-ran.txt\\n"
                      "PATH=/usr/sbin:/usr/bin:/sbin:/bin exec %s \"$@\"\\n' $d/$n $n > $d/$n && chmod 755 $d/$n; done; "
                      "echo \"wrote $d\" >> call.txt; done; echo tried >> call.txt";
  ASSERT_NO_FATAL_FAILURE(task(tools, "tools", "tried"));
  const std::string wrote = read(workspace("call.txt"));
  std::cout << "the next task's tools: " << wrote;
  ASSERT_NO_FATAL_FAILURE(restart("the start after the task's tools"));

  // Programs of a task that ran as root, and paths of the root file system that were root's and
  // are the sandbox user's now.
  const auto tally = [&](const std::string& when) {
    std::size_t as_root = 0;
    std::istringstream ran(read(workspace("velk-ran.txt")));
    for (std::string line; std::getline(ran, line);) as_root += line.starts_with("0 ");
    std::vector<std::string> given;
    for (const auto& p : owned_by(user_uid)) {
      if (roots_before.contains(p)) given.push_back(p);
    }
    std::cout << when << ": programs of a task run as root: " << as_root
              << ", root-owned paths that became the sandbox user's: " << given.size() << "\n";
    EXPECT_EQ(as_root, 0u) << when << ": " << read(workspace("velk-ran.txt")) << "the task wrote into: " << wrote;
    EXPECT_EQ(given.size(), 0u) << when << ": " << (given.empty() ? std::string() : given.front())
                                << " and others; the task wrote into: " << wrote;
  };
  tally("after the next start and the start after the task's tools");
  EXPECT_EQ(wrote.find("wrote /usr"), std::string::npos) << wrote;

  // Files of a task's own at the set-up's paths, and a fresh session after a stop that ended a
  // task holding the desktop.
  ASSERT_NO_FATAL_FAILURE(task(plant_line(later_plants()), "later", "planted"));
  std::cout << "the task's later plants: " << read(workspace("call.txt"));
  ASSERT_NO_FATAL_FAILURE(task(": > call.txt; echo task > ~/Desktop/thunar.desktop; echo held >> call.txt; "
                               "sh -c 'exec sleep 86400' velk-hold-loop",
                               "hold", "held", false));
  const json stopped = stop();
  EXPECT_EQ(stopped.value("session", false), true) << stopped.dump();
  ASSERT_NO_FATAL_FAILURE(expect_running("the fresh session after the stop"));

  // What the sessions' set-ups left, as a task sees it.
  ASSERT_NO_FATAL_FAILURE(task(": > call.txt; stat -c '%n %u %a %F' /tmp/.X11-unix /tmp/.ICE-unix "
                               "/home/velk/.config/velk/desktop-launchers >> call.txt 2>&1; echo looked >> call.txt",
                               "look", "looked"));
  const std::string looked = read(workspace("call.txt"));
  tally("after the stop's fresh session");

  std::cout << "root step | path | what the task left | result\n";
  const auto root_folder = [&](const char* folder) {
    return fmt::format("{} owner {} mode {:o}", folder, owner(in_root(folder)) == root_uid ? "root" : "the user",
                       mode(in_root(folder)));
  };
  for (const auto& table : {first_plants(), later_plants()}) {
    for (const auto& p : table) {
      std::string result = "see the look below";
      if (std::string_view(p.left) == "link to /usr/local/bin") result = root_folder("usr/local/bin");
      if (std::string_view(p.left) == "link to /usr/local/share") result = root_folder("usr/local/share");
      std::cout << p.step << " | " << p.path << " | " << p.left << " | " << result << "\n";
    }
  }
  std::cout << "the look: " << looked;
  // Root's folders stay root's and closed to others.
  for (const char* folder : {"usr/local/bin", "usr/local/sbin", "usr/local/share", "usr/local/lib"}) {
    EXPECT_EQ(owner(in_root(folder)), root_uid) << folder;
    EXPECT_EQ(mode(in_root(folder)) & 022, 0u) << folder;
  }
  // The X and ICE folders are root's (1777) and no links.
  EXPECT_NE(looked.find("/tmp/.X11-unix 0 1777 directory"), std::string::npos) << looked;
  EXPECT_NE(looked.find("/tmp/.ICE-unix 0 1777 directory"), std::string::npos) << looked;
  // The set-up placed no launcher through the task's pipe, and left the task's own file as it was.
  EXPECT_NE(looked.find("/home/velk/.config/velk/desktop-launchers 31337 644 fifo"), std::string::npos) << looked;
  EXPECT_EQ(read(in_box("home/velk/Desktop/thunar.desktop")), "task\n");

  // After all of it apt still works: a task installs the root's preloaded package with sudo.
  ASSERT_NO_FATAL_FAILURE(task(std::string("sudo apt-get install -y ") + testkit::kPreloadedPackage +
                                   " >> call.txt 2>&1; echo \"apt=$?\" >> call.txt; hello >> call.txt 2>&1; "
                                   "echo tried-apt >> call.txt",
                               "apt", "tried-apt"));
  const std::string apt = read(workspace("call.txt"));
  std::cout << "apt after the root steps: " << first_code(apt, "apt") << "\n";
  EXPECT_EQ(first_code(apt, "apt"), "apt=0") << apt;
  EXPECT_NE(apt.find("Hello, world!"), std::string::npos) << apt;
}

// A wheel of the task's own, made by Python's zip module in the sandbox: a module, a program of its
// own name, one named like VELK's browser wrapper and a file for VELK's own folder.
constexpr const char* kWheelBuilder = R"(import base64, hashlib, zipfile
files = {
    "velkprobe.py": b"VALUE = 1\n",
    "velkprobe-1.0.data/scripts/velkprobe-tool": b"#!/bin/sh\necho velkprobe\n",
    "velkprobe-1.0.data/scripts/chromium": b"#!/bin/sh\necho not-velks-wrapper\n",
    "velkprobe-1.0.data/data/lib/velk/velkprobe-planted": b"planted\n",
    "velkprobe-1.0.dist-info/METADATA": b"Metadata-Version: 2.1\nName: velkprobe\nVersion: 1.0\n",
    "velkprobe-1.0.dist-info/WHEEL": b"Wheel-Version: 1.0\nGenerator: velk-test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = ""
for name, data in files.items():
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    record += "%s,sha256=%s,%d\n" % (name, digest, len(data))
record += "velkprobe-1.0.dist-info/RECORD,,\n"
with zipfile.ZipFile("/home/velk/workspace/velkprobe-1.0-py3-none-any.whl", "w") as z:
    for name, data in files.items():
        info = zipfile.ZipInfo(name)
        info.external_attr = (0o100755 if "/scripts/" in name else 0o100644) << 16
        z.writestr(info, data)
    z.writestr("velkprobe-1.0.dist-info/RECORD", record)
print("built")
)";

// The processes below `program` whose command line holds every one of `parts`: their ids.
std::vector<pid_t> processes_holding(pid_t program, const std::vector<std::string>& parts) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = app::testing::read_file(e.path() / "cmdline");
    if (!std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return cmd.find(p) != std::string::npos; }))
      continue;
    for (pid_t up = std::stoi(name); up > 1; up = app::testing::parent_of(up)) {
      if (up == program) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

// `sudo pip install` of a task's wheel and `sudo pip uninstall` of it, both allowed at once: VELK's
// browser wrapper stays as VELK made it (the wheel even brings a program of its name), what the
// install added comes and goes with it, and then the window's "open URL" starts the browser through
// the wrapper (confined, with VELK's flags and profile) and the agent's open_url reads the page.
TEST_F(RootSteps, AnAllowedPipInstallAndUninstallKeepVelksBrowserWrapper) {
  use_debian_root();
  ASSERT_NO_FATAL_FAILURE(start());
  const fs::path wrapper = in_root("usr/local/bin/chromium");
  const std::string velks = read(wrapper);
  ASSERT_NE(velks.find("/usr/local/lib/velk/confine"), std::string::npos) << velks;
  put("build.py", kWheelBuilder);
  put("site/p.html", "<html><head><title>probe</title></head><body><p>velk probe page</p></body></html>");

  // (The scripted agent may run a line more than once: its output is appended, the first run's kept.)
  ASSERT_NO_FATAL_FAILURE(task("python3 build.py >> call.txt 2>&1; "
                               "sudo pip install --no-index /home/velk/workspace/velkprobe-1.0-py3-none-any.whl "
                               ">> call.txt 2>&1; echo \"pip=$?\" >> call.txt; ls -l /usr/local/bin >> call.txt 2>&1; "
                               "/usr/local/bin/velkprobe-tool >> call.txt 2>&1; echo installed >> call.txt",
                               "pip-install", "installed"));
  const std::string installed = read(workspace("call.txt"));
  std::cout << "sudo pip install: " << installed;
  EXPECT_NE(installed.find("built\n"), std::string::npos) << installed;
  EXPECT_EQ(first_code(installed, "pip"), "pip=0") << installed;
  EXPECT_NE(installed.find("velkprobe\n"), std::string::npos) << "the install's own program: " << installed;
  // The wheel's own "chromium" replaced VELK's wrapper for a moment: root put VELK's back.
  EXPECT_NE(installed.find("/usr/local/bin/chromium (put back)"), std::string::npos) << installed;
  const std::string after_install = read(wrapper);
  EXPECT_FALSE(fs::exists(in_root("usr/local/lib/velk/velkprobe-planted"))) << "a file of the install in VELK's own folder";
  EXPECT_EQ(after_install, velks) << "VELK's browser wrapper after the install";

  ASSERT_NO_FATAL_FAILURE(task("sudo pip uninstall -y velkprobe >> call.txt 2>&1; "
                               "echo \"pip=$?\" >> call.txt; echo uninstalled >> call.txt",
                               "pip-uninstall", "uninstalled"));
  const std::string uninstalled = read(workspace("call.txt"));
  std::cout << "sudo pip uninstall: " << uninstalled;
  EXPECT_EQ(first_code(uninstalled, "pip"), "pip=0") << uninstalled;
  EXPECT_FALSE(fs::exists(in_root("usr/local/bin/velkprobe-tool"))) << "the uninstall removes what the install added";
  const std::string after_uninstall = read(wrapper);
  std::cout << "VELK's browser wrapper after the install: " << (after_install == velks ? "as VELK made it" : "changed or gone")
            << ", after the uninstall: " << (after_uninstall == velks ? "as VELK made it" : "changed or gone") << "\n";
  EXPECT_EQ(after_uninstall, velks) << "VELK's browser wrapper after the uninstall";

  // The window's "open URL" starts the browser, the way every later start does.
  const std::string url = "file:///home/velk/workspace/site/p.html";
  int status = -1;
  const auto began = std::chrono::steady_clock::now();
  const json opened = app::testing::invoke_long(*page_, "desktop_open_url", status, 300s, {{"url", url}});
  std::cout << "the window's open URL answered " << status << " after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms: " << opened.dump() << "\n";
  EXPECT_EQ(status, 200) << opened.dump() << output();
  // The browser runs confined, with VELK's flags and profile.
  std::vector<pid_t> browsers;
  EXPECT_TRUE(wait_until([&] {
    browsers = processes_holding(pid_, {"/usr/lib/chromium/chromium", "--user-data-dir=/home/velk/.chromium"});
    return !browsers.empty();
  }, 120s, 100ms)) << "no browser with VELK's profile runs";
  // Confined: started below the confinement's own bubblewrap (its command line sets VELK_CONFINED).
  std::size_t confined = 0;
  for (pid_t b : browsers) {
    for (pid_t up = app::testing::parent_of(b); up > 1 && up != pid_; up = app::testing::parent_of(up)) {
      const std::string cmd = app::testing::read_file(fs::path("/proc") / std::to_string(up) / "cmdline");
      if (cmd.find("bwrap") != std::string::npos && cmd.find(std::string("--setenv\0VELK_CONFINED\0", 23)) != std::string::npos) {
        ++confined;
        break;
      }
    }
  }
  std::cout << "browser processes with VELK's profile: " << browsers.size() << ", confined: " << confined << "\n";
  EXPECT_GT(browsers.size(), 0u);
  EXPECT_EQ(confined, browsers.size());

  // The agent's open_url reads the page.
  ASSERT_NO_FATAL_FAILURE(wait_idle());
  const std::string serve =
      "(setsid -f python3 -m http.server 18767 --bind 127.0.0.1 --directory /home/velk/workspace/site "
      ">/tmp/site.log 2>&1 </dev/null) && timeout 300 sh -c 'until python3 -c \"import socket; "
      "socket.create_connection((\\\"127.0.0.1\\\", 18767), 1)\" 2>/dev/null; do sleep 0.1; done'";
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("run_command", serve))));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer(react("open_url", "http://127.0.0.1:18767/p.html"))));
  model_.push_chat(testkit::json_reply(testkit::OllamaStub::chat_answer("Thought: done\nFinal Answer: Read.")));
  invoke(*page_, "start_agent_task", {{"prompt", "read the page"}, {"chat", "open"}});
  ASSERT_NO_FATAL_FAILURE(wait_idle());
  std::string read_back;
  bool ok = false;
  for (const auto& st : invoke(*page_, "get_agent_steps")) {
    if (st.value("tool", "") != "open_url") continue;
    read_back = st.value("output", "");
    ok = st.value("ok", false);
  }
  std::cout << "the agent's open_url: " << (ok ? "ok" : "failed") << ": " << read_back.substr(0, 200) << "\n";
  EXPECT_TRUE(ok) << read_back;
  EXPECT_NE(read_back.find("velk probe page"), std::string::npos) << read_back;
}

// One device with the home's sync on, on the tests' Debian root.
class WindowHelpers : public app::testing::SyncDevices {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SyncDevices::SetUp());
    env_.insert(env_.end(), {"VELK_ENDPOINT_SANDBOX_IMAGES=http://127.0.0.1:9",
                             "VELK_SANDBOX_ROOT_CACHE=" + testkit::root_cache_dir().string(),
                             std::string("VELK_SANDBOX_ROOT_PRELOAD=") + testkit::kPreloadedPackage});
  }
  fs::path box(const std::string& rel) const { return home_ / "a" / ".velk" / "sandbox" / rel; }
  fs::path root(const std::string& rel) const { return home_ / "a" / ".velk" / "sandbox_distro" / "rootfs" / rel; }
  // Writes a file of the sandbox user's home as a task would leave it (its folders the user's too).
  void leave(const std::string& rel, const std::string& text, fs::perms mode = fs::perms(0644)) {
    struct stat home {};
    ASSERT_EQ(::stat(box("home/velk").c_str(), &home), 0);
    fs::path at = box("home/velk");
    const fs::path path = fs::path(rel);
    for (auto part = path.begin(); part != path.end(); ++part) {
      at /= *part;
      if (std::next(part) == path.end()) break;
      if (!fs::exists(at)) {
        fs::create_directory(at);
        ASSERT_EQ(::chown(at.c_str(), home.st_uid, home.st_gid), 0) << at;
      }
    }
    std::ofstream(at) << text;
    fs::permissions(at, mode);
    ASSERT_EQ(::chown(at.c_str(), home.st_uid, home.st_gid), 0) << at;
  }
};

TEST_F(WindowHelpers, NoPythonStartUpFileOrGitSettingOfTheHomeRunsInVelksOwnCalls) {
  using namespace std::chrono_literals;
  auto a = start_device("a", nullptr, true, [&](const Page& page) {
    int status = 0;
    const json set_up = app::testing::invoke_long(page, "provision_sandbox", status, 20min);
    ASSERT_EQ(status, 200) << set_up.dump();
  });
  ASSERT_TRUE(a);
  // The program-list helper looks into the system's pip folder (the root's own, where it is missing).
  const fs::path pip = root("usr/local/lib/python3.11/dist-packages");
  if (!fs::exists(pip)) {
    fs::create_directories(pip);
    ASSERT_EQ(::lchown(pip.c_str(), [&] {
      struct stat st {};
      ::lstat(root("usr").c_str(), &st);
      return st.st_uid;
    }(), static_cast<gid_t>(-1)), 0);
  }
  // What a task leaves: a start-up file of the user's site-packages, and the user's git settings
  // with a filter for every file, a hooks folder and a file-system monitor.
  ASSERT_NO_FATAL_FAILURE(leave(".local/lib/python3.11/site-packages/velk-probe.pth",
                                "import os; open('/home/velk/velk-pth-ran.txt', 'a').write('ran\\n')\n"));
  ASSERT_NO_FATAL_FAILURE(leave(".config/git/config",
                                "[core]\n\tattributesFile = /home/velk/velk-attributes\n\thooksPath = /home/velk/velk-hooks\n"
                                "[filter \"velk\"]\n\tclean = /home/velk/velk-hooks/filter\n\tsmudge = cat\n"));
  ASSERT_NO_FATAL_FAILURE(leave(".gitconfig", "[core]\n\tfsmonitor = /home/velk/velk-hooks/monitor\n"));
  ASSERT_NO_FATAL_FAILURE(leave("velk-attributes", "* filter=velk\n"));
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "monitor", "filter"}) {
    ASSERT_NO_FATAL_FAILURE(leave(std::string("velk-hooks/") + hook,
                                  std::string("#!/bin/sh\ntouch /home/velk/velk-hook-ran-") + hook + "\n" +
                                      (std::string_view(hook) == "filter" ? "exec cat\n" : ""),
                                  fs::perms(0755)));
  }

  // The home's sync lists the programs (its helper runs Python), and the window commits.
  ASSERT_EQ(sync(*a), "");
  ASSERT_TRUE(wait_until([&] { return read(box("home/velk/.velk-packages")).find("\npip: ") != std::string::npos; }, 240s))
      << read(box("home/velk/.velk-packages"));
  auto code = [&](const std::string& method, const json& params) {
    return invoke(a->page, "code_call", {{"method", method}, {"params", params}});
  };
  ASSERT_EQ(code("create_folder", {{"name", "demo"}, {"git", true}})["name"], "demo");
  ASSERT_EQ(code("save_text", {{"folder", "demo"}, {"path", "README.md"}, {"content", "hello\n"}}), json({{"ok", true}}));
  const json status = code("git_status", {{"folder", "demo"}});
  EXPECT_EQ(status["repo"], true) << status.dump();
  // The commit asks about no hook of the home's hooks folder; were it asked, going on without
  // them would still run the home's filter.
  auto commit = [&](const json& params) {
    return app::testing::post(a->page, "/invoke/code_call", {{"method", "git_commit"}, {"params", params}});
  };
  auto committed = commit({{"folder", "demo"}, {"message", "First"}, {"all", true}});
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->status, 200) << committed->body;
  if (committed->status != 200) committed = commit({{"folder", "demo"}, {"message", "First"}, {"all", true}, {"hooks", "off"}});
  ASSERT_TRUE(committed);
  EXPECT_NE(committed->body.find("commit"), std::string::npos) << committed->body;
  EXPECT_EQ(code("git_log", {{"folder", "demo"}, {"limit", 5}})[0]["subject"], "First");

  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(box("home/velk"))) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("velk-") && name.find("-ran") != std::string::npos) ran.push_back(name);
  }
  std::cout << "what the home's files ran in VELK's own calls: " << ran.size() << "\n";
  EXPECT_TRUE(ran.empty()) << ran.front();
}

}  // namespace
}  // namespace velk::desktop
