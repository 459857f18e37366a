#pragma once
// The skill store: one folder per skill in "skills" of the data folder, each with a SKILL.md and
// any further files. The folders are the store: every operation reads them anew.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skills/package.hpp"

namespace velk::skills {

struct SkillText {
  std::map<std::string, std::string> fields;
  std::string body;
};

struct Skill {
  std::string slug;
  std::string name;
  std::string description;
  std::string source;
  std::string body;
  std::vector<std::string> files;
  std::int64_t updated = 0;
  bool pending = false;
  std::optional<PackageInfo> package;
  // Written by a task of a private project ("private: yes" in SKILL.md): only private tasks see it,
  // and a model call that reads it keeps to the routes a private project may use.
  bool is_private = false;

  // Not pending, and its package (if any) not revoked: the agent may use it.
  bool usable() const { return !pending && !(package && package->revoked); }
  // Installed from a package or built in: the review may only keep or delete it.
  bool locked() const { return package.has_value() || source == "builtin"; }
};

nlohmann::ordered_json skill_json(const Skill& skill);

std::filesystem::path skills_dir();
SkillText parse_front_matter(std::string_view text);
std::string render_skill_md(std::string_view name, std::string_view description, std::string_view source,
                            std::string_view body, bool pending, bool is_private = false);
std::string slugify(std::string_view name);
// 1 to 60 characters of a-z, 0-9 and "-".
bool valid_slug(std::string_view slug);

std::optional<Skill> read_skill_dir(const std::filesystem::path& folder);
std::vector<Skill> list_skills();
std::optional<Skill> find_skill(const std::vector<Skill>& skills, std::string_view query);

struct SaveRequest {
  std::string slug;  // empty: made from the name
  std::string name;
  std::string description;
  std::string source;
  std::string body;
  bool overwrite = false;
  bool pending = false;
  bool is_private = false;
  bool keep_existing = false;  // a new skill: a skill already under its slug is never replaced
};
std::expected<Skill, std::string> save_skill(const SaveRequest& request);
std::expected<Skill, std::string> approve_skill(std::string_view slug);
std::expected<void, std::string> delete_skill(std::string_view slug);

// The content digest the package checks sign: SKILL.md and every file but "SIGNATURE".
std::string package_digest(std::string_view skill_md, const std::vector<std::pair<std::string, std::string>>& files);
// The same over every file, "SIGNATURE" included: what a preview showed, compared at install.
std::string content_digest(std::string_view skill_md, const std::vector<std::pair<std::string, std::string>>& files);

// The system's error text of a failed file operation.
std::string os_error(const std::error_code& ec);

}  // namespace velk::skills
