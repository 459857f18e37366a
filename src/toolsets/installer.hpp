#pragma once
// The tool-set installer: one background task at a time brings the sandbox in line with a
// selection of tool-set ids (status refresh, installs one after the other with apt's progress,
// removals that keep what remaining sets need, the services' start script, the launcher's desktop
// shortcut). A selection that arrives while it works waits as the pending one. The status command
// and the agent's waiting install read its state.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::toolsets {

// The result of one script run in the sandbox.
struct SandboxOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::uint64_t ms = 0;
  int code = 0;  // 124 after the time limit
};

// What the installer needs of the sandbox. Until a sandbox exists every member answers "not ready"
// or fails, so a run ends without changing anything.
struct SandboxAccess {
  // The readiness the sandbox layer cached (no probe); false while unknown.
  std::function<bool()> cached_ready;
  // Probes the sandbox (and caches the answer).
  std::function<bool()> probe_ready;
  // A script as `user` through the command channel.
  std::function<std::expected<SandboxOutput, std::string>(std::string_view user, std::string_view script,
                                                          std::chrono::seconds limit)>
      run;
  // The same, handing every standard-output line to `on_line` while the script runs.
  std::function<std::expected<SandboxOutput, std::string>(std::string_view user, std::string_view script,
                                                          std::chrono::seconds limit,
                                                          const std::function<void(std::string_view line)>& on_line)>
      run_streaming;
  // A starter of the program on the sandbox user's desktop.
  std::function<std::expected<void, std::string>(std::string_view program)> create_shortcut;
};
SandboxAccess missing_sandbox();

struct ToolsetState {
  std::vector<std::string> queue;
  std::string detail;
  std::optional<std::string> current;
  bool installing = false;
  std::optional<std::vector<std::string>> pending;
  std::optional<float> progress;
  std::set<std::string> installed;
  std::set<std::string> image;
  std::map<std::string, std::string> errors;
  bool busy = false;
  // Sets an agent asked for while the program runs; they stay selected until it ends, without
  // changing the user's stored selection.
  std::vector<std::string> requested;
};

struct Installer {
  std::mutex mutex;
  ToolsetState state;
  SandboxAccess sandbox = missing_sandbox();
  // The interface language for package lists; empty: the process's current language.
  std::function<std::string()> language;
  // How long the waiting install sleeps between looks, and how often it looks.
  std::chrono::milliseconds wait_period{2000};
  std::uint32_t max_waits = 1800;
  // Called once when a task starts and once when it ends (keeps the computer awake meanwhile).
  std::function<void(bool running)> on_work;
};

// The ids of the installed sets, in catalogue order.
std::vector<std::string> installed_ids(Installer& installer);

// Starts the installer task with `selection`, or makes it the pending selection when a task runs.
// Never waits for the sandbox.
void start_install(const std::shared_ptr<Installer>& installer, std::vector<std::string> selection);
// One run to its end (the task calls it once per selection).
void run_install(Installer& installer, const std::vector<std::string>& selection);
// Runs the start script of the installed sets (nothing when none has one).
void start_services(Installer& installer);

// An apt status line "kind:field:percent:message": downloads fill 0 to 0.45, installing 0.45 to 1.
std::optional<std::pair<float, std::string>> parse_apt_status(std::string_view line);

// get_tools_status: {busy, sandbox_ready, current, progress, detail, items:[{id, state, error}]}.
nlohmann::ordered_json status_list(Installer& installer);

// The agent's waiting install of one set: the stored selection plus the id goes to the installer,
// which is then watched until it is idle. Success, or the set's error text ("timeout" when the
// installer stays busy). The stored selection itself is not changed.
std::expected<void, std::string> install_and_wait(const std::shared_ptr<Installer>& installer, std::string_view id,
                                                  const std::vector<std::string>& stored_selection,
                                                  std::stop_token stop = {});

}  // namespace velk::toolsets
