#pragma once
// The project store: the project list and the active project, kept in <data folder>/projects.json
// and in memory. The file is the master copy: a change is written first (atomically, fsynced) and
// only then taken into memory. There is always a project "default".
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "events/damage.hpp"
#include "i18n/i18n.hpp"

namespace velk::projects {

struct Project {
  std::string id;
  std::string name;
  std::string description;
  std::string vault_path;  // blank: the base vault folder
  std::string created;     // RFC 3339, UTC as +00:00
  std::string model;       // replaces the `chat_model` setting for this project's tasks; empty keeps it
  std::string effort;      // "low", "medium", "high", "xhigh", "ultra" or empty
  bool is_private = false;
  bool operator==(const Project&) const = default;
  Project clone() const { return *this; }
};

template <class V>
void fields(V& v, Project& p) {
  v.required("id", p.id);
  v.required("name", p.name);
  v("description", p.description);
  v("vault_path", p.vault_path);
  v("created", p.created);
  v("model", p.model);
  v("effort", p.effort);
  v("private", p.is_private);
}

struct ProjectsFile {
  std::string active;
  std::vector<Project> projects;
  bool operator==(const ProjectsFile&) const = default;
};

template <class V>
void fields(V& v, ProjectsFile& f) {
  v.required("active", f.active);
  v.required("projects", f.projects);
}

// One project as the window lists it.
struct ProjectView {
  std::string id, name, description, vault, created;
  bool active = false;
  bool is_default = false;
  std::uint64_t notes = 0;
  std::string model, effort;
  bool is_private = false;
};

inline constexpr std::string_view kDefaultId = "default";

// Now as RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits (the fewest that are exact).
std::string rfc3339(std::chrono::system_clock::time_point at);
std::string rfc3339_now();

// projects.json text: two-space indentation, members in declared order, UTF-8 unescaped, no final
// line feed.
std::string file_text(const ProjectsFile& file);
// Strict reading: both top-level members, "id" and "name" of each project, exact types; extra
// members ignored; duplicates and trailing text refused.
std::expected<ProjectsFile, std::string> parse_file(std::string_view text);

// Writes projects.json atomically (projects.json.tmp, fsync, rename). The system's error text.
std::expected<void, std::string> save(const std::filesystem::path& path, const ProjectsFile& file);

// Nothing on success, else the localised project_save_failed text with the error as {0}.
std::expected<void, std::string> save_failed_error(const std::expected<void, std::string>& outcome);

// Sum of the ".md" entries directly in "00 Kern", "10 Lektionen", "20 Aufgaben" and "30 Notizen".
std::uint64_t count_notes(const std::filesystem::path& vault);

// The window's JSON array (keys in the order of ProjectView).
nlohmann::ordered_json projects_to_json(const std::vector<ProjectView>& views);

struct LoadOptions {
  i18n::Lang language = i18n::current_language();  // for the default project's name
  std::function<std::string()> now;                 // RFC 3339 text; empty: the system clock
  // Where an unreadable projects.json is told (the window's notices); empty: events::report_damaged.
  std::function<void(const events::DamagedFile&)> report;
};

class ProjectStore {
 public:
  // Loads projects.json (never fails). A file that exists but cannot be read or parsed is moved
  // aside to "projects.json.unreadable" (".1", ".2", ... when taken) and the move is logged; only
  // then does the start-up state (with the default project) replace it. When the file cannot be
  // moved aside, it is left alone and not overwritten at start. Either way the window is told.
  static std::unique_ptr<ProjectStore> load(const std::filesystem::path& path, const LoadOptions& options = {});

  const std::filesystem::path& path() const { return path_; }

  // Saves the new file, then takes it into memory. On failure the localised project_save_failed
  // text; memory unchanged.
  std::expected<void, std::string> save_locked(const ProjectsFile& next);

  // Serialises read-copy-change-save sequences: hold it from copy() to save_locked() so two
  // overlapping changes cannot lose one of them.
  std::unique_lock<std::mutex> lock_changes() { return std::unique_lock(change_mutex_); }

  ProjectsFile copy() const;
  std::optional<Project> get(std::string_view id) const;
  // The active project, else the first one.
  Project active() const;
  // The window's list; `base` is the base vault folder.
  std::vector<ProjectView> list_view(const std::filesystem::path& base) const;

  // What happened to an unreadable projects.json at load ("" when nothing did).
  const std::string& load_problem() const { return load_problem_; }

 private:
  explicit ProjectStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  mutable std::shared_mutex state_mutex_;
  ProjectsFile state_;
  std::mutex change_mutex_;
  std::mutex write_mutex_;  // one write of projects.json (and its swap into memory) at a time
  std::string load_problem_;
};

// The process-wide store over util::data_dir()/projects.json, loaded on first use.
ProjectStore& store();

}  // namespace velk::projects
