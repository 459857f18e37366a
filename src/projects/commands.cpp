/*
 * Carries out the project commands: list, create, update, switch, choose a model, delete. A
 * changing command takes the store's change lock, edits a copy of the projects file and saves it
 * with save_locked, so an early return before the save leaves the stored records as they were.
 * After the lock is released, the commands that can affect the active project point the memory
 * vault at it, and most answer with the fresh list as JSON. Env supplies optional hooks for the
 * clock, ids, folders and agent state; an empty hook falls back to the built-in behaviour or skips
 * its check.
 */
#include "projects/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "helpers/unicode.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "memory/vault.hpp"
#include "projects/names.hpp"
#include "projects/texts.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velk::projects {
namespace fs = std::filesystem;

namespace {

// An effort outside this list is stored as an empty string by set_project_model, not refused.
constexpr std::string_view kEfforts[] = {"low", "medium", "high", "xhigh", "ultra"};
constexpr std::size_t kDescriptionChars = 4000;
constexpr std::size_t kModelBytes = 200;

ProjectStore& store_of(const Env& env) { return env.store != nullptr ? *env.store : store(); }

bool exists_at(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing. So does a path
  // whose status cannot be read, since only a definite "not found" gives false.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// A = a when equal after ASCII case folding only.
bool names_clash(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so different sizes can never match. "Velk" and "VELK" clash;
  // "Ä" and "ä" do not, because their bytes are compared as they are.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string clean_description(std::string_view description) {
  // Trimming comes first, so surrounding blanks do not use up the limit of 4000 characters.
  return std::string(helpers::first_chars(helpers::trim(description), kDescriptionChars));
}

fs::path core_note_path(const fs::path& folder) { return folder / "00 Kern" / "Projekt.md"; }

fs::path vault_of(const Project& p, const fs::path& base) {
  return memory::project_vault_folder(p.id, p.vault_path, base);
}

Answer list_for(const Env& env, const fs::path& base) {
  return projects_to_json(store_of(env).list_view(base));
}

fs::path default_root(const Env& env) { return env.projects_root ? env.projects_root() : projects_root(); }

memory::InitOptions init_options(const Env& env) { return memory::InitOptions{env.data_dir}; }

// The memory vault follows the active project.
void follow_active_vault(const Env& env, const fs::path& base) {
  fs::path folder = vault_of(store_of(env).active(), base);
  // With the hook set, the folder is handed over on every call and the remembered folder below is
  // not used.
  if (env.vault_follows) {
    env.vault_follows(folder);
    return;
  }
  static std::mutex mutex;
  static fs::path current;
  std::lock_guard lock(mutex);
  // Repeated calls for the same folder stop here; init_vault runs only when the folder changes.
  if (folder == current) return;
  if (auto made = memory::init_vault(folder, init_options(env)); !made) {
    util::log("MEMORY", "Vault-Pfad ungültig: " + made.error());
    return;
  }
  // Set only after success, so a failed folder is tried again on the next call.
  current = folder;
}

// An absolute folder chosen by the user. Paths here are POSIX paths: absolute means "/...".
bool usable_folder_text(std::string_view text) {
  // A zero byte would cut the path short in system calls, so the folder used would differ from the
  // text that was checked.
  return text.starts_with('/') && text.find('\0') == std::string_view::npos;
}

}  // namespace

std::string new_project_id() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  // The mask keeps 48 bits, exactly the 12 hex digits printed below; small values are padded, so
  // 0xab becomes "0000000000ab".
  std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32 | device()) & 0xFFFF'FFFF'FFFFull;
  return fmt::format("{:012x}", bits);
}

fs::path base_vault(const Env& env) {
  std::string setting = env.vault_setting ? env.vault_setting() : std::string();
  // A setting of only blanks counts as not set.
  std::string_view trimmed = helpers::trim(setting);
  if (!trimmed.empty()) return fs::path(std::string(trimmed));
  return env.default_vault ? env.default_vault() : memory::default_vault_path();
}

Answer list_projects(const Env& env) { return list_for(env, base_vault(env)); }

std::expected<void, std::string> activate_project(const Env& env, std::string_view id) {
  if (env.agent_busy && env.agent_busy()) return std::unexpected(message("project_busy"));
  ProjectStore& st = store_of(env);
  {
    auto lock = st.lock_changes();
    ProjectsFile copy = st.copy();
    bool known = std::any_of(copy.projects.begin(), copy.projects.end(), [&](const Project& p) { return p.id == id; });
    if (!known) return std::unexpected(message("project_not_found"));
    copy.active = id;
    if (auto saved = st.save_locked(copy); !saved) return saved;
  }
  // Runs after the save and outside the lock block, because it asks the store which project is
  // active now.
  follow_active_vault(env, base_vault(env));
  return {};
}

Answer create_project(const Env& env, std::string_view name, std::string_view description,
                      std::optional<std::string_view> folder, bool activate) {
  fs::path base = base_vault(env);
  auto clean = clean_name(name);
  if (!clean) return std::unexpected(clean.error());
  std::string desc = clean_description(description);
  ProjectStore& st = store_of(env);
  std::string new_id;
  {
    auto lock = st.lock_changes();
    ProjectsFile copy = st.copy();
    // Checked under the change lock, so two creations at the same time cannot both take one name.
    for (const auto& p : copy.projects) {
      if (names_clash(*clean, p.name)) return std::unexpected(message("project_name_taken", {*clean}));
    }

    fs::path vault;
    // A missing folder and a blank one mean the same: a folder is derived from the name.
    std::string_view chosen = folder ? helpers::trim(*folder) : std::string_view();
    if (!chosen.empty()) {
      if (!usable_folder_text(chosen)) return std::unexpected(message("project_folder_invalid", {chosen}));
      vault = fs::path(std::string(chosen));
    } else {
      std::string first = (default_root(env) / folder_name(*clean)).string();
      std::string candidate = first;
      // The first free name wins: "Notes", then "Notes 2", then "Notes 3".
      for (int n = 2; exists_at(candidate); ++n) candidate = first + " " + std::to_string(n);
      vault = candidate;
    }

    // Applies to chosen and derived folders alike, and to projects without a path of their own,
    // since vault_of resolves those against base.
    for (const auto& p : copy.projects) {
      if (folders_overlap(vault, vault_of(p, base))) {
        return std::unexpected(message("project_folder_overlaps", {vault.string(), p.name}));
      }
    }
    Project project;
    project.id = env.new_id ? env.new_id() : new_project_id();
    project.name = *clean;
    project.description = desc;
    project.vault_path = vault.string();
    project.created = env.now ? env.now() : rfc3339_now();
    // Kept here because project is moved into the list below, while the id is still needed for
    // activation.
    new_id = project.id;
    // The record is saved before its folder is made: a kill in between leaves a record whose
    // folder is made on first use, never a folder that no project owns.
    const ProjectsFile before = copy;
    copy.projects.push_back(std::move(project));
    if (auto saved = st.save_locked(copy); !saved) return std::unexpected(saved.error());
    // Used while the lock is still held, as save_locked needs. If restoring fails too, that is
    // only logged, and the caller gets the error that caused the undo.
    auto undo = [&](std::string error) -> Answer {
      if (auto restored = st.save_locked(before); !restored) util::log("PROJECTS", restored.error());
      return std::unexpected(std::move(error));
    };
    if (auto made = memory::init_vault(vault, init_options(env)); !made) {
      return undo(message("project_folder_invalid", {made.error()}));
    }
    fs::path note = core_note_path(vault);
    // A chosen folder may already hold a core note; it is kept as it is.
    if (!exists_at(note)) {
      // Despite its name, failed holds a value when the write succeeded; the negated test is the
      // error branch.
      if (auto failed = save_failed_error(memory::write_file(note, core_note_text(*clean, desc))); !failed) {
        return undo(failed.error());
      }
    }
  }
  if (activate) {
    // activate_project takes the change lock itself, so it is called only after the block above
    // has released it.
    if (auto activated = activate_project(env, new_id); !activated) return std::unexpected(activated.error());
  }
  follow_active_vault(env, base);
  return list_for(env, base);
}

Answer update_project(const Env& env, std::string_view id, std::string_view name, std::string_view description) {
  fs::path base = base_vault(env);
  auto clean = clean_name(name);
  if (!clean) return std::unexpected(clean.error());
  std::string desc = clean_description(description);
  ProjectStore& st = store_of(env);
  {
    auto lock = st.lock_changes();
    ProjectsFile copy = st.copy();
    for (const auto& p : copy.projects) {
      // The project's own record is left out, so a change of case alone, such as "velk" to "VELK",
      // is allowed.
      if (p.id != id && names_clash(*clean, p.name)) {
        return std::unexpected(message("project_name_taken", {*clean}));
      }
    }
    auto it = std::find_if(copy.projects.begin(), copy.projects.end(), [&](const Project& p) { return p.id == id; });
    if (it == copy.projects.end()) return std::unexpected(message("project_not_found"));
    it->name = *clean;
    it->description = desc;

    fs::path note = core_note_path(vault_of(*it, base));
    // The default project gets no core note merely for being renamed; one is written once it has a
    // description or the note already exists.
    bool skip = id == kDefaultId && desc.empty() && !exists_at(note);
    if (!skip) {
      auto old = memory::read_file(note);
      // An existing note is adapted from its current text; without one, a new note is built.
      std::string text = old ? memory::project_description(*old, *clean, desc) : core_note_text(*clean, desc);
      std::error_code ec;
      fs::create_directories(note.parent_path(), ec);
      // The note is written before the record is saved, so a failed write returns with the stored
      // name and description unchanged.
      if (auto failed = save_failed_error(memory::write_file(note, text)); !failed) {
        return std::unexpected(failed.error());
      }
    }
    if (auto saved = st.save_locked(copy); !saved) return std::unexpected(saved.error());
  }
  return list_for(env, base);
}

Answer switch_project(const Env& env, std::string_view id) {
  if (auto activated = activate_project(env, id); !activated) return std::unexpected(activated.error());
  return list_projects(env);
}

Answer set_project_model(const Env& env, std::string_view id, std::string_view model, std::string_view effort,
                         bool is_private) {
  fs::path base = base_vault(env);
  bool known_effort = std::find(std::begin(kEfforts), std::end(kEfforts), effort) != std::end(kEfforts);
  std::string kept_effort = known_effort ? std::string(effort) : std::string();
  std::string_view trimmed_model = helpers::trim(model);
  // Measured in bytes after trimming, unlike descriptions, which are limited in characters.
  if (trimmed_model.size() > kModelBytes) return std::unexpected(message("project_not_found"));
  ProjectStore& st = store_of(env);
  {
    auto lock = st.lock_changes();
    ProjectsFile copy = st.copy();
    auto it = std::find_if(copy.projects.begin(), copy.projects.end(), [&](const Project& p) { return p.id == id; });
    if (it == copy.projects.end()) return std::unexpected(message("project_not_found"));
    it->model = trimmed_model;
    it->effort = kept_effort;
    it->is_private = is_private;
    if (auto saved = st.save_locked(copy); !saved) return std::unexpected(saved.error());
  }
  return list_for(env, base);
}

Answer delete_project(const Env& env, std::string_view id, bool delete_files) {
  // Only the project the agent is working in is blocked; others can be deleted meanwhile.
  if (env.agent_busy && env.agent_busy() && env.agent_project_id && env.agent_project_id() == id) {
    return std::unexpected(message("project_busy"));
  }
  fs::path base = base_vault(env);
  if (id == kDefaultId) return std::unexpected(message("project_default_protected"));
  ProjectStore& st = store_of(env);
  {
    auto lock = st.lock_changes();
    ProjectsFile copy = st.copy();
    auto it = std::find_if(copy.projects.begin(), copy.projects.end(), [&](const Project& p) { return p.id == id; });
    if (it == copy.projects.end()) return std::unexpected(message("project_not_found"));
    // Copied before the erase, which invalidates the iterator, because its vault path is needed
    // below.
    Project removed = *it;
    // Erased first, so the search for a sharer compares the vault only with the projects that
    // remain.
    copy.projects.erase(it);

    if (delete_files) {
      fs::path vault = vault_of(removed, base);
      // A vault that another project also uses (a blank vault_path means the shared base folder)
      // is not this project's to delete: it stays, the project goes.
      const Project* sharer = nullptr;
      if (helpers::trim(removed.vault_path).empty()) {
        // A blank path means the shared base folder, so no overlap search is needed; the first
        // remaining project supplies the name for the log.
        sharer = &copy.projects.front();
      } else {
        for (const auto& p : copy.projects) {
          if (folders_overlap(vault, vault_of(p, base))) {
            sharer = &p;
            break;
          }
        }
      }
      if (sharer != nullptr) {
        util::logf("PROJECTS", "Gedächtnis {} bleibt erhalten: geteilt mit „{}“", vault.string(), sharer->name);
      } else if (auto deleted = memory::delete_vault(vault); !deleted) {
        // Returns before the save, so the project stays listed and the deletion can be tried
        // again.
        return std::unexpected(message("project_delete_failed", {deleted.error()}));
      }
    }
    // The default project cannot be deleted, so it is there to take over as the active one.
    if (copy.active == id) copy.active = kDefaultId;
    if (auto saved = st.save_locked(copy); !saved) return std::unexpected(saved.error());
  }
  // Reached only after the save, so a refused or failed deletion keeps its heartbeats.
  if (env.drop_heartbeats) env.drop_heartbeats(id);
  follow_active_vault(env, base);
  return list_for(env, base);
}

Env& default_env() {
  // One object for the whole process, returned by reference, so hooks set on it apply to later
  // calls that use it.
  static Env env;
  return env;
}

}  // namespace velk::projects
