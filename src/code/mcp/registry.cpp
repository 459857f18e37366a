// The MCP registry: per folder, one handle per configured server; loads keep unchanged handles,
// start new ones beside their caller and stop dropped ones.
#include <algorithm>
#include <chrono>
#include <stop_token>

#include <thread>

#include "code/mcp/session.hpp"
#include "code/mod/config.hpp"
#include "code/mod/host_files.hpp"
#include "code/mod/sandbox.hpp"
#include "code/mod/trust.hpp"
#include "events/events.hpp"
#include "helpers/text.hpp"
#include "i18n/i18n.hpp"
#include "util/log.hpp"
#include "util/service_thread.hpp"

namespace velk::code::mcp {

namespace {

// What a load reads from a folder's files and the user's.
struct ConfigFiles {
  std::vector<McpServer> user;
  bool user_read = false;  // the user's file was read (an absent file counts as read, empty)
  ProjectConfig project;
  std::vector<McpServer> project_entries;
};

}  // namespace

struct McpRegistry::Shared {
  std::mutex mutex;
  std::map<std::string, std::vector<HandlePtr>, std::less<>> folders;
  // The last load's context of each folder: what the watch of its server files reads them with.
  std::map<std::string, McpContext, std::less<>> contexts;
  bool watching = false;
  // The server files told as damaged (path → why), until they read again or are gone.
  std::map<std::string, std::string, std::less<>> damaged;
};

McpRegistry::McpRegistry() : shared(std::make_shared<Shared>()) {}

McpRegistry& registry() {
  static McpRegistry one;
  return one;
}

namespace {

// The window says which server a turn waits for.
void tell_waiting(const std::string& server, bool waiting) {
  events::emit("mcp-event", nlohmann::json{{"kind", "waiting"}, {"server", server}, {"waiting", waiting}});
}

void set_status(McpHandle& h, std::string state, std::string error) {
  std::unique_lock lock(h.status_lock);
  h.state = std::move(state);
  h.error = std::move(error);
}

struct Configured {
  std::vector<McpServer> entries;
  std::vector<bool> own;  // beside `entries`: the folder's own (a project entry), not shared
  bool user_read = false;
  ProjectConfig project;
  std::vector<McpServer> project_entries;
};

// The folder's files: on the host where it holds them, else through the sandbox (three short
// scripts). Read afresh by every load: nothing to miss of a change made a moment ago.
ConfigFiles config_files(const McpContext& ctx, std::string_view folder) {
  ConfigFiles files;
  files.user = read_config_files(*ctx.sandbox, folder, {user_config_path()}, &files.user_read);
  files.project = load_project_config(*ctx.sandbox, folder);
  files.project_entries = config_paths(*ctx.sandbox, folder);
  return files;
}

// A start of its own for the handle unless one runs; false when one does.
bool begin_start(McpHandle& h) {
  std::lock_guard lock(h.start_lock);
  if (h.start_running) return false;
  h.start_running = true;
  return true;
}

void wait_for_start(McpHandle& h) {
  std::unique_lock lock(h.start_lock);
  h.start_ended.wait(lock, [&] { return !h.start_running; });
}

// The start itself, between begin_start and end_start; a failure sets the pause before the server
// is tried again, doubled with each failure in a row. A `quiet` start tries a server known to be
// down again: it stays "error" until it answers, so that nobody waits for it meanwhile.
void run_start(const HandlePtr& handle, bool quiet = false) {
  if (!quiet) set_status(*handle, "starting", "");
  // A session this start replaces is stopped first, so that no server and pid file outlive it.
  stop_server(handle);
  auto connected = connect_server(handle);
  if (!connected) stop_server(handle);
  {
    std::lock_guard lock(handle->start_lock);
    if (connected) {
      handle->failed_starts = 0;
    } else {
      const Options o = options();
      auto pause = o.retry_first;
      for (std::uint32_t i = 0; i < handle->failed_starts && pause < o.retry_longest; ++i) pause *= 2;
      handle->retry_at = std::chrono::steady_clock::now() + std::min(pause, o.retry_longest);
      ++handle->failed_starts;
    }
  }
  if (connected) {
    set_status(*handle, "ready", "");
  } else {
    set_status(*handle, "error", connected.error());
  }
}

void end_start(McpHandle& h) {
  {
    std::lock_guard lock(h.start_lock);
    h.start_running = false;
  }
  h.start_ended.notify_all();
}

// Starts the handle on a thread of its own, unless a start runs already; unless `quiet`, the
// handle says "starting" before this returns. The server belongs to the registry, not to the
// caller's task.
void start_beside(const HandlePtr& h, bool quiet = false) {
  if (!begin_start(*h)) return;
  if (!quiet) set_status(*h, "starting", "");
  util::start_service_thread("mcp start", [h, quiet] {
    run_start(h, quiet);
    end_start(*h);
  }).detach();
}

// A server in "error" whose pause has passed.
bool due_again(McpHandle& h) {
  if (server_status(h).first != "error") return false;
  std::lock_guard lock(h.start_lock);
  return !h.start_running && std::chrono::steady_clock::now() >= h.retry_at;
}

bool has_session(const McpHandle& h) {
  std::shared_lock lock(h.session_lock);
  return h.session != nullptr;
}

// Adds or removes a folder among a shared server's users; whether that changed them.
bool add_user(McpHandle& h, std::string_view folder) {
  std::lock_guard lock(h.roots->mutex);
  auto& f = h.roots->folders;
  if (std::find(f.begin(), f.end(), folder) != f.end()) return false;
  f.emplace_back(folder);
  return true;
}

bool remove_user(McpHandle& h, std::string_view folder) {
  std::lock_guard lock(h.roots->mutex);
  auto& f = h.roots->folders;
  auto it = std::find(f.begin(), f.end(), folder);
  if (it == f.end()) return false;
  f.erase(it);
  return true;
}

bool unused(McpHandle& h) {
  std::lock_guard lock(h.roots->mutex);
  return h.roots->folders.empty();
}

Configured read_configured(const std::vector<McpServer>& extra, const McpContext& ctx, std::string_view folder) {
  Configured c;
  if (!ctx.sandbox) return c;
  ConfigFiles files = config_files(ctx, folder);
  c.entries = std::move(files.user);
  c.user_read = files.user_read;
  c.own.assign(c.entries.size(), false);
  c.project = std::move(files.project);
  c.project_entries = std::move(files.project_entries);
  auto taken = [&](const std::string& name) {
    return std::any_of(c.entries.begin(), c.entries.end(), [&](const McpServer& e) { return e.name == name; });
  };
  for (const McpServer& e : c.project_entries) {
    if (taken(e.name) || !project_server_allowed(ctx, folder, c.project, e)) continue;
    c.entries.push_back(e);
    c.own.push_back(true);
  }
  for (const McpServer& e : extra) {
    if (taken(e.name)) continue;
    c.entries.push_back(e);
    c.own.push_back(false);
  }
  return c;
}

// A shared server's handle for `entry`, under whichever folder uses it.
HandlePtr find_shared(const McpRegistry::Shared& shared, const McpServer& entry) {
  for (const auto& [folder, list] : shared.folders)
    for (const HandlePtr& h : list)
      if (h->shared && h->entry == entry) return h;
  return nullptr;
}

// A shared server gone from the user's own file is gone for every folder (they all read that file):
// it leaves each folder's list, so that its process ends now rather than at each folder's next load.
void drop_everywhere(McpRegistry::Shared& shared, const HandlePtr& h) {
  for (auto& [folder, list] : shared.folders) {
    auto it = std::find(list.begin(), list.end(), h);
    if (it == list.end()) continue;
    list.erase(it);
    remove_user(*h, folder);
  }
}

void watch_server_files(McpRegistry& registry);

// Why a file cannot be read as servers, where the host holds it; none for a readable or missing
// file, and wherever only the sandbox could tell.
std::optional<std::string> damage_on_host(Sandbox& sandbox, const std::string& path) {
  auto folder = sandbox.host_folder();
  if (!folder) return std::nullopt;
  HostFile f = read_on_host(*folder, path, 4u << 20);
  if (f.seen == HostFile::Seen::missing) return std::nullopt;
  if (f.seen == HostFile::Seen::unsure) return std::string("not readable here");
  return config_damage(f.bytes);
}

bool any_damaged(Sandbox& sandbox, const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return damage_on_host(sandbox, p).has_value(); });
}

// A load of the folder. Without `start`, new handles wait in the state "stopped": looking at the
// list never starts a server.
std::vector<HandlePtr> load(const std::vector<McpServer>& extra, McpRegistry& registry, const McpContext& ctx,
                            std::string_view folder, bool start, Configured* read = nullptr) {
  Configured configured = read_configured(extra, ctx, folder);
  // A file that cannot be read says nothing about its servers: they stay as they are.
  const bool project_damaged = ctx.sandbox && any_damaged(*ctx.sandbox, project_mcp_files(folder));
  const bool user_damaged = ctx.sandbox && any_damaged(*ctx.sandbox, {user_config_path()});
  std::vector<HandlePtr> list, fresh, told;
  {
    std::lock_guard lock(registry.shared->mutex);
    std::vector<HandlePtr> old;
    if (auto it = registry.shared->folders.find(folder); it != registry.shared->folders.end()) old = it->second;
    for (std::size_t i = 0; i < configured.entries.size(); ++i) {
      const McpServer& e = configured.entries[i];
      const bool own = configured.own[i];
      HandlePtr h;
      if (own) {
        auto same = std::find_if(old.begin(), old.end(), [&](const HandlePtr& o) { return !o->shared && o->entry == e; });
        if (same != old.end()) h = *same;
      } else {
        h = find_shared(*registry.shared, e);
      }
      if (h && std::find(list.begin(), list.end(), h) != list.end()) h = nullptr;
      if (!h) {
        h = std::make_shared<McpHandle>(e, own ? std::string(folder) : std::string(kSharedFolder), ctx.sandbox, !own);
        if (!start) set_status(*h, "stopped", "");
        fresh.push_back(h);
      }
      // A shared server learns of each folder that uses it, before it starts or at once after.
      if (h->shared && add_user(*h, folder) && std::find(fresh.begin(), fresh.end(), h) == fresh.end())
        told.push_back(h);
      list.push_back(h);
    }
    for (const HandlePtr& h : old) {
      if (std::find(list.begin(), list.end(), h) != list.end()) continue;
      if (h->shared ? user_damaged && h->entry.source == user_config_path() : project_damaged) {
        list.push_back(h);
        continue;
      }
      if (h->shared) {
        remove_user(*h, folder);
        if (configured.user_read && h->entry.source == user_config_path()) drop_everywhere(*registry.shared, h);
        if (!unused(*h)) {
          told.push_back(h);
          continue;
        }
      }
      util::start_service_thread("mcp stop", [h] { stop_server(h); }).detach();
    }
    registry.shared->folders[std::string(folder)] = list;
    if (ctx.sandbox) registry.shared->contexts[std::string(folder)] = ctx;
  }
  if (ctx.sandbox) watch_server_files(registry);
  for (const HandlePtr& h : told) tell_roots_changed(*h);
  if (start) {
    // Beside the caller: a turn goes on with the servers that are ready and names the others; a
    // server known to be down is tried again once its pause has passed, and stays "error" until
    // it answers.
    for (const HandlePtr& h : list) {
      const bool is_fresh = std::find(fresh.begin(), fresh.end(), h) != fresh.end();
      if (is_fresh || server_status(*h).first == "stopped") start_beside(h);
      else if (due_again(*h)) start_beside(h, true);
    }
  }
  if (read) *read = std::move(configured);
  return list;
}

}  // namespace

namespace {

bool refused(const McpContext& ctx, std::string_view folder, const McpServer& entry) {
  auto trust = trust_entry_for(ctx.trust_file, folder);
  return trust && std::find(trust->no.begin(), trust->no.end(), trust_key(entry)) != trust->no.end();
}

}  // namespace

bool project_server_allowed(const McpContext& ctx, std::string_view folder, const ProjectConfig& config,
                            const McpServer& entry) {
  if (std::find(config.disabled_mcp.begin(), config.disabled_mcp.end(), entry.name) != config.disabled_mcp.end())
    return false;
  // Only the user's own decisions, kept outside the project, let a project's server run: the
  // project's settings files may switch their servers off but never vouch for them (their on-list
  // included), and a refusal holds whatever the trust prompt setting says.
  return user_trusts(trust_entry_for(ctx.trust_file, folder), trust_key(entry));
}

std::vector<HandlePtr> ensure_servers(const std::vector<McpServer>& extra, McpRegistry& registry,
                                      const McpContext& context, std::string_view folder) {
  return load(extra, registry, context, folder, true);
}

std::string await_ready(const HandlePtr& handle, std::chrono::milliseconds limit, std::stop_token stop) {
  return await_ready(handle, std::chrono::steady_clock::now() + limit, std::move(stop));
}

std::string await_ready(const HandlePtr& handle, std::chrono::steady_clock::time_point until, std::stop_token stop) {
  const std::string state = server_status(*handle).first;
  if (state == "error") {
    if (due_again(*handle)) start_beside(handle, true);
    return state;
  }
  if (state == "ready" && has_session(*handle)) return state;
  // Not started yet, or stopped while it said "ready": started now; a start under way goes on.
  start_beside(handle);
  bool waiting;
  {
    std::lock_guard lock(handle->start_lock);
    waiting = handle->start_running && std::chrono::steady_clock::now() < until && !stop.stop_requested();
  }
  if (waiting) tell_waiting(handle->entry.name, true);
  if (waiting) {
    std::unique_lock lock(handle->start_lock);
    handle->start_ended.wait_until(lock, stop, until, [&] { return !handle->start_running; });
  }
  if (waiting) tell_waiting(handle->entry.name, false);
  return server_status(*handle).first;
}

void start_server(const HandlePtr& handle) {
  while (!begin_start(*handle)) wait_for_start(*handle);
  run_start(handle);
  end_start(*handle);
}

void stop_server(const HandlePtr& handle) {
  std::shared_ptr<McpSession> session;
  {
    std::unique_lock lock(handle->session_lock);
    session = std::move(handle->session);
    handle->session.reset();
  }
  if (!session || session->remote) return;
  if (handle->sandbox) {
    // The pid file lies in a folder the sandbox user can write: only a plain number is used.
    std::string f = helpers::shell_quote(session->pid_file);
    (void)handle->sandbox->run("p=$(cat " + f + " 2>/dev/null); case \"$p\" in ''|*[!0-9]*) ;; *) kill -TERM \"$p\" "
                               "2>/dev/null;; esac; rm -f " + f + "; true",
                               options().stop_secs);
  }
  std::lock_guard lock(session->child_lock);
  if (session->child) session->child->kill();
}

void stop_all(McpRegistry& registry, std::string_view folder) {
  std::vector<HandlePtr> serving, told;
  {
    std::lock_guard lock(registry.shared->mutex);
    auto it = registry.shared->folders.find(folder);
    if (it == registry.shared->folders.end()) return;
    for (const HandlePtr& h : it->second) {
      if (!h->shared) {
        serving.push_back(h);
        continue;
      }
      // A shared server goes on for the other folders that use it, no longer told of this one
      // (until a load of it comes again).
      bool elsewhere = false;
      for (const auto& [other, list] : registry.shared->folders)
        if (other != folder && std::find(list.begin(), list.end(), h) != list.end()) elsewhere = true;
      if (!elsewhere) serving.push_back(h);
      else if (remove_user(*h, folder)) told.push_back(h);
    }
  }
  for (const HandlePtr& h : told) tell_roots_changed(*h);
  for (const HandlePtr& h : serving) stop_server(h);
}

std::vector<HandlePtr> folder_servers(McpRegistry& registry, std::string_view folder) {
  std::lock_guard lock(registry.shared->mutex);
  auto it = registry.shared->folders.find(folder);
  return it == registry.shared->folders.end() ? std::vector<HandlePtr>() : it->second;
}

void let_go_of_removed(McpRegistry& registry, Sandbox& sandbox) {
  bool read = false;
  // (Read as any folder's load reads it: the file lies outside the folder named.)
  const std::vector<McpServer> user = read_config_files(sandbox, kWorkspaceFolder, {user_config_path()}, &read);
  if (!read) return;
  std::vector<HandlePtr> ending;
  {
    std::lock_guard lock(registry.shared->mutex);
    std::vector<HandlePtr> gone;
    for (const auto& [folder, list] : registry.shared->folders)
      for (const HandlePtr& h : list)
        if (h->shared && h->entry.source == user_config_path() &&
            std::find(user.begin(), user.end(), h->entry) == user.end() &&
            std::find(gone.begin(), gone.end(), h) == gone.end())
          gone.push_back(h);
    for (const HandlePtr& h : gone) {
      drop_everywhere(*registry.shared, h);
      if (unused(*h)) ending.push_back(h);
    }
  }
  for (const HandlePtr& h : ending) util::start_service_thread("mcp stop", [h] { stop_server(h); }).detach();
}

std::expected<void, std::string> restart_server(McpRegistry& registry, std::string_view folder, std::string_view name) {
  for (const HandlePtr& h : folder_servers(registry, folder)) {
    if (h->entry.name != name) continue;
    // After a start that runs now, so that its session is the one stopped.
    while (!begin_start(*h)) wait_for_start(*h);
    stop_server(h);
    run_start(h);
    end_start(*h);
    return {};
  }
  return std::unexpected(std::string(i18n::pick("Unknown MCP server.", "Unbekannter MCP-Server.", "Servidor MCP desconocido.")));
}

std::pair<std::string, std::string> server_status(const McpHandle& handle) {
  std::shared_lock lock(handle.status_lock);
  return {handle.state, handle.error};
}

std::vector<McpTool> server_tools(const McpHandle& handle) {
  std::shared_lock lock(handle.tools_lock);
  return handle.tools;
}

Json servers_status(McpRegistry& registry, const McpContext& context, std::string_view folder) {
  Configured configured;
  std::vector<HandlePtr> handles = load({}, registry, context, folder, false, &configured);
  Json list = Json::array();
  auto describe = [](const McpServer& e) {
    std::string command;
    for (const std::string& w : e.argv) command += (command.empty() ? "" : " ") + w;
    return Json{{"name", e.name},
                {"kind", e.argv.empty() ? "http" : "stdio"},
                {"command", e.argv.empty() ? e.url : command},
                {"source", e.source}};
  };
  for (const HandlePtr& h : handles) {
    Json o = describe(h->entry);
    auto [state, error] = server_status(*h);
    o["state"] = state;
    o["error"] = error;
    if (Json said = error_said(error); !said.is_null()) o["error_said"] = std::move(said);
    Json tools = Json::array();
    for (const McpTool& t : server_tools(*h))
      tools.push_back(Json{{"name", t.name}, {"description", t.description}, {"read_only", t.read_only}});
    o["tools"] = std::move(tools);
    list.push_back(std::move(o));
  }
  for (const McpServer& e : configured.project_entries) {
    bool shown = std::any_of(list.begin(), list.end(), [&](const Json& o) { return o["name"] == e.name; });
    if (shown) continue;
    Json o = describe(e);
    bool off = std::find(configured.project.disabled_mcp.begin(), configured.project.disabled_mcp.end(), e.name) !=
               configured.project.disabled_mcp.end();
    o["state"] = off ? "off" : refused(context, folder, e) ? "refused" : "waiting";
    o["error"] = "";
    o["tools"] = Json::array();
    list.push_back(std::move(o));
  }
  return list;
}

namespace {

// A file told as damaged that reads again (or is gone) is told once more, so the window can take
// its notice down.
void tell_readable(McpRegistry& registry, const std::string& path) {
  {
    std::lock_guard lock(registry.shared->mutex);
    if (registry.shared->damaged.erase(path) == 0) return;
  }
  util::logf("CODE", "MCP-Datei {} wieder lesbar", path);
  events::emit("mcp-event", nlohmann::json{{"kind", "readable"}, {"file", path}});
}

// The watched file, unless it cannot be read as servers: then none, and the log and the window are
// told once per change of the file. A file the host cannot read exactly counts as damaged (nothing
// is ended on its word).
std::optional<std::string> readable_file(McpRegistry& registry, Sandbox& sandbox, const std::string& path) {
  if (!sandbox.host_folder()) return std::nullopt;
  std::optional<std::string> why = damage_on_host(sandbox, path);
  if (!why) {
    tell_readable(registry, path);
    return path;
  }
  {
    std::lock_guard lock(registry.shared->mutex);
    registry.shared->damaged[path] = *why;
  }
  util::logf("CODE", "MCP-Datei {} nicht lesbar ({}): kein Server wird beendet", path, *why);
  events::emit("mcp-event", nlohmann::json{{"kind", "damaged"}, {"file", path}, {"error", *why}});
  return std::nullopt;
}

// The folder's own servers that its files no longer list (or the user no longer trusts) leave its
// list and end; nothing starts here.
void drop_unlisted(McpRegistry& registry, const McpContext& ctx, const std::string& folder) {
  Configured configured = read_configured({}, ctx, folder);
  std::vector<HandlePtr> ending;
  {
    std::lock_guard lock(registry.shared->mutex);
    auto it = registry.shared->folders.find(folder);
    if (it == registry.shared->folders.end()) return;
    std::vector<HandlePtr> kept;
    for (const HandlePtr& h : it->second) {
      bool listed = h->shared;  // the user's own file and the system's own answer for those
      for (std::size_t i = 0; !listed && i < configured.entries.size(); ++i)
        listed = configured.own[i] && configured.entries[i] == h->entry;
      if (listed) kept.push_back(h);
      else ending.push_back(h);
    }
    it->second = std::move(kept);
  }
  for (const HandlePtr& h : ending) util::start_service_thread("mcp stop", [h] { stop_server(h); }).detach();
}

// What the watch keeps between its looks.
struct Watched {
  struct File {
    std::optional<FileStamp> seen;   // at the last look
    std::optional<FileStamp> acted;  // when the servers were last looked at for it
  };
  std::map<std::string, File> files;  // by path
  // Looks still to take after a change (by folder; the user's file by its path): a load that read
  // a file just before it changed may have put back a server it no longer lists.
  std::map<std::string, int, std::less<>> again;
};
constexpr int kLooksAfterChange = 10;

// One look at every watched file. A file whose stamp the host cannot tell is not watched. A change
// counts once the file held still from one look to the next: an editor that writes a file in place
// empties it first, and that moment lists no server.
void look_at_files(McpRegistry& registry, Watched& watched) {
  std::vector<std::pair<std::string, McpContext>> folders;
  {
    std::lock_guard lock(registry.shared->mutex);
    for (const auto& [folder, list] : registry.shared->folders) {
      auto ctx = registry.shared->contexts.find(folder);
      if (!list.empty() && ctx != registry.shared->contexts.end()) folders.emplace_back(folder, ctx->second);
    }
  }
  // Whether to look at the servers now: after a change of readable files that held still (a
  // damaged one is told once), and on the few looks after it while the files stay so.
  const auto due = [&](Sandbox& sandbox, const std::string& key, const std::vector<std::string>& paths) {
    bool moving = false, settled = false;
    for (const std::string& path : paths) {
      std::optional<FileStamp> now = sandbox.file_stamp(path);
      if (!now) continue;
      Watched::File& f = watched.files[path];
      const bool still = f.seen == now;
      f.seen = now;
      if (!still) moving = true;
      else if (f.acted != now) settled = true;
    }
    if (moving) return false;
    if (settled) {
      for (const std::string& path : paths) watched.files[path].acted = watched.files[path].seen;
      bool readable = true;
      for (const std::string& path : paths) readable = readable_file(registry, sandbox, path).has_value() && readable;
      watched.again[key] = readable ? kLooksAfterChange : 0;
      return readable;
    }
    auto it = watched.again.find(key);
    if (it == watched.again.end() || it->second <= 0) return false;
    --it->second;
    return !any_damaged(sandbox, paths);
  };
  bool user_done = false;
  for (const auto& [folder, ctx] : folders) {
    Sandbox& sandbox = *ctx.sandbox;
    if (!user_done) {
      user_done = true;
      const std::string user = user_config_path();
      if (due(sandbox, user, {user})) let_go_of_removed(registry, sandbox);
    }
    if (due(sandbox, folder, project_mcp_files(folder))) drop_unlisted(registry, ctx, folder);
  }
}

}  // namespace

Json damaged_files(McpRegistry& registry) {
  std::lock_guard lock(registry.shared->mutex);
  Json list = Json::array();
  for (const auto& [file, why] : registry.shared->damaged) list.push_back(Json{{"file", file}, {"error", why}});
  return list;
}

namespace {

void watch_server_files(McpRegistry& registry) {
  {
    std::lock_guard lock(registry.shared->mutex);
    if (registry.shared->watching) return;
    registry.shared->watching = true;
  }
  // The watch ends with the registry it looks after.
  std::weak_ptr<McpRegistry::Shared> weak = registry.shared;
  util::start_service_thread("mcp file watch", [weak] {
    Watched watched;
    for (;;) {
      std::this_thread::sleep_for(kFileLook);
      McpRegistry looked;
      looked.shared = weak.lock();
      if (!looked.shared) return;
      look_at_files(looked, watched);
    }
  }).detach();
}

}  // namespace

}  // namespace velk::code::mcp
