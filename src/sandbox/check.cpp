/*
 * Runs one shell script inside the sandbox and turns its key=value output into a JSON report. The
 * script prints a line per fact, the loop sorts the lines by key, and the numeric facts are then
 * converted.
 */
#include "sandbox/check.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "sandbox/command.hpp"

namespace velk::sandbox {

nlohmann::ordered_json self_check(const SandboxHandle& sandbox) {
  SandboxOutput out = run_command(sandbox,
                                  "echo \"uid=$(id -u)\"; echo \"home=$HOME\"; echo \"workspace=$(pwd)\"\n"
                                  "if touch /usr/.velk-check 2>/dev/null; then rm -f /usr/.velk-check; "
                                  "echo host_write=yes; else echo host_write=no; fi\n"
                                  "echo \"processes=$(ls /proc | grep -c '^[0-9][0-9]*$')\"; echo \"hostname=$(hostname)\"\n",
                                  30);
  nlohmann::ordered_json r;
  // Depends on the exit code alone: a script that prints host_write=yes and exits with 0 still
  // gives true.
  r["ok"] = out.code == 0;
  std::string uid, home, workspace, host_write, processes, hostname;
  std::string_view rest = out.stdout;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Splits at the first "=", so "home=/a=b" gives the value "/a=b"; a line without "=" is
    // skipped.
    auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "uid") uid = value;
      else if (key == "home") home = value;
      else if (key == "workspace") workspace = value;
      else if (key == "host_write") host_write = value;
      else if (key == "processes") processes = value;
      else if (key == "hostname") hostname = value;
    }
    // A last line without a newline has been read by now; npos + 1 would wrap to 0 and loop
    // forever.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The whole text must be a number: "42" gives 42, while "", "42x" or an overflow gives null.
  auto number = [](const std::string& s) -> nlohmann::ordered_json {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return nullptr;
    return v;
  };
  r["uid"] = number(uid);
  r["home"] = home;
  r["workspace"] = workspace;
  // Null means the probe printed no answer, which differs from false.
  r["host_folders_writable"] = host_write.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(host_write == "yes");
  r["processes"] = number(processes);
  r["hostname"] = hostname;
  r["ms"] = out.ms;
  r["error"] = out.code == 0 ? std::string() : out.stderr;
  return r;
}

}  // namespace velk::sandbox
