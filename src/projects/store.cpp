/*
 * Keeps the project list in memory in step with its JSON file. load() builds the store from the
 * file, restores what the other methods rely on (a default project, an active id that is in the
 * list) and writes the result back. For a change, a caller takes copy(), edits it and hands it to
 * save_locked(), which writes the file before replacing state_. Readers hold state_mutex_ shared
 * and get copies, so nothing they hold changes under them. list_view() adds each project's folder
 * and note count, and projects_to_json() turns that list into JSON.
 */
#include "projects/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "json/json.hpp"
#include "memory/vault.hpp"
#include "projects/texts.hpp"
#include "util/atomic_write.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/time_text.hpp"

namespace velk::projects {
namespace fs = std::filesystem;

namespace {

// Whether the file is there (a folder or anything else counts too).
bool exists_at(const fs::path& p) {
  // symlink_status does not follow links, so a dangling link counts as present. So does a path
  // whose status cannot be determined, since only not_found means free.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// The first free name of "<path>.unreadable", "<path>.unreadable.1", ...
fs::path aside_name(const fs::path& path) {
  fs::path candidate = path.string() + ".unreadable";
  for (int i = 1; exists_at(candidate); ++i) candidate = path.string() + ".unreadable." + std::to_string(i);
  return candidate;
}

}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point at) { return util::utc_rfc3339(at); }

std::string rfc3339_now() { return rfc3339(std::chrono::system_clock::now()); }

std::string file_text(const ProjectsFile& file) { return json::write_record_pretty(file); }

std::expected<ProjectsFile, std::string> parse_file(std::string_view text) {
  return json::read_record<ProjectsFile>(text);
}

std::expected<void, std::string> save(const fs::path& path, const ProjectsFile& file) {
  return util::write_atomic(path, file_text(file));
}

std::expected<void, std::string> save_failed_error(const std::expected<void, std::string>& outcome) {
  if (outcome) return {};
  return std::unexpected(message("project_save_failed", {outcome.error()}));
}

std::uint64_t count_notes(const fs::path& vault) {
  std::uint64_t n = 0;
  for (std::string_view section : {"00 Kern", "10 Lektionen", "20 Aufgaben", "30 Notizen"}) {
    std::error_code ec;
    fs::directory_iterator it(vault / section, ec);
    // A section that is missing or cannot be opened adds nothing; the others are still counted.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      std::size_t dot = name.rfind('.');
      // The extension is compared exactly and the name needs something before its last dot: `a.md`
      // counts, `b.MD` and `.md` do not.
      if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "md") ++n;
    }
  }
  return n;
}

nlohmann::ordered_json projects_to_json(const std::vector<ProjectView>& views) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& v : views) {
    nlohmann::ordered_json o;
    o["id"] = v.id;
    o["name"] = v.name;
    o["description"] = v.description;
    o["vault"] = v.vault;
    o["created"] = v.created;
    o["active"] = v.active;
    o["is_default"] = v.is_default;
    o["notes"] = v.notes;
    o["model"] = v.model;
    o["effort"] = v.effort;
    o["private"] = v.is_private;
    out.push_back(std::move(o));
  }
  return out;
}

std::unique_ptr<ProjectStore> ProjectStore::load(const fs::path& path, const LoadOptions& options) {
  std::unique_ptr<ProjectStore> store(new ProjectStore(path));
  ProjectsFile file;
  bool may_write = true;
  if (exists_at(path)) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    if (in) buffer << in.rdbuf();
    std::expected<ProjectsFile, std::string> parsed =
        in && !in.bad() ? parse_file(buffer.str()) : std::unexpected(std::string("cannot be read"));
    if (parsed) {
      file = std::move(*parsed);
    } else {
      // Never silently replaced: the old file goes aside first, where the user can still reach it.
      fs::path aside = aside_name(path);
      std::error_code ec;
      fs::rename(path, aside, ec);
      if (ec) {
        may_write = false;
        store->load_problem_ = fmt::format("projects.json unlesbar ({}); nicht verschiebbar ({}), bleibt unverändert",
                                           parsed.error(), ec.message());
      } else {
        store->load_problem_ = fmt::format("projects.json unlesbar ({}); aufbewahrt als {}", parsed.error(),
                                           aside.filename().string());
      }
      util::log("PROJECTS", store->load_problem_);
      // Where the bytes are: moved aside, or left where they were.
      events::DamagedFile damaged{"projects", path, ec ? path : aside, parsed.error()};
      if (options.report) {
        options.report(damaged);
      } else {
        events::report_damaged(damaged);
      }
    }
  }
  bool has_default = std::any_of(file.projects.begin(), file.projects.end(),
                                 [](const Project& p) { return p.id == kDefaultId; });
  if (!has_default) {
    Project def;
    def.id = kDefaultId;
    // Stored in the language given at creation. Later loads find the project by its id, so
    // switching the language does not rename it.
    def.name = message_in(options.language, "project_default_name");
    def.created = options.now ? options.now() : rfc3339_now();
    // At the front, where active() falls back when its id matches nothing.
    file.projects.insert(file.projects.begin(), std::move(def));
  }
  bool active_known = std::any_of(file.projects.begin(), file.projects.end(),
                                  [&](const Project& p) { return p.id == file.active; });
  if (!active_known) file.active = kDefaultId;
  store->state_ = file;
  if (may_write) {
    // Written even when the file parsed without trouble, which drops members the records do not
    // know. A failed write is only logged: the store still starts, with its state in memory.
    if (auto saved = save(path, file); !saved) util::log("PROJECTS", saved.error());
  }
  return store;
}

std::expected<void, std::string> ProjectStore::save_locked(const ProjectsFile& next) {
  // The temporary file name is shared by every write of projects.json; writes must not overlap,
  // and the file and memory must end up holding the same list.
  std::lock_guard write(write_mutex_);
  // `failed` holds a value when the write worked, so `!failed` is the error path; it leaves state_
  // untouched.
  if (auto failed = save_failed_error(save(path_, next)); !failed) return failed;
  // Taken only after the disk write, so readers wait for the swap and not for the fsync.
  std::unique_lock lock(state_mutex_);
  state_ = next;
  return {};
}

ProjectsFile ProjectStore::copy() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

std::optional<Project> ProjectStore::get(std::string_view id) const {
  std::shared_lock lock(state_mutex_);
  for (const auto& p : state_.projects) {
    if (p.id == id) return p.clone();
  }
  return std::nullopt;
}

Project ProjectStore::active() const {
  std::shared_lock lock(state_mutex_);
  for (const auto& p : state_.projects) {
    if (p.id == state_.active) return p.clone();
  }
  // front() needs a non-empty list. load() guarantees one; a list passed to save_locked() must
  // keep at least one project.
  return state_.projects.front().clone();
}

std::vector<ProjectView> ProjectStore::list_view(const fs::path& base) const {
  // Works on a copy so that the lock is not held while count_notes() walks the folders on disk.
  ProjectsFile file = copy();
  std::vector<ProjectView> out;
  for (const auto& p : file.projects) {
    ProjectView v;
    v.id = p.id;
    v.name = p.name;
    v.description = p.description;
    fs::path vault = memory::project_vault_folder(p.id, p.vault_path, base);
    v.vault = vault.string();
    v.created = p.created;
    v.active = p.id == file.active;
    v.is_default = p.id == kDefaultId;
    v.notes = count_notes(vault);
    v.model = p.model;
    v.effort = p.effort;
    v.is_private = p.is_private;
    out.push_back(std::move(v));
  }
  return out;
}

ProjectStore& store() {
  // Initialising a function-local static is thread-safe, so overlapping first calls load the file
  // once. The default options apply: current language, system clock and events::report_damaged.
  static std::unique_ptr<ProjectStore> instance = ProjectStore::load(util::data_dir() / "projects.json");
  return *instance;
}

}  // namespace velk::projects
