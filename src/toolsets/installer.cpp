/*
 * Brings the sandbox's installed sets in line with a selection, on a background task.
 * start_install claims the busy flag and spawns install_task, which repeats run_install while it
 * finds a pending selection. run_install plans from the reported status, then installs, removes
 * and starts services, recording failures per set. Progress and results live in the installer's
 * state under its mutex, where status_list and install_and_wait read them. Sandbox commands run
 * without that mutex held, so status queries need not wait for them.
 */
#include "toolsets/installer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "helpers/unicode.hpp"
#include "sandbox/status.hpp"
#include "toolsets/catalogue.hpp"
#include "toolsets/scripts.hpp"
#include "util/log.hpp"
#include "util/output_decode.hpp"
#include "util/tasks.hpp"
#include "zorvo/apps.hpp"
#include "toolsets/report.hpp"

namespace velk::toolsets {
namespace {

using std::chrono::seconds;

constexpr std::string_view kNoSandbox = "No sandbox is set up.";

// The installer's own callback wins over the process language. run_install asks once and passes
// the answer on, so all scripts of one run agree on the language packages.
std::string language_of(const Installer& in) { return in.language ? in.language() : current_language(); }

// Standard error trimmed and cut to 1500 characters.
std::string error_text(std::string_view stderr_text) {
  // Trimming comes before counting, so surrounding blanks do not use up the limit. A cut text gets
  // an ellipsis on top of the 1500 characters.
  auto t = helpers::trim(stderr_text);
  if (helpers::char_count(t) <= 1500) return std::string(t);
  return std::string(helpers::first_chars(t, 1500)) + "…";
}

void erase_all(std::vector<std::string>& list, std::string_view id) {
  list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

// On a sandbox that is not ready or a failed command the old sets stay, and the plan then works
// from those. The report is parsed before locking, and both sets are replaced under one lock so
// that no reader sees them mismatched.
void refresh_status(Installer& in, std::string_view language) {
  if (!in.sandbox.cached_ready || !in.sandbox.cached_ready()) return;
  auto out = in.sandbox.run("root", status_script(language), seconds(60));
  if (!out) return;
  auto report = toolsets::read_toolset_report(out->stdout_text);
  std::lock_guard lock(in.mutex);
  in.state.installed = std::move(report.installed);
  in.state.image = std::move(report.image);
}

// Takes one set from the queue through to installed or errors. A failure is only recorded, so the
// sets after it still get their turn.
void install_one(Installer& in, const Toolset& set, std::string_view language) {
  const std::string id(set.id);
  {
    // Queue and current change under one lock, before the script starts, so status_list does not
    // show the set as missing in between.
    std::lock_guard lock(in.mutex);
    erase_all(in.state.queue, id);
    in.state.current = id;
    in.state.installing = true;
    in.state.progress = 0.0f;
    in.state.detail.clear();
  }
  auto on_line = [&in](std::string_view raw) {
    std::string line = util::decode_output(raw);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Other output is ignored and leaves the last progress and detail standing. The lock is taken
    // per line and not around the whole run, since this callback needs it while the script is
    // running.
    if (auto parsed = parse_apt_status(line)) {
      std::lock_guard lock(in.mutex);
      in.state.progress = parsed->first;
      in.state.detail = std::move(parsed->second);
    }
  };
  // An unset callback becomes an ordinary failure, because calling an empty std::function would
  // throw.
  auto out = in.sandbox.run_streaming ? in.sandbox.run_streaming("root", install_script(set, language), seconds(3600), on_line)
                                      : std::expected<SandboxOutput, std::string>(std::unexpected(std::string(kNoSandbox)));
  // Two kinds of failure end up here: the command gave no result at all, or the script ran and
  // returned a non-zero code, in which case its standard error is the message.
  std::optional<std::string> failure;
  if (!out) failure = out.error();
  else if (out->code != 0) failure = error_text(out->stderr_text);
  std::lock_guard lock(in.mutex);
  if (!failure) {
    // Noted at once without a new status query; the service start and the launcher check later in
    // the run rely on it.
    in.state.installed.insert(id);
    return;
  }
  util::logf("TOOLS", "{} fehlgeschlagen: {}", id, *failure);
  in.state.errors[id] = *failure;
}

// Removal has no percentage, so progress is emptied rather than set to 0. `keep` names packages
// that wanted sets still need. After a failure the id stays in installed, but status_list shows it
// as failed because it looks at errors first.
void remove_one(Installer& in, const Toolset& set, const std::set<std::string>& keep, std::string_view language) {
  const std::string id(set.id);
  {
    std::lock_guard lock(in.mutex);
    erase_all(in.state.queue, id);
    in.state.current = id;
    in.state.installing = false;
    in.state.progress.reset();
    in.state.detail.clear();
  }
  auto out = in.sandbox.run ? in.sandbox.run("root", remove_script(set, keep, language), seconds(1800))
                            : std::expected<SandboxOutput, std::string>(std::unexpected(std::string(kNoSandbox)));
  std::lock_guard lock(in.mutex);
  if (!out) in.state.errors[id] = out.error();
  else if (out->code != 0) in.state.errors[id] = error_text(out->stderr_text);
  else {
    in.state.installed.erase(id);
    in.state.errors.erase(id);
  }
}

void install_task(std::shared_ptr<Installer> in, std::vector<std::string> selection) {
  // The callback brackets the whole task, not each run, so follow-up runs do not make it flicker.
  if (in->on_work) in->on_work(true);
  for (;;) {
    run_install(*in, selection);
    std::lock_guard lock(in->mutex);
    if (!in->state.pending) break;
    selection = std::move(*in->state.pending);
    in->state.pending.reset();
  }
  {
    std::lock_guard lock(in->mutex);
    in->state.busy = false;
    in->state.current.reset();
    in->state.progress.reset();
    in->state.detail.clear();
    in->state.queue.clear();
  }
  if (in->on_work) in->on_work(false);
}

// A request that did not end installed is not retried by later runs.
void forget_request(Installer& in, std::string_view id) {
  std::lock_guard lock(in.mutex);
  erase_all(in.state.requested, id);
}

}  // namespace

// Fills these callbacks with ones that report not ready or fail with kNoSandbox, so run_install
// stops at its readiness check.
SandboxAccess missing_sandbox() {
  SandboxAccess s;
  s.cached_ready = [] { return false; };
  s.probe_ready = [] { return false; };
  s.run = [](std::string_view, std::string_view, seconds) {
    return std::expected<SandboxOutput, std::string>(std::unexpected(std::string(kNoSandbox)));
  };
  s.run_streaming = [](std::string_view, std::string_view, seconds, const std::function<void(std::string_view)>&) {
    return std::expected<SandboxOutput, std::string>(std::unexpected(std::string(kNoSandbox)));
  };
  s.create_shortcut = [](std::string_view) { return std::expected<void, std::string>(std::unexpected(std::string(kNoSandbox))); };
  return s;
}

// Splits kind:item:percent:text at the first three colons, so the text may hold more of them.
// "dlstatus:1:50:Retrieving" gives 0.225 and "pmstatus:php-cli:50:Installing" gives 0.725.
// Anything else returns nullopt.
std::optional<std::pair<float, std::string>> parse_apt_status(std::string_view line) {
  auto c1 = line.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto c2 = line.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  auto c3 = line.find(':', c2 + 1);
  if (c3 == std::string_view::npos) return std::nullopt;
  auto kind = line.substr(0, c1);
  // Both accepted kinds have eight letters, so other lines drop out before the number is parsed.
  if (kind.size() != 8) return std::nullopt;
  auto percent_text = line.substr(c2 + 1, c3 - c2 - 1);
  float percent = 0;
  // from_chars ignores the locale, so the decimal sign is a dot. The whole field must be a number:
  // "50%" and an empty field are refused.
  auto [end, ec] = std::from_chars(percent_text.data(), percent_text.data() + percent_text.size(), percent);
  if (ec != std::errc() || end != percent_text.data() + percent_text.size() || percent_text.empty()) return std::nullopt;
  // Downloading fills the bar from 0 to 0.45 and unpacking and setup the rest, so it does not fall
  // back to 0 between the two phases.
  float progress = 0;
  if (kind == "dlstatus") progress = percent / 100.0f * 0.45f;
  else if (kind == "pmstatus") progress = percent / 100.0f * 0.55f + 0.45f;
  else return std::nullopt;
  // from_chars also reads "nan", which clamp would let through because it compares false with both
  // bounds. An infinite value is simply clamped.
  if (std::isnan(progress)) return std::nullopt;
  progress = std::clamp(progress, 0.0f, 1.0f);
  return std::make_pair(progress, std::string(helpers::trim(line.substr(c3 + 1))));
}

// Returns at once. Testing and setting busy under the same lock keeps two callers from both
// spawning a task.
void start_install(const std::shared_ptr<Installer>& installer, std::vector<std::string> selection) {
  {
    std::lock_guard lock(installer->mutex);
    if (installer->state.busy) {
      // A newer selection replaces one already waiting: if B and then C arrive while A runs, C is
      // kept and B dropped.
      installer->state.pending = std::move(selection);
      return;
    }
    installer->state.busy = true;
  }
  // The captured shared_ptr keeps the installer alive until the task ends; mutable is needed to
  // move the selection out.
  util::spawn_task("toolsets", [installer, selection = std::move(selection)](std::stop_token) mutable {
    install_task(installer, std::move(selection));
  });
}

// The selection is the desired end state, not a list of additions: a set the user installed
// earlier and left out is removed. Call it without the mutex held, as it locks for itself in short
// stretches and plans on copies.
void run_install(Installer& in, const std::vector<std::string>& selection) {
  // 1. Readiness.
  bool ready = in.sandbox.cached_ready && in.sandbox.cached_ready();
  // The probe is asked only when the cached answer is no. If both say no, the run ends without
  // recording an error.
  if (!ready && !(in.sandbox.probe_ready && in.sandbox.probe_ready())) return;
  // 2-3. Status refresh and the run's language.
  const std::string language = language_of(in);
  refresh_status(in, language);

  // 4. Plan.
  std::vector<std::string> wanted_ids;
  std::set<std::string> installed, image;
  {
    std::lock_guard lock(in.mutex);
    // Sets requested through install_and_wait count as wanted too; selection {web} with node
    // requested plans {web, node}, so node is not taken for a leftover.
    std::vector<std::string> all = selection;
    for (const auto& r : in.state.requested)
      if (std::find(all.begin(), all.end(), r) == all.end()) all.push_back(r);
    // Deselecting the last creative app also drops the launcher from the wanted ids, which can
    // make it a removal.
    wanted_ids = zorvo::expand_with_launcher(all);
    installed = in.state.installed;
    image = in.state.image;
  }
  std::vector<const Toolset*> wanted, to_install, to_remove;
  // Ids that the catalogue does not know are skipped silently.
  for (const auto& id : wanted_ids)
    if (const auto* set = find_toolset(id)) wanted.push_back(set);
  for (const auto* set : wanted)
    if (!installed.contains(std::string(set->id))) to_install.push_back(set);
  // What the user installed (not the image's own) and no longer wants goes.
  std::vector<std::string> table;
  for (const auto& set : catalogue()) table.emplace_back(set.id);
  for (const auto& id : toolsets::user_installed(table, {installed, image}, wanted_ids))
    if (const auto* set = find_toolset(id)) to_remove.push_back(set);

  // 5. Nothing to do.
  if (to_install.empty() && to_remove.empty()) {
    // An unchanged selection still starts services, for instance after the sandbox was restarted.
    start_services(in);
    return;
  }

  // 6. The queue.
  const bool launcher_planned = std::any_of(to_install.begin(), to_install.end(),
                                            [](const Toolset* s) { return s->id == zorvo::kLauncher; });
  {
    std::lock_guard lock(in.mutex);
    in.state.queue.clear();
    for (const auto* s : to_install) {
      in.state.queue.emplace_back(s->id);
      // An old error must go before the new try: status_list tests errors before installed, so a
      // success would otherwise still show as failed.
      in.state.errors.erase(std::string(s->id));
    }
    for (const auto* s : to_remove) in.state.queue.emplace_back(s->id);
  }

  // 7. Installs.
  for (const auto* set : to_install) install_one(in, *set, language);

  // 8-9. Removals, keeping every package a wanted set still needs.
  std::set<std::string> keep;
  // Built from the wanted sets, not just the new ones. python and build both list build-essential,
  // so removing build while python is wanted must keep it.
  for (const auto* set : wanted)
    for (auto& p : packages_for(*set, language)) keep.insert(std::move(p));
  for (const auto* set : to_remove) remove_one(in, *set, keep, language);

  // 10. Services.
  start_services(in);

  // 11. The launcher on the desktop.
  bool launcher_installed = false;
  {
    // Read again from the state, since the copy used for planning predates the installs.
    std::lock_guard lock(in.mutex);
    launcher_installed = in.state.installed.contains(std::string(zorvo::kLauncher));
  }
  // Only a run that installed the launcher makes the shortcut, so one the user deleted does not
  // come back with later runs. A failure here is logged and does not affect the set.
  if (launcher_planned && launcher_installed && in.sandbox.create_shortcut) {
    if (auto made = in.sandbox.create_shortcut(zorvo::kLauncher); !made)
      util::logf("TOOLS", "Verknüpfung: {}", made.error());
  }
}

// Works on a copy of the installed set so that the lock is free while the command runs. An empty
// script sends no command.
void start_services(Installer& in) {
  std::set<std::string> installed;
  {
    std::lock_guard lock(in.mutex);
    installed = in.state.installed;
  }
  std::string script = start_script(installed);
  if (script.empty() || !in.sandbox.run) return;
  if (auto out = in.sandbox.run("root", script, seconds(120)); !out) util::logf("TOOLS", "Dienste: {}", out.error());
}

// Copies the state under the lock and builds the JSON from the copy, so the fields taken from it
// belong to the same moment.
nlohmann::ordered_json status_list(Installer& in) {
  const bool ready = in.sandbox.cached_ready && in.sandbox.cached_ready();
  ToolsetState s;
  {
    std::lock_guard lock(in.mutex);
    s = in.state;
  }
  nlohmann::ordered_json out;
  out["busy"] = s.busy;
  out["sandbox_ready"] = ready;
  out["current"] = s.current ? nlohmann::ordered_json(*s.current) : nlohmann::ordered_json(nullptr);
  sandbox::toolset_progress_json(out, s.progress);
  out["detail"] = s.detail;
  std::vector<sandbox::ToolsetItem> items;
  for (const auto& set : catalogue()) {
    const std::string id(set.id);
    std::string state = "missing";
    // The order of these tests decides: current work comes before the queue, the queue before an
    // error and an error before installed. A set whose removal failed is thus shown as failed
    // although it is still there.
    if (s.current && *s.current == id) state = s.installing ? "installing" : "removing";
    else if (std::find(s.queue.begin(), s.queue.end(), id) != s.queue.end()) state = "queued";
    else if (s.errors.contains(id)) state = "failed";
    else if (s.installed.contains(id)) state = "installed";
    auto error = s.errors.find(id);
    items.push_back({id, state, error == s.errors.end() ? std::string() : error->second});
  }
  sandbox::toolset_states_json(out, items);
  return out;
}

// Blocks the calling thread for at most about max_waits times wait_period. Cancelling or timing
// out ends only the waiting: the request stays and the background task goes on.
std::expected<void, std::string> install_and_wait(const std::shared_ptr<Installer>& installer, std::string_view id,
                                                  const std::vector<std::string>& stored_selection,
                                                  std::stop_token stop) {
  std::vector<std::string> selection = stored_selection;
  {
    std::lock_guard lock(installer->mutex);
    // The request is stored before the start, so a follow-up run with another selection also plans
    // this set.
    auto& requested = installer->state.requested;
    if (std::find(requested.begin(), requested.end(), id) == requested.end()) requested.emplace_back(id);
  }
  if (std::find(selection.begin(), selection.end(), id) == selection.end()) selection.emplace_back(id);
  start_install(installer, selection);
  for (std::uint32_t i = 0; i < installer->max_waits; ++i) {
    auto until = std::chrono::steady_clock::now() + installer->wait_period;
    // Sleeps in slices of at most 50 ms so that a stop request is noticed quickly even when
    // wait_period is long.
    while (std::chrono::steady_clock::now() < until) {
      if (stop.stop_requested()) return std::unexpected(std::string("cancelled"));
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
    }
    auto status = status_list(*installer);
    // While the task is busy the set may still be queued or half installed, so its state is judged
    // only afterwards.
    if (status["busy"].get<bool>()) continue;
    for (const auto& item : status["items"]) {
      if (item["id"] != id) continue;
      // On success the request is kept, so later runs whose selection lacks this set do not remove
      // it.
      if (item["state"] == "installed") return {};
      forget_request(*installer, id);
      return std::unexpected(item["error"].get<std::string>());
    }
    forget_request(*installer, id);
    // Reached when the id is not in the catalogue; the error is then the id itself.
    return std::unexpected(std::string(id));
  }
  return std::unexpected(std::string("timeout"));
}

// Passes the ids in catalogue order and a copy of the installed set to the two-argument overload,
// outside the lock.
std::vector<std::string> installed_ids(Installer& installer) {
  std::set<std::string> installed;
  {
    std::lock_guard lock(installer.mutex);
    installed = installer.state.installed;
  }
  std::vector<std::string> ids;
  for (const auto& set : catalogue()) ids.emplace_back(set.id);
  return toolsets::installed_ids(ids, installed);
}

}  // namespace velk::toolsets
