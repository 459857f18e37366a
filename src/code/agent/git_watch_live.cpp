// The watch of a project's git settings while anything of a turn lives (see git_watch.hpp).
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "code/agent/git_watch.hpp"
#include "code/mod/own_git_call.hpp"
#include "code/mod/sandbox.hpp"
#include "runtime/container.hpp"
#include "runtime/linux_sandbox.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/log.hpp"
#include "util/tasks.hpp"

namespace velk::code::agent {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where the host cannot see every file through which the settings act, they are read this often.
constexpr auto kReadEvery = 10s;
// How often the watch looks whether the processes that hold it still run.
constexpr auto kLookEvery = 500ms;

constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR |
                                IN_EXCL_UNLINK;

bool under(std::string_view root, std::string_view path) {
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Whether anything of the container may still run: its runner, or a cgroup that still has members.
bool container_may_run(const std::string& id) {
  if (id.empty()) return false;
  std::vector<std::string> ids;
  if (auto hook = runtime::container_hooks().leftovers) ids = hook();
  for (auto& c : runtime::linux_sandbox::container_cgroup_ids()) ids.push_back(std::move(c));
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Which names of a watched folder matter.
struct Interest {
  std::set<std::string> names;
  bool any = false;    // a hooks or info folder, a folder of modules or worktrees
  bool tree = false;   // a folder of the work tree: ".gitattributes" and new folders
};

std::vector<std::string> kept_paths(const GitSettings& s) {
  std::vector<std::string> out;
  for (const auto& [path, e] : s.entries)
    if (e.type != 'o' || !path.ends_with('/')) out.push_back(path);
  return out;
}

}  // namespace

struct GitWatch::State {
  std::shared_ptr<Sandbox> sandbox;
  std::string project;
  std::optional<HostFolder> host;

  std::mutex mutex;  // over everything below, held for a whole check
  GitSettings kept;
  std::vector<GitFinding> findings;
  struct Hold {
    std::string session, container;
    bool turn_live = true;
    std::function<void(const GitFinding&)> tell;
  };
  std::vector<Hold> holds;
  int paused = 0;  // calls running
  int own_calls = 0;  // of them, the program's own git calls
  std::vector<std::string> frozen;  // containers held still while an own call runs
  bool dirty = true;
  bool complete = false;  // every file lies in a folder the host watches
  bool looping = false;   // the thread runs
  bool failing = false;   // the last reading failed (everything kept was written back then)
  Clock::time_point last_read{};

  int fd = -1;
  std::map<int, std::string> folder_of;            // watch → folder (inside the sandbox)
  std::map<std::string, int> watch_of;             // folder → watch
  std::map<std::string, Interest> interest;        // folder → what matters in it

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Reads what the kernel queued; true when something that matters changed.
  bool drain() {
    if (fd < 0) return false;
    bool changed = false;
    alignas(inotify_event) char buf[16384];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* at = buf; at < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + ev->len;
        if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          changed = true;
          continue;
        }
        auto f = folder_of.find(ev->wd);
        if (f == folder_of.end()) continue;
        const Interest& what = interest[f->second];
        const std::string name = ev->len ? std::string(ev->name) : std::string();
        if (what.any || what.names.count(name) || (what.tree && (name == ".gitattributes" || (ev->mask & IN_ISDIR))))
          changed = true;
      }
    }
    return changed;
  }

  // Watches the folders of a reading; true when a folder was newly watched (the reading may
  // have missed what changed there before).
  bool follow(const GitSettings& now, const GitReading& how) {
    if (!host || fd < 0) {
      complete = false;
      return false;
    }
    std::map<std::string, Interest> want;
    const std::string& inside = host->inside;
    const std::string dotgit = project + "/.git";
    for (const auto& [path, e] : now.entries) {
      if (e.type == 'o' && path.ends_with('/')) continue;
      if (!under(inside, path)) continue;
      want[parent_of(path)].names.insert(path.substr(path.rfind('/') + 1));
      if (e.found.size() == 2 && e.found[0] == 'D' && e.type == 'd') {
        if (e.found[1] == 't') want[path].tree = true;
        else want[path].any = true;
      }
    }
    for (const auto& folder : how.folders) {
      if (!under(inside, folder)) continue;
      if (folder == dotgit || under(dotgit, folder)) want[folder].any = true;
      else want[folder].tree = true;
    }
    bool added = false;
    bool all = how.by_host;
    for (auto it = watch_of.begin(); it != watch_of.end();) {
      if (want.count(it->first)) {
        ++it;
        continue;
      }
      ::inotify_rm_watch(fd, it->second);
      folder_of.erase(it->second);
      it = watch_of.erase(it);
    }
    for (const auto& [folder, what] : want) {
      if (watch_of.count(folder)) continue;
      const std::string on_host = host->on_host + folder.substr(inside.size());
      const int wd = ::inotify_add_watch(fd, on_host.c_str(), kMask);
      if (wd < 0) {
        // A folder that is not there is seen coming through its parent; any other failure (the
        // kernel's limit of watches) leaves the reading to the clock.
        if (errno != ENOENT && errno != ENOTDIR) all = false;
        continue;
      }
      folder_of[wd] = folder;
      watch_of[folder] = wd;
      added = true;
    }
    interest = std::move(want);
    complete = all;
    return added;
  }

  // Whether the project's folder is gone (removed or moved away, not merely unreadable).
  bool project_gone() {
    if (host && under(host->inside, project)) {
      struct stat st {};
      const std::string on_host = host->on_host + project.substr(host->inside.size());
      if (::lstat(on_host.c_str(), &st) == 0) return false;
      return errno == ENOENT || errno == ENOTDIR;
    }
    auto out = sandbox->run("if [ -e " + helpers::shell_quote(project) + " ]; then echo here; else echo gone; fi", 30);
    return out.code == 0 && out.out == "gone\n";
  }

  // Hands a finding to the live turn, else to every session that holds the watch. What could not
  // be put back whole may still act, and whatever of an ended turn is still running might do it
  // again: those processes are ended first.
  void record(GitFinding finding) {
    if (!finding.whole) {
      for (const auto& h : holds) {
        if (h.turn_live || h.container.empty()) continue;
        const runtime::ContainerEnd end = runtime::end_container(h.container);
        finding.leftovers_ended = true;
        finding.ended += end.ended;
        finding.survivors += end.survivors;
      }
      if (finding.leftovers_ended)
        util::logf("CODE", "git-Einstellungen von {} nicht ganz zurückgesetzt: {} übrige Prozesse beendet, {} übrig",
                   project, finding.ended, finding.survivors);
    }
    const bool live = std::any_of(holds.begin(), holds.end(), [](const Hold& h) { return h.turn_live; });
    if (live) {
      findings.push_back(std::move(finding));
      return;
    }
    for (const auto& h : holds)
      if (h.tell) h.tell(finding);
  }

  // What is there now becomes what is kept (a change the user made or allowed).
  void keep_now() {
    drain();
    GitReading how;
    if (auto now = take_git_settings(*sandbox, project, {}, &how)) {
      kept = std::move(*now);
      dirty = follow(kept, how);
    } else {
      dirty = true;
    }
  }

  // Whether the sandbox's home is no longer the one this watch began on (the sandbox was set up
  // anew, its folder removed): what the watch kept belongs to a home that is gone, and putting it
  // back would write it over the new one.
  bool home_replaced() {
    if (!host) return false;
    const auto now = sandbox->host_folder();
    if (!now || now->on_host != host->on_host) return true;
    struct stat st {};
    return ::lstat(host->on_host.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  }

  // One look: the settings read where something may have changed, a change put back.
  void check_locked(bool force) {
    if (home_replaced()) {
      // Nothing of this home runs any more: the watch lets go and ends.
      holds.clear();
      findings.clear();
      dirty = false;
      return;
    }
    if (drain()) dirty = true;
    const bool due = Clock::now() - last_read >= kReadEvery;
    if (!complete && due) dirty = true;
    if ((!dirty && !force) || paused > 0) return;
    // A reader that keeps failing is tried again by the clock, not by every write it causes.
    if (failing && !due && !force) return;
    for (int round = 0; round < 3; ++round) {
      dirty = false;
      last_read = Clock::now();
      GitReading how;
      auto now = take_git_settings(*sandbox, project, kept_paths(kept), &how);
      if (!now && project_gone()) {
        // A project that is no more runs nothing: nothing is written where it stood.
        dirty = false;
        return;
      }
      if (!now) {
        // What cannot be read may hold anything: everything kept is written back whole, and the
        // user hears of it once.
        const bool first = !failing;
        failing = true;
        dirty = true;
        if (!first) {
          (void)put_back(*sandbox, git_restore_all(kept));
          return;
        }
        GitFinding f;
        f.unreadable = true;
        f.changes = git_restore_all(kept);
        auto undone = put_back(*sandbox, f.changes);
        f.whole = undone.has_value() && kept.restorable();
        if (undone) f.held = *undone;
        else f.error = undone.error();
        util::logf("CODE", "git-Einstellungen von {} nicht lesbar: alles Gesicherte zurückgeschrieben", project);
        record(std::move(f));
        return;
      }
      failing = false;
      const bool added = follow(*now, how);
      auto changes = git_changes(kept, *now);
      if (!changes.empty()) {
        GitFinding f;
        f.changes = changes;
        f.changed = *now;
        auto undone = put_back(*sandbox, changes);
        f.whole = undone.has_value() && kept.restorable();
        if (undone) f.held = *undone;
        else f.error = undone.error();
        if (f.whole && !kept.restorable()) f.error = "a kept file is too large or unreadable";
        util::logf("CODE", "git-Einstellungen von {} geändert, zurückgesetzt: {}", project, f.whole ? "ganz" : f.error);
        record(std::move(f));
        // The put-back's own writes are read again: what it could not undo is seen.
        drain();
        continue;
      }
      if (!added) return;
    }
    dirty = true;
  }
};

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
void own_git_call(const std::string& project, bool begins);
std::map<std::string, std::weak_ptr<GitWatch::State>>& registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<GitWatch::State>>();
  return *r;
}

// The thread of a watch: waits for the kernel's word or the clock, looks, and ends once nothing
// holds the watch any more.
void watch_loop(std::shared_ptr<GitWatch::State> s, std::stop_token stop) {
  auto last_look = Clock::now();
  while (!stop.stop_requested()) {
    if (s->fd >= 0) {
      pollfd p{s->fd, POLLIN, 0};
      (void)::poll(&p, 1, 250);
    } else {
      std::this_thread::sleep_for(250ms);
    }
    std::lock_guard lock(s->mutex);
    s->check_locked(false);
    if (Clock::now() - last_look < kLookEvery) continue;
    last_look = Clock::now();
    std::erase_if(s->holds, [](const GitWatch::State::Hold& h) { return !h.turn_live && !container_may_run(h.container); });
    if (s->holds.empty()) {
      // A last look for what the last process did before it ended.
      s->check_locked(true);
      s->looping = false;
      return;
    }
  }
  std::lock_guard lock(s->mutex);
  s->looping = false;
}

}  // namespace

std::shared_ptr<GitWatch> GitWatch::of(const std::shared_ptr<Sandbox>& sandbox, const std::string& project) {
  if (!sandbox) return nullptr;
  static std::once_flag listening;
  std::call_once(listening, [] { on_own_git_call(own_git_call); });
  std::shared_ptr<State> s;
  // One watch per project of one sandbox home: a sandbox set up anew (another home folder) keeps
  // nothing of the old one's watch, whose kept settings would be "put back" over the new home.
  const std::optional<HostFolder> host = sandbox->host_folder();
  const std::string key = host ? project + '\n' + host->on_host : project;
  {
    std::lock_guard lock(registry_mutex());
    auto& slot = registry()[key];
    s = slot.lock();
    if (!s) {
      s = std::make_shared<State>();
      s->sandbox = sandbox;
      s->project = project;
      s->host = host;
      if (s->host) s->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      slot = s;
    }
  }
  {
    std::lock_guard lock(s->mutex);
    if (s->holds.empty()) {
      // Nothing of an earlier turn runs: the settings as they are now are the ones to keep.
      GitReading how;
      auto kept = take_git_settings(*s->sandbox, project, {}, &how);
      if (!kept) return nullptr;
      s->kept = std::move(*kept);
      s->findings.clear();
      s->last_read = Clock::now();
      s->dirty = false;
      s->drain();
      if (s->follow(s->kept, how)) s->dirty = true;
    }
  }
  auto w = std::shared_ptr<GitWatch>(new GitWatch());
  w->project_ = project;
  w->state_ = std::move(s);
  return w;
}

GitWatch::~GitWatch() = default;

void GitWatch::hold(const std::string& session, const std::string& container,
                    std::function<void(const GitFinding&)> tell) {
  std::lock_guard lock(state_->mutex);
  state_->holds.push_back({session, container, true, std::move(tell)});
  if (state_->looping) return;
  state_->looping = true;
  // The thread carries no task's container: it must not keep one alive.
  runtime::ContainerScope outside(nullptr);
  util::spawn_task("git settings watch", [s = state_](std::stop_token stop) { watch_loop(s, stop); });
}

void GitWatch::turn_over(const std::string& session) {
  std::lock_guard lock(state_->mutex);
  for (auto& h : state_->holds)
    if (h.session == session) h.turn_live = false;
  const bool live = std::any_of(state_->holds.begin(), state_->holds.end(), [](const State::Hold& h) { return h.turn_live; });
  if (live) return;
  auto left = std::move(state_->findings);
  state_->findings.clear();
  for (const auto& f : left)
    for (const auto& h : state_->holds)
      if (h.tell) h.tell(f);
}

GitSettings GitWatch::check() {
  std::lock_guard lock(state_->mutex);
  state_->check_locked(false);
  return state_->kept;
}

std::vector<GitFinding> GitWatch::take_findings() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->findings, {});
}

std::expected<void, std::string> GitWatch::make_again(const GitFinding& finding) {
  std::lock_guard lock(state_->mutex);
  if (finding.unreadable) return std::unexpected(std::string("the settings could not be read"));
  Sandbox& sandbox = *state_->sandbox;
  // What the put-back moved aside goes back whole (a submodule's folder keeps its objects); what
  // stands in its place now is moved aside in turn.
  if (!finding.held.empty()) {
    std::string script;
    for (const auto& h : finding.held) {
      const auto mark = h.rfind(".velk-held-");
      if (mark == std::string::npos) continue;
      const std::string p = helpers::shell_quote(h.substr(0, mark));
      const std::string q = helpers::shell_quote(h);
      script += "if [ -e " + p + " ] || [ -L " + p + " ]; then mv -- " + p + " " + p + ".velk-kept-$$ || exit 3; fi; mv -- " +
                q + " " + p + " || exit 3\n";
    }
    if (auto moved = sandbox_sh(sandbox, script + "echo END\n", 60); !moved) return std::unexpected(moved.error());
  }
  auto current = take_git_settings(sandbox, state_->project, kept_paths(finding.changed));
  if (!current) return std::unexpected(std::string("the settings could not be read"));
  auto again = put_back(sandbox, git_changes(finding.changed, *current));
  if (!again) return std::unexpected(again.error());
  GitReading how;
  if (auto now = take_git_settings(sandbox, state_->project, {}, &how)) state_->kept = std::move(*now);
  else state_->kept = finding.changed;
  state_->drain();
  // The folders the allowed change made are watched from now on.
  state_->dirty = state_->follow(state_->kept, how);
  return {};
}

void GitWatch::pause() {
  std::lock_guard lock(state_->mutex);
  ++state_->paused;
}

void GitWatch::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->paused > 0) --state_->paused;
}

void GitWatch::keep_current() {
  std::lock_guard lock(state_->mutex);
  if (state_->paused > 0) --state_->paused;
  state_->keep_now();
}

namespace {

// Freezes the containers of the watch's sessions that may still run, never the one the calling
// thread's own commands run in (the call would wait on itself).
void hold_still(GitWatch::State& s) {
  const auto own = runtime::current_container();
  for (const auto& h : s.holds) {
    if (h.container.empty() || (own && own->id() == h.container) || !container_may_run(h.container)) continue;
    if (std::find(s.frozen.begin(), s.frozen.end(), h.container) != s.frozen.end()) continue;
    // Frozen or not quite, it is thawed at the call's end.
    if (!runtime::linux_sandbox::freeze_container_cgroup(h.container, true))
      util::logf("CODE", "Container {} ließ sich für den eigenen git-Aufruf nicht anhalten", h.container);
    s.frozen.push_back(h.container);
  }
}

// The program's own git call (the window's push or commit): a change a task made before it is put
// back first, then nothing is put back while the call runs, and what it leaves is kept. Every
// process of the watch's sessions is held still for the call: what changes meanwhile is the call's
// alone, whatever a job left behind would have written then (it writes after, and is seen). Where
// a call of the turn runs too, the look after that call sees the change and asks about it.
void own_git_call(const std::string& project, bool begins) {
  std::vector<std::shared_ptr<GitWatch::State>> live;
  {
    std::lock_guard lock(registry_mutex());
    for (auto it = registry().begin(); it != registry().end();) {
      auto s = it->second.lock();
      if (!s) {
        it = registry().erase(it);
        continue;
      }
      if (s->project == project) live.push_back(std::move(s));
      ++it;
    }
  }
  for (const auto& s : live) {
    std::lock_guard lock(s->mutex);
    if (begins) {
      s->check_locked(false);
      ++s->paused;
      if (s->own_calls++ == 0) hold_still(*s);
      continue;
    }
    if (s->own_calls == 0) continue;
    --s->own_calls;
    if (s->paused > 0) --s->paused;
    if (s->paused == 0) s->keep_now();
    else s->dirty = true;
    if (s->own_calls == 0) {
      for (const auto& id : s->frozen) (void)runtime::linux_sandbox::freeze_container_cgroup(id, false);
      s->frozen.clear();
    }
  }
}

}  // namespace

std::string late_finding_text(const GitFinding& f, std::string_view project) {
  std::string shown;
  std::size_t n = 0;
  for (const auto& c : f.changes) {
    if (++n > 8) {
      shown += ", …";
      break;
    }
    std::string p = c.path;
    if (p.starts_with(std::string(project) + "/")) p.erase(0, project.size() + 1);
    shown += (shown.empty() ? "" : ", ") + p;
  }
  if (f.unreadable && f.whole)
    return std::string(i18n::pick(
        "The project's git settings could not be read while a process of this session ran; everything kept of them "
        "was written back as it was.",
        "Die git-Einstellungen des Projekts ließen sich nicht lesen, während ein Prozess dieser Sitzung lief; alles "
        "Gesicherte wurde zurückgeschrieben.",
        "No se pudo leer la configuración de git del proyecto mientras corría un proceso de esta sesión; todo lo "
        "guardado se restauró tal como estaba."));
  if (!f.whole)
    return fmt::format(fmt::runtime(i18n::pick(
                           "The project's git settings were changed while a process of this session ran ({}), and "
                           "they could NOT be put back whole ({}): check .git/config and .git/hooks before running git.",
                           "Die git-Einstellungen des Projekts wurden geändert, während ein Prozess dieser Sitzung lief "
                           "({}), und sie ließen sich NICHT ganz zurücksetzen ({}): prüfe .git/config und .git/hooks, "
                           "bevor du git startest.",
                           "La configuración de git del proyecto cambió mientras corría un proceso de esta sesión ({}) "
                           "y NO se pudo restaurar entera ({}): revisa .git/config y .git/hooks antes de usar git.")),
                       shown, f.unreadable ? std::string("unreadable") : f.error) +
           (f.leftovers_ended ? " " + fmt::format(fmt::runtime(i18n::pick(
                                          "The processes this session left running were ended ({} ended, {} left).",
                                          "Die Prozesse, die diese Sitzung laufen ließ, wurden beendet ({} beendet, {} übrig).",
                                          "Se terminaron los procesos que esta sesión dejó en marcha ({} terminados, {} quedan).")),
                                      f.ended, f.survivors)
                              : std::string());
  std::string text = fmt::format(
      fmt::runtime(i18n::pick("The project's git settings were changed unasked while a process of this session ran "
                              "({}); they were put back as they were.",
                              "Die git-Einstellungen des Projekts wurden ungefragt geändert, während ein Prozess dieser "
                              "Sitzung lief ({}); sie wurden zurückgesetzt.",
                              "La configuración de git del proyecto cambió sin preguntar mientras corría un proceso de "
                              "esta sesión ({}); se restauró tal como estaba.")),
      shown);
  if (!f.held.empty())
    text += " " + std::string(i18n::pick("Moved aside:", "Beiseitegelegt:", "Apartado:")) + " " + helpers::join(f.held, ", ");
  return text;
}

}  // namespace velk::code::agent
