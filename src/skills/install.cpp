/*
 * Shows a skill from an address before it is installed, and installs it. Both steps fetch the
 * address anew, so the preview hands out a digest that the install request can bring back; if the
 * content differs, the install stops. After the package checks the new version is written to a
 * staging folder, the old one goes to the trash, and a rename puts the new one in place. Errors up
 * to the staging step leave the installed skill as it was.
 */
#include "skills/install.hpp"

#include <nlohmann/json.hpp>

#include <random>

#include "helpers/unicode.hpp"
#include "helpers/words.hpp"
#include "memory/files.hpp"
#include "skills/trash.hpp"

namespace velk::skills {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kChanged =
    "The skill changed since you looked at it \xE2\x80\x93 look at it again before installing.";

// Brings the files into the form content_digest takes. Preview and install both use it, so equal
// files give equal digests.
std::vector<std::pair<std::string, std::string>> entries(const FetchedSkill& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : s.files) out.emplace_back(f.path, f.content);
  return out;
}


// A relative path that stays inside its folder.
bool inside(const std::string& relative) {
  // The parts are compared one by one, so "a/../b" is refused while "a..b" is a normal name.
  fs::path p(relative);
  if (relative.empty() || p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == ".." || part == ".") return false;
  return true;
}

// Gives each install its own staging folder, so two installs of the same skill do not write into
// each other's files.
std::string random_suffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> skill_preview(const std::string& url, const CheckOptions& check) {
  auto fetched = fetch_from_github(url);
  if (!fetched) return std::unexpected(fetched.error());
  SkillText text = parse_front_matter(fetched->skill_md);
  auto name = text.fields.find("name");
  if (name == text.fields.end() || name->second.empty())
    return std::unexpected(std::string("The SKILL.md has no name in its front matter."));
  // A skill that is no package passes with an empty record; only a broken package ends the
  // preview. An invalid signature or a revocation is shown, not refused.
  auto package = check_package(fetched->skill_md, fetched->files, check);
  if (!package) return std::unexpected(package.error());
  nlohmann::ordered_json out;
  out["name"] = name->second;
  auto description = text.fields.find("description");
  out["description"] = description == text.fields.end() ? std::string() : description->second;
  out["text"] = fetched->skill_md;
  auto files = nlohmann::ordered_json::array();
  for (const auto& f : fetched->files) files.push_back(memory::lossy_utf8(f.path));
  out["files"] = std::move(files);
  std::string trimmed(helpers::trim(url));
  out["url"] = trimmed;
  // Null tells the reader that this skill is not a package.
  out["package"] = *package ? package_json(**package) : nlohmann::ordered_json();
  out["digest"] = content_digest(fetched->skill_md, entries(*fetched));
  out["existing"] = nullptr;
  // The slug is made from the name just as skill_install does it, so both look at the same folder.
  // A skill from the same address is an update and is not reported as a conflict.
  if (auto existing = read_skill_dir(skills_dir() / slugify(helpers::collapse_white_space(name->second)));
      existing && existing->source != trimmed) {
    out["existing"] = {{"slug", existing->slug}, {"name", existing->name}, {"source", existing->source}};
  }
  return out;
}

std::expected<Skill, std::string> skill_install(const InstallRequest& request, const CheckOptions& check) {
  auto fetched = fetch_from_github(request.url);
  if (!fetched) return std::unexpected(fetched.error());
  // Both comparisons are optional: a request without expected and digest installs whatever the
  // address holds now.
  if (request.expected && *request.expected != fetched->skill_md) return std::unexpected(std::string(kChanged));
  // Every file, not only the SKILL.md, must be the one the preview showed.
  if (request.digest && *request.digest != content_digest(fetched->skill_md, entries(*fetched)))
    return std::unexpected(std::string(kChanged));
  auto package = check_package(fetched->skill_md, fetched->files, check);
  if (!package) return std::unexpected(package.error());
  // Only a signature that does not match is refused here; other states, such as a package with no
  // signature, go on.
  if (*package && (*package)->signed_state == "invalid")
    return std::unexpected(
        std::string("The signature of this package does not match its files \xE2\x80\x93 it was changed after signing."));
  if (*package && (*package)->revoked) return std::unexpected(std::string("VELK revoked this package."));

  SkillText text = parse_front_matter(fetched->skill_md);
  auto field = [&](const char* key) {
    auto it = text.fields.find(key);
    return it == text.fields.end() ? std::string() : it->second;
  };
  std::string name = helpers::collapse_white_space(field("name"));
  std::string source(helpers::trim(request.url));
  if (name.empty() || helpers::trim(text.body).empty())
    return std::unexpected(std::string("A skill needs a name and instructions."));
  std::string slug = slugify(name);
  if (!valid_slug(slug)) return std::unexpected("Not a valid skill name: " + slug);
  fs::path folder = skills_dir() / slug;
  std::error_code ec;
  auto existing = read_skill_dir(folder);
  // The same source may update its skill without asking. Another source needs replace, so a skill
  // is not taken over merely because the names match.
  if (existing && existing->source != source && !request.replace) {
    return std::unexpected("A skill \"" + existing->name + "\" from another source (" + existing->source +
                           ") has this name \xE2\x80\x93 confirm that it may be replaced.");
  }

  // The new version is put together beside the store and then takes the folder's place whole.
  fs::path staging = skills_dir() / ".staging" / (slug + "-" + random_suffix());
  fs::create_directories(staging, ec);
  if (ec) return std::unexpected(os_error(ec));
  // This overwrites ec. Callers build the message with os_error(ec) as the argument of fail, so
  // the text is ready before the cleanup runs.
  auto cleanup = [&] { fs::remove_all(staging, ec); };
  auto fail = [&](std::string message) -> std::expected<Skill, std::string> {
    cleanup();
    return std::unexpected(std::move(message));
  };
  // The front matter is written anew from the name, the description and the source; other fields
  // of the fetched file are not passed on.
  if (auto w = memory::write_file(staging / "SKILL.md", render_skill_md(name, field("description"), source, text.body, false)); !w)
    return fail(w.error());
  for (const auto& f : fetched->files) {
    // Checked again right before writing, since the path decides where the file lands. Such a file
    // is skipped and does not stop the install.
    if (!inside(f.path) || reserved_skill_file(f.path)) continue;
    fs::path target = staging / fs::path(f.path);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(os_error(ec));
    if (auto w = memory::write_file(target, f.content); !w) return fail(w.error());
  }
  if (*package) {
    // Written from the checked record and never from a fetched file, whose name would be reserved.
    if (auto w = memory::write_file(staging / std::string(kPackageFile), package_to_json(**package)); !w)
      return fail(w.error());
  }
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // something in the way.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    // The trash comes before the delete, so if the old version cannot be kept, it is not removed
    // either.
    if (auto t = move_to_trash(slug); !t) return fail(t.error());
    if (auto d = delete_skill(slug); !d) return fail(d.error());
    // Whatever is still there, such as a link, is removed by itself; fs::remove does not follow it
    // to its target.
    if (fs::exists(fs::symlink_status(folder, ec)) && !fs::remove(folder, ec)) return fail(os_error(ec));
  }
  // The last change to the store: until here readers never see a half-written skill under its
  // slug.
  fs::rename(staging, folder, ec);
  if (ec) return fail(os_error(ec));
  // Read back from disk, so the caller gets the skill as later loads will see it. The staging
  // folder has already been moved, so no cleanup is needed here.
  auto installed = read_skill_dir(folder);
  if (!installed) return std::unexpected(std::string("Skill not readable after installing."));
  return std::move(*installed);
}

}  // namespace velk::skills
