#pragma once
// Bringing a skill in from an address in two steps: a preview that fetches and checks it and
// writes nothing, then an install that fetches it again, makes sure it is exactly what the user
// saw, refuses tampered and revoked packages, and replaces the skill folder as a whole.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>

#include "skills/check.hpp"
#include "skills/store.hpp"

namespace velk::skills {

// {name, description, text, files, url, package, digest, existing}: `digest` covers every fetched
// file (what install compares), `existing` names a skill of another source that has the slug.
std::expected<nlohmann::ordered_json, std::string> skill_preview(const std::string& url, const CheckOptions& check = {});

struct InstallRequest {
  std::string url;
  std::optional<std::string> expected;  // the SKILL.md text the user saw
  std::optional<std::string> digest;    // the preview's digest of all files
  bool replace = false;                 // the user agreed to replace a skill of another source
};

// The installed skill. The old version's files go (a copy lands in the trash first).
std::expected<Skill, std::string> skill_install(const InstallRequest& request, const CheckOptions& check = {});

}  // namespace velk::skills
