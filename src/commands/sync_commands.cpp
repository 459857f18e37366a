#include "commands/sync_commands.hpp"

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "activity/log.hpp"
#include "chats/scan.hpp"
#include "chats/store.hpp"
#include "cloud_link/link.hpp"
#include "cloud_link/messages.hpp"
#include "code/mod/records.hpp"
#include "code/mod/store.hpp"
#include "commands/live_sync.hpp"
#include "core/app_state.hpp"
#include "core/dispatcher.hpp"
#include "events/damage.hpp"
#include "heartbeats/record.hpp"
#include "heartbeats/store.hpp"
#include "memory/notes.hpp"
#include "memory/vault.hpp"
#include "mutagen/mutagen.hpp"
#include "platform/opener.hpp"
#include "projects/store.hpp"
#include "runtime/runtime.hpp"
#include "skill_ratings/upload.hpp"
#include "sync/engine.hpp"
#include "sync/home.hpp"
#include "sync/programs.hpp"
#include "sync/reasons.hpp"
#include "sync/settings_push.hpp"
#include "util/keep_copy.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/tasks.hpp"
#include "vault/vault.hpp"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using core::Answer;
using core::Args;
using core::CommandContext;
using core::Value;

// What the last run did to each root, for the window.
struct RootRecord {
  std::string root;
  std::string folder;
  std::int64_t at = 0;  // Unix milliseconds
  sync::SyncReport report;
  std::string error;
};

struct Board {
  std::mutex mutex;
  std::vector<RootRecord> roots;  // in run order
  void drop(std::string_view root) {
    std::lock_guard lock(mutex);
    std::erase_if(roots, [&](const RootRecord& r) { return r.root == root; });
  }
  void put(RootRecord record) {
    std::lock_guard lock(mutex);
    for (auto& r : roots)
      if (r.root == record.root) {
        r = std::move(record);
        return;
      }
    roots.push_back(std::move(record));
  }
};

Board& board() {
  static Board b;
  return b;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

sync::SyncReport empty_report(std::string root) {
  sync::SyncReport r;
  r.root = std::move(root);
  return r;
}

// The copies a store keeps of a file it could not read ("<name>.damaged") stay on this computer:
// elsewhere they would be records of nobody's.
sync::Root folder_root(std::string name, fs::path folder, sync::ConflictRule rule) {
  return sync::Root{std::move(name), sync::SyncRoot{std::move(folder), {"*.damaged"}}, rule};
}

// Whether a file of a root reads as what its store takes it for, by the store's own reader: the
// chat listing's (a top-level "*.json" is a chat), the heartbeat store's, the code session
// store's. Files the store does not read (other names, deeper paths) pass.
std::optional<std::string> chat_damage(std::string_view path, std::string_view bytes) {
  if (path.find('/') != std::string_view::npos || !chats::has_json_extension(path)) return std::nullopt;
  if (chats::scan_chat(bytes).chat) return std::nullopt;
  return std::string("not a chat");
}

std::optional<std::string> heartbeats_damage(std::string_view path, std::string_view bytes) {
  if (path != "heartbeats.json") return std::nullopt;
  auto list = heartbeats::parse_heartbeats(bytes);
  if (list) return std::nullopt;
  return "not a heartbeat list: " + list.error();
}

std::optional<std::string> session_damage(std::string_view path, std::string_view bytes) {
  if (path.find('/') != std::string_view::npos || !code::is_session_file_name(path)) return std::nullopt;
  auto session = code::read_session_file(bytes);
  if (session) return std::nullopt;
  return "not a code session: " + session.error();
}

// Keeps the bytes of a store's file that did not read where that store keeps them; the copy, or
// empty when none could be made.
fs::path keep_damaged_bytes(const std::string& store, const fs::path& file, std::string_view bytes) {
  if (store == "code_session") {
    // The session store's own naming, so the notice its next read gives is this one.
    const auto name = code::keep_damaged_copy(file, std::string(bytes));
    return name.empty() ? fs::path() : file.parent_path() / name;
  }
  const fs::path at = store == "chat" ? chats::store().damaged_folder() / file.filename() : fs::path(file.string() + ".damaged");
  auto kept = util::keep_copy(at, bytes);
  return kept ? *kept : fs::path();
}

// A root's keeper of a version its run found damaged here: the bytes kept and the file told, as
// the store tells a file it could not read, so the cloud's good copy may take its place at once.
// Nothing is told when no copy could be made: the run leaves the file, and tells it after.
void keep_found_damage(sync::Root& root, std::string store) {
  root.keep_damaged = [store = std::move(store), name = root.name, folder = root.files.root](
                          const std::string& path, std::string_view bytes, const std::string& why) {
    const fs::path file = folder / path;
    const fs::path copy = keep_damaged_bytes(store, file, bytes);
    if (copy.empty()) return false;
    util::log("SYNC", sync::damaged_log_line(name, path, false, why));
    events::report_damaged({store, file, copy, why});
    return true;
  };
}

sync::Root chats_root() {
  sync::Root r = folder_root("chats", util::data_dir() / "chats", sync::ConflictRule::MergeChats);
  r.damage = chat_damage;
  keep_found_damage(r, "chat");
  return r;
}

// The roots of a sync-now run, in order. Every project without a vault of its own shares the
// global vault, which therefore syncs once, as "memory:default".
std::vector<sync::Root> run_roots(core::AppState& state) {
  using R = sync::ConflictRule;
  const fs::path data = util::data_dir();
  std::vector<sync::Root> roots;
  roots.push_back(chats_root());
  sync::Root state_root = folder_root("state", data, R::MergeHeartbeats);
  state_root.files = sync::with_only(state_root.files, {"heartbeats.json"});
  state_root.damage = heartbeats_damage;
  keep_found_damage(state_root, "heartbeats");
  roots.push_back(std::move(state_root));
  sync::Root code = folder_root("code", data / "code" / "sessions", R::NewerWins);
  code.damage = session_damage;
  keep_found_damage(code, "code_session");
  // A session's file names it by id: the version a conflict sets aside becomes a session of its own.
  code.own_copy = [](std::string_view bytes, std::string_view mark) -> std::optional<sync::OwnCopy> {
    auto copy = code::session_copy(bytes, mark);
    if (!copy) return std::nullopt;
    return sync::OwnCopy{std::move(copy->first), std::move(copy->second)};
  };
  roots.push_back(std::move(code));
  // The skills' trash is this computer's own: a skill deleted here travels as a deletion, and a
  // trash an earlier version sent up stays in the cloud, untouched, for the computers that still
  // run it.
  sync::Root skills = folder_root("skills", data / "skills", R::NewerWins);
  skills.files.skip_top = {".trash"};
  roots.push_back(std::move(skills));
  roots.push_back(folder_root("profile", data / "profile", R::NewerWins));
  roots.push_back(folder_root("activity", data / "activity", R::NewerWins));

  const auto settings = vault::read_settings(state.vault);
  const fs::path global = memory::base_vault_folder(settings.memory_vault_path);
  std::vector<fs::path> seen{global.lexically_normal()};
  auto memory_root = [](std::string id, fs::path folder) {
    sync::Root r = folder_root("memory:" + id, std::move(folder), R::CloudCopy);
    r.files.skip.insert(r.files.skip.end(), {".velk-backup", ".trash"});
    return r;
  };
  roots.push_back(memory_root("default", global));
  for (const auto& project : projects::store().copy().projects) {
    if (project.id == "default" || project.vault_path.empty()) continue;
    const fs::path own = fs::path(project.vault_path).lexically_normal();
    if (std::find(seen.begin(), seen.end(), own) != seen.end()) continue;
    seen.push_back(own);
    roots.push_back(memory_root(project.id, own));
  }
  return roots;
}

// The sandbox home, reached through commands in the sandbox; the home's own filters hold.
sync::Root home_root() {
  sync::Root r = folder_root("home", fs::path(sync::kHomeFolder), sync::ConflictRule::CloudCopy);
  r.files.skip = sync::home_excludes();
  r.side = [] {
    sync::HomeOptions options;
    options.before_listing = [] { sync::list_local_programs(); };
    return sync::home_side(std::move(options));
  };
  return r;
}

sync::Remote remote_of(const cloud_link::CloudLink& link, const cloud_link::Access& access) {
  sync::Remote remote;
  remote.access = cloud_link::cloud_access(link, access);
  remote.epoch = [] { return cloud_link::current_epoch().load(); };
  return remote;
}

// What the runs last synced, kept apart per account.
fs::path bases_dir(const cloud_link::CloudLink& link) {
  const auto config = cloud_link::config_copy(link);
  return sync::account_bases(util::data_dir() / "cloud" / "base", cloud_link::cloud_url(config), config.email);
}

// The root's paths whose store runs on its fallback: their files are no version of the user's.
// The chats are looked at first (a listing reads only what changed since the last), so a chat
// that stopped reading is marked before its run, not only once a window lists it.
void mark_damaged(std::vector<sync::Root>& roots) {
  (void)chats::store().list_json();
  const auto marked = events::damage_marked();
  for (auto& root : roots) root.marked = sync::marked_paths(root.files, marked);
}

// A store's file that a run found damaged here is told at once, the way the store tells a file it
// could not read, its bytes kept first where the store keeps them: the mark this leaves lets the
// next run put the cloud's good copy in its place.
void tell_damaged(const sync::Root& root, const sync::SyncReport& report) {
  const std::string store = root.name == "chats" ? "chat" : root.name == "state" ? "heartbeats"
                            : root.name == "code"  ? "code_session" : "";
  if (store.empty()) return;
  for (const auto& d : report.damaged) {
    if (d.in_cloud) continue;
    const fs::path file = root.files.root / d.path;
    const auto bytes = util::read_file_bytes(file);
    if (!bytes) continue;
    events::report_damaged({store, file, keep_damaged_bytes(store, file, *bytes), d.why});
  }
}

// What a run put right: the cloud's good copy stands where the store's unreadable file stood.
void note_mended(const sync::Root& root, const sync::SyncReport& report) {
  for (const auto& path : report.mended) {
    events::mend_damaged(root.files.root / path);
    util::logf("SYNC", "{}: {} aus der Cloud wiederhergestellt", root.name, path);
  }
  if (report.base_ignored)
    util::logf("SYNC", "{}: die Cloud hat keine Dateien mehr; die Dateien hier gelten als neu", root.name);
}

bool changed(const sync::SyncReport& r) { return r.downloaded != 0 || r.deleted != 0 || r.conflicts != 0; }

// Roots the cloud may refuse for older accounts; their "HTTP 400" is not an error of the run.
bool optional_root(std::string_view name) { return name == "profile" || name == "skills" || name == "code"; }

// What a sync-now pass did: whether any root changed files here, and the error that ended it.
struct PassOutcome {
  bool changed = false;
  bool heartbeats_changed = false;  // the "state" root changed heartbeats.json here
  std::optional<std::string> error;
};

// What a run names of the settings: nothing while they read; the vault that did not read
// otherwise, in a record of its own ("settings") beside the folders'.
void note_settings(const vault::Vault& vault) {
  const auto held = sync::settings_held_back(vault);
  if (!held) {
    board().drop("settings");
    return;
  }
  util::log("SYNC", sync::damaged_log_line("settings", held->file, false, held->why));
  RootRecord record{"settings", vault.path().string(), now_ms(), empty_report("settings"), {}};
  record.report.damaged.push_back(sync::Damaged{held->file, false, held->why});
  board().put(std::move(record));
}

PassOutcome sync_all(core::AppState& state, cloud_link::CloudLink& link, const cloud_link::Access& access) {
  const HomeSync home = home_for_run(cloud_link::config_copy(link).sync_home, runtime::sandbox_installed());
  const bool keep_secrets = cloud_link::status_copy(link).plan == "pro";
  const auto remote = remote_of(link, access);
  // Settings that did not read at the start are the defaults, not the user's: they do not go over
  // the account's, which every other device takes as its own. The folders go on.
  note_settings(state.vault);
  if (!sync::settings_held_back(state.vault))
    if (auto pushed = sync::push_settings(remote.access, sync::settings_without_secrets(state.vault, keep_secrets),
                                          cloud_link::current_epoch().load());
        !pushed)
      return {false, false, pushed.error()};

  auto roots = run_roots(state);
  if (home == HomeSync::engine) roots.push_back(home_root());
  mark_damaged(roots);
  const fs::path bases = bases_dir(link);
  bool any_change = false, heartbeats_changed = false;
  const auto n = roots.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& root = roots[i];
    auto progress = [&link, i, n](std::uint64_t done, std::uint64_t total) {
      const double part = static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(total, 1));
      cloud_link::report_sync_progress(link, static_cast<float>((static_cast<double>(i) + part) / static_cast<double>(n)));
    };
    sync::SyncReport so_far;
    auto report = sync::run_cloud_sync(remote, root, bases, progress, &so_far);
    RootRecord record{root.name, root.files.root.string(), now_ms(), report ? *report : empty_report(root.name), {}};
    if (!report) {
      // What the failing root placed before it failed is on disk too, and a copy or a late write
      // it kept is named all the same.
      any_change = any_change || changed(so_far);
      heartbeats_changed = heartbeats_changed || (root.name == "state" && changed(so_far));
      record.report.late_writes = so_far.late_writes;
      record.report.conflicts = so_far.conflicts;
      record.report.conflict_copies = so_far.conflict_copies;
      record.report.damaged = so_far.damaged;
      for (const auto& copy : so_far.conflict_copies) util::log("SYNC", sync::conflict_copy_log_line(root.name, copy.path));
      for (const auto& d : so_far.damaged) util::log("SYNC", sync::damaged_log_line(root.name, d.path, d.in_cloud, d.why));
      tell_damaged(root, so_far);
      // A good copy the run put in place before it failed stands there all the same.
      note_mended(root, so_far);
      record.report.mended = so_far.mended;
      for (const auto& late : so_far.late_writes)
        util::log("SYNC", sync::late_write_log_line(root.name, late.path, late.kept_as));
      if (optional_root(root.name) && report.error().starts_with("HTTP 400")) continue;
      util::log("SYNC", sync::run_error_log_line(root.name, report.error()));
      record.error = report.error();
      board().put(std::move(record));
      return {any_change, heartbeats_changed, root.name + ": " + report.error()};
    }
    for (const auto& path : report->unreadable)
      util::log("SYNC", sync::unreadable_log_line(root.name, path));
    for (const auto& [path, why] : report->skipped)
      util::log("SYNC", sync::skip_log_line(root.name, path, why));
    for (const auto& copy : report->conflict_copies) util::log("SYNC", sync::conflict_copy_log_line(root.name, copy.path));
    for (const auto& d : report->damaged) util::log("SYNC", sync::damaged_log_line(root.name, d.path, d.in_cloud, d.why));
    for (const auto& late : report->late_writes)
      util::log("SYNC", sync::late_write_log_line(root.name, late.path, late.kept_as));
    for (const auto& note : report->notes) util::logf("SYNC", "{}: {}", root.name, note);
    note_mended(root, *report);
    tell_damaged(root, *report);
    any_change = any_change || changed(*report);
    heartbeats_changed = heartbeats_changed || (root.name == "state" && changed(*report));
    // Files from the other device may bring its program list: install what it names.
    if (root.name == "home" && report->downloaded > 0)
      util::spawn_task("cloud programs", [](std::stop_token) { sync::install_cloud_programs(); });
    // An activity log that arrived is read as it lands, off the window's path: the window's next
    // look, and the next start's first, answer as fast as any later one.
    if (root.name == "activity" && report->downloaded > 0)
      util::spawn_task("activity index", [](std::stop_token) { activity::default_log().prepare(); });
    board().put(std::move(record));
  }
  return {any_change, heartbeats_changed, std::nullopt};
}

// The code sessions by id, each as its summary's text.
std::map<std::string, std::string> session_summaries(code::CodeStore& store) {
  std::map<std::string, std::string> out;
  for (const auto& s : store.list())
    if (s.contains("id") && s["id"].is_string()) out[s["id"].get<std::string>()] = s.dump();
  return out;
}

// What a run may have changed on disk is read again: the heartbeats (when their root changed
// the file), the current vault's notes, and the code sessions unless one is at work (its run
// holds the session in memory). The window hears of the sessions that arrived, changed or went;
// an event for every session would also wake the cloud link's sync after idle sessions, and each
// run that changed something would start another. A heartbeats.json the run did not touch is not
// read again: one that does not read (left where it is by the run) would empty the list in
// memory, and the next change would write that empty list over the file and send it.
void reload_synced(core::AppState& state, bool heartbeats) {
  if (heartbeats) state.heartbeats.store->reload();
  memory::Memory notes = state.agent.memory();
  memory::list_notes(notes);
  if (state.code_sessions.any_busy()) return;
  const auto before = session_summaries(state.code_sessions);
  state.code_sessions.reload();
  const auto after = session_summaries(state.code_sessions);
  for (const auto& [id, summary] : after)
    if (auto it = before.find(id); it == before.end() || it->second != summary) code::emit_session_event(state.code_sessions, id);
  for (const auto& [id, summary] : before)
    if (!after.contains(id)) code::emit_code_event("removed", code::Json{{"session", id}});
}

// The body of a sync-now run, with the link's sync lock held by the caller.
std::expected<void, std::string> sync_roots(core::AppState& state, cloud_link::CloudLink& link) {
  const auto access = cloud_link::url_and_token(link);
  if (!access) return std::unexpected(cloud_link::not_logged_in_text());
  cloud_link::change_status(link, [](cloud_link::CloudStatus& s) { s.syncing = true; });
  const auto outcome = sync_all(state, link, *access);
  // What the roots brought before one failed, the failing one's own files included, is on disk
  // already: it is read again and shown all the same, or it stays hidden until a restart (the
  // next runs find nothing new to bring).
  if (outcome.changed) {
    reload_synced(state, outcome.heartbeats_changed);
    cloud_link::emit_cloud_event(link, {{"kind", "sync"}, {"changed", true}});
  }
  std::expected<void, std::string> result;
  if (outcome.error) result = std::unexpected(*outcome.error);
  // The cloud's own progress bar ends with the run, whatever became of it.
  if (cloud_link::status_copy(link).sync_progress)
    cloud_link::send_to_session(link, cloud_link::sync_progress_message(std::nullopt));
  if (result) {
    const auto settings = vault::read_settings(state.vault);
    if (settings.skill_rating_share) {
      auto cloud = skill_ratings::default_cloud();
      util::spawn_task("skill-ratings", [cloud](std::stop_token) { skill_ratings::send_ratings(true, cloud); });
    }
  }
  const auto at = now_ms();
  cloud_link::change_status(link, [&](cloud_link::CloudStatus& s) {
    s.syncing = false;
    s.sync_progress.reset();
    if (result) {
      s.waiting_for_cloud = false;
      s.last_sync = at;
      s.last_error.clear();
      return;
    }
    const bool waiting = result.error() == "cloud_busy" || result.error() == "stale_epoch";
    s.waiting_for_cloud = waiting;
    s.last_error = waiting ? std::string() : result.error();
  });
  if (!result) return std::unexpected(result.error());
  return {};
}

// The chats-only run after agent steps: only while leading and when no other run holds the lock.
void sync_chats(cloud_link::CloudLink& link) {
  const auto access = cloud_link::url_and_token(link);
  if (!access || !cloud_link::status_copy(link).leader) return;
  std::unique_lock lock(link.sync_lock, std::try_to_lock);
  if (!lock) return;
  sync::SyncReport so_far;
  std::vector<sync::Root> roots{chats_root()};
  mark_damaged(roots);
  const auto& root = roots.front();
  auto report = sync::run_cloud_sync(remote_of(link, *access), root, bases_dir(link), {}, &so_far);
  if (!report) util::logf("CLOUD", "Chats: {}", report.error());
  note_mended(root, report ? *report : so_far);
  for (const auto& d : (report ? *report : so_far).damaged)
    util::log("SYNC", sync::damaged_log_line("chats", d.path, d.in_cloud, d.why));
  tell_damaged(root, report ? *report : so_far);
}

nlohmann::json skipped_json(const sync::SyncReport& report) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [path, why] : report.skipped) out.push_back({{"path", path}, {"reason", why}});
  return out;
}

nlohmann::json copies_json(const sync::SyncReport& report) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : report.conflict_copies)
    out.push_back({{"path", c.path}, {"of", c.of}, {"side", c.local ? "local" : "cloud"}});
  return out;
}

nlohmann::json damaged_json(const sync::SyncReport& report) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : report.damaged)
    out.push_back({{"path", d.path}, {"side", d.in_cloud ? "cloud" : "local"}, {"reason", d.why}});
  return out;
}

nlohmann::json late_writes_json(const sync::SyncReport& report) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& late : report.late_writes) out.push_back({{"path", late.path}, {"keptAs", late.kept_as}});
  return out;
}

nlohmann::json record_json(const RootRecord& r) {
  return {{"root", r.root},           {"folder", r.folder},
          {"at", r.at},               {"uploaded", r.report.uploaded},
          {"downloaded", r.report.downloaded}, {"deleted", r.report.deleted},
          {"conflicts", r.report.conflicts},   {"conflictCopies", copies_json(r.report)},
          {"damaged", damaged_json(r.report)}, {"mended", r.report.mended},
          {"unreadable", r.report.unreadable},
          {"skipped", skipped_json(r.report)},
          {"notes", r.report.notes},           {"lateWrites", late_writes_json(r.report)},
          {"error", r.error}};
}

}  // namespace

void bind_sync_services(core::Dispatcher& d) {
  core::AppState& state = d.state();
  // An older program's bases are claimed now, before anyone can sign in: only the account signed
  // in when they were written may take them for its own.
  {
    const auto config = cloud_link::config_copy(*state.cloud);
    if (auto to = sync::claim_older_bases(util::data_dir() / "cloud" / "base", cloud_link::cloud_url(config), config.email))
      util::logf("SYNC", "{}: Sync-Stand der vorigen Version {}", to->filename().string(),
                 config.email.empty() ? "keinem Konto zugeordnet; die Dateien hier gelten als neu" : "dem angemeldeten Konto zugeordnet");
  }
  cloud_link::Services& s = state.cloud->services;
  s.sync_roots = [&state](cloud_link::CloudLink& link) { return sync_roots(state, link); };
  s.sync_chats = [](cloud_link::CloudLink& link) { sync_chats(link); };
  bind_live_sync(*state.cloud);
  // Skill votes reach the cloud through the link's login and request headers.
  std::weak_ptr<cloud_link::CloudLink> weak = state.cloud;
  skill_ratings::set_default_cloud(skill_ratings::CloudAccess{
      [weak]() -> std::optional<std::pair<std::string, std::string>> {
        auto link = weak.lock();
        if (!link) return std::nullopt;
        auto access = cloud_link::url_and_token(*link);
        if (!access) return std::nullopt;
        return std::pair{access->base, access->token};
      },
      [weak](const net::Request& request) -> std::expected<net::Response, net::Error> {
        auto link = weak.lock();
        if (!link) return std::unexpected(net::Error{net::ErrorKind::other, "not started"});
        const auto access = cloud_link::cloud_access(*link, {});
        net::Request sent = request;
        sent.headers.insert(sent.headers.end(), access.headers.begin(), access.headers.end());
        return net::fetch(sent, access.limits);
      }});
}

void register_sync_commands(core::Dispatcher& d) {
  d.register_handler("cloud_sync_state", [](const Args&, CommandContext&) -> Answer {
    nlohmann::json roots = nlohmann::json::array();
    {
      std::lock_guard lock(board().mutex);
      for (const auto& r : board().roots) roots.push_back(record_json(r));
    }
    const auto live = mutagen::status();
    nlohmann::json live_json = {{"state", live.state}, {"error", live.error}, {"at", live.at}};
    return Value::parse(nlohmann::json{{"roots", roots}, {"live", live_json}}.dump());
  });

  // Opens a file of a synced root; the path is checked as any path from the cloud is.
  d.register_handler("cloud_sync_open", [](const Args& args, CommandContext& ctx) -> Answer {
    auto root_name = args.get<std::string>("root");
    if (!root_name) return std::unexpected(root_name.error());
    auto path = args.get<std::string>("path");
    if (!path) return std::unexpected(path.error());
    const auto roots = run_roots(ctx.state);
    const auto root = std::find_if(roots.begin(), roots.end(), [&](const sync::Root& r) { return r.name == *root_name; });
    if (root == roots.end()) return std::unexpected("unknown sync root: " + *root_name);
    const auto normal = sync::check_rel_path(*path);
    if (!normal || !sync::is_included(root->files, *path)) return std::unexpected(std::string("bad path"));
    if (auto file = sync::open_for_read(root->files, *normal); !file) return std::unexpected(file.error().message);
    if (auto opened = platform::open_external((root->files.root / *normal).string(), ctx.state.opener); !opened)
      return std::unexpected(opened.error());
    return Value();
  });
}

}  // namespace velk::commands
