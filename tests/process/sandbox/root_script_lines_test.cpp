// Every line of every root script that names a path a task can write (the home, /tmp, /var/tmp,
// /dev/shm), listed: the scripts the program runs as root in the sandbox (the desktop's set-up,
// the tool sets' install, removal and start, the preparations of every distribution, the runner's
// install and the program list's root steps). A line that runs as the sandbox user (through velk_as_user, or runuser -u velk) is not
// root's step; every other such line is one of the reviewed lines below, each with why it follows
// no link a task left. A new line fails until it is made safe and reviewed. (A path kept in a
// variable is seen where the script names it: the review of that line covers its uses.)
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/scripts.hpp"
#include "provision/provision.hpp"
#include "sandbox/programs.hpp"
#include "sandbox_channel/channel.hpp"
#include "sandbox_os/sandbox_os.hpp"
#include "toolsets/catalogue.hpp"
#include "toolsets/scripts.hpp"

namespace velk {
namespace {

// The reviewed root lines that name a path a task can write, and why each is safe.
const std::map<std::string, std::string>& reviewed() {
  const auto own = [](const char* folder) {
    std::string lines = sandbox_os::own_folder_lines(folder, 01777);
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    return lines;
  };
  static const std::map<std::string, std::string> table = {
      {own("/tmp/.X11-unix"), "the X folder: a link or file there removed by name (rm removes a link itself), then "
                              "made root's through a descriptor opened without following links"},
      {own("/tmp/.ICE-unix"), "the ICE folder: as the X folder"},
      {"rm -rf /var/lib/apt/lists/* /var/lib/apt/velk-lists-stamp /var/cache/apt/*.bin /tmp/* /var/tmp/*",
       "the preparation's clean-up: rm removes a link itself and never descends through one"},
      {"install -d -o velk -g velk /home/velk/workspace /home/velk/Desktop",
       "the Debian root's build: the home was made by useradd in this very step, no task has run"},
      {"PY=/home/velk/.wine/drive_c/Python312/python.exe", "only tested with [ -f ], which changes nothing"},
      {"f='/home/velk/.velk-packages'; r='/var/lib/velk/.velk-packages.recorded'; mkdir -p /var/lib/velk",
       "the program list's name: tested with [ -f ] and [ ! -L ], read only through velk_as_user cat"},
      {"f='/home/velk/.velk-packages'; stamp='/var/lib/velk/.velk-packages.done'; rec='/var/lib/velk/.velk-packages.recorded'",
       "the program list's name: tested with [ -f ] and [ ! -L ], read only through velk_as_user cat into root's copy"},
      {"AS_VELK() { runuser -u velk -- env -u DISPLAY -u WAYLAND_DISPLAY HOME=/home/velk WINEPREFIX=/home/velk/.wine "
       "WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' \"$@\"; }",
       "the helper that runs the Windows tool set's steps as the sandbox user"},
  };
  return table;
}

bool names_task_path(const std::string& line) {
  for (const char* p : {"/home/", "~/", "$HOME", "/tmp", "/var/tmp", "/dev/shm"})
    if (line.find(p) != std::string::npos) return true;
  return false;
}

std::string trimmed(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") + 1 - a);
}

// The shell's commands of `script`, one per entry: physical lines joined while a quote is open.
// The lines of a here-document (a file's text) are left out.
std::vector<std::string> commands(const std::string& script) {
  std::vector<std::string> out;
  std::istringstream in(script);
  enum { plain, single, dbl } state = plain;
  std::string current, heredoc_end;
  for (std::string raw; std::getline(in, raw);) {
    if (!heredoc_end.empty()) {
      if (trimmed(raw) == heredoc_end) heredoc_end.clear();
      continue;
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (state == single) {
        if (c == '\'') state = plain;
      } else if (c == '\\') {
        ++i;
      } else if (state == dbl) {
        if (c == '"') state = plain;
      } else if (c == '#' && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t' || raw[i - 1] == ';')) {
        break;  // a comment to the line's end
      } else if (c == '\'') {
        state = single;
      } else if (c == '"') {
        state = dbl;
      }
    }
    current += current.empty() ? raw : "\n" + raw;
    if (state != plain) continue;
    const std::string line = trimmed(current);
    current.clear();
    if (auto at = line.find("<<'"); at != std::string::npos) {
      const auto end = line.find('\'', at + 3);
      heredoc_end = line.substr(at + 3, end - at - 3);
    }
    out.push_back(line);
  }
  if (!current.empty()) out.push_back(trimmed(current));
  return out;
}

// The root commands of `script` that name such a path: comments, the velk_as_user function and
// what runs as the sandbox user (through it, the Windows tool set's AS_VELK or runuser) are not
// root's steps.
std::vector<std::string> root_lines(const std::string& script) {
  std::vector<std::string> out;
  bool in_function = false;
  for (const auto& line : commands(script)) {
    if (in_function) {
      if (line == "}") in_function = false;
      continue;
    }
    if (line == "velk_as_user() {") {
      in_function = true;
      continue;
    }
    if (line.starts_with("#")) continue;
    const bool as_user = line.starts_with("velk_as_user ") || line.starts_with("AS_VELK ") || line.starts_with("runuser -u velk ");
    // A line of the user's that goes on as root after it ("&&", ";") is root's too.
    if (as_user && (line.starts_with("velk_as_user /bin/sh -c ") || line.starts_with("AS_VELK sh -c ") ||
                    (line.find("&&") == std::string::npos && line.find(';') == std::string::npos)))
      continue;
    if (names_task_path(line)) out.push_back(line);
  }
  return out;
}

TEST(RootScriptLines, EveryRootLineNamingATaskPathIsReviewed) {
  std::vector<std::pair<std::string, std::string>> scripts;
  for (bool local : {false, true}) {
    desktop::SetupInputs in;
    in.local = local;
    scripts.emplace_back(local ? "desktop set-up (local)" : "desktop set-up", desktop::setup_script(in));
  }
  std::set<std::string> all;
  for (const auto& set : toolsets::catalogue()) {
    const std::string id(set.id);
    all.insert(id);
    scripts.emplace_back("install " + id, toolsets::install_script(set, "de"));
    scripts.emplace_back("remove " + id, toolsets::remove_script(set, {}, "de"));
  }
  scripts.emplace_back("tool sets' start", toolsets::start_script(all));
  scripts.emplace_back("tool sets' status", toolsets::status_script("en"));
  scripts.emplace_back("Mint preparation", sandbox_os::prepare_script("Europe/Berlin", "k"));
  scripts.emplace_back("image overlay (Mint)",
                       sandbox_os::overlay_script("#!/bin/sh\n", "#!/bin/sh\n", sandbox_os::kMintMark));
  scripts.emplace_back("image overlay (Debian)",
                       sandbox_os::overlay_script("#!/bin/sh\n", "#!/bin/sh\n", sandbox_os::kDebianMark));
  scripts.emplace_back("image finish", sandbox_os::finish_script("Europe/Berlin"));
  scripts.emplace_back("Debian root build", provision::debian_customize_script({"hello"}));
  scripts.emplace_back("runner install", sandbox_channel::runner_install_script());
  scripts.emplace_back("program list: root's copy", sandbox::record_list_script(".velk-packages"));
  scripts.emplace_back("program list: reinstall", sandbox::reinstall_script(".velk-packages"));

  std::size_t listed = 0;
  std::set<std::string> seen;
  std::cout << "script | root line naming a task's path | review\n";
  for (const auto& [name, text] : scripts) {
    for (const auto& line : root_lines(text)) {
      ++listed;
      seen.insert(line);
      const auto it = reviewed().find(line);
      std::cout << name << " | " << line << " | " << (it == reviewed().end() ? "NOT REVIEWED" : it->second) << "\n";
      EXPECT_NE(it, reviewed().end()) << name << ": a root line names a path a task can write: " << line;
    }
  }
  std::cout << "root lines naming a task's path: " << listed << "\n";
  // The review list holds no line that is gone.
  for (const auto& [line, why] : reviewed()) EXPECT_TRUE(seen.contains(line)) << "reviewed but gone: " << line;
}

// The scanner itself: a root line through a task's path is found, the same line as the user is not.
TEST(RootScriptLines, TheScannerTellsRootLinesFromTheUsers) {
  const std::string root = "echo x >> /home/velk/.config/velk/desktop-launchers\n";
  EXPECT_EQ(root_lines(root).size(), 1u);
  EXPECT_EQ(root_lines(sandbox_os::as_user_line(root)).size(), 0u);
  EXPECT_EQ(root_lines(sandbox_os::as_user_line("mkdir -p /tmp/a\nrm -f '/tmp/b'\n") + "rm -rf /tmp/velk-x\n"),
            std::vector<std::string>{"rm -rf /tmp/velk-x"});
  EXPECT_EQ(root_lines("# the task's /tmp\nrm -f /tmp/z # it's gone\nAS_VELK touch /tmp/x\nrunuser -u velk -- touch /tmp/y; chown velk /tmp/y\n"),
            (std::vector<std::string>{"rm -f /tmp/z # it's gone", "runuser -u velk -- touch /tmp/y; chown velk /tmp/y"}));
  EXPECT_EQ(root_lines("x \"$(printf '%s' a | tr / '\\\\')\" 'b'\necho c > /tmp/c\n"), std::vector<std::string>{"echo c > /tmp/c"});
  EXPECT_EQ(root_lines("cat > /usr/local/bin/x <<'EOF'\nexport H=$HOME\nEOF\nchown velk /tmp/y\n"),
            std::vector<std::string>{"chown velk /tmp/y"});
}

}  // namespace
}  // namespace velk
