/*
 * Keeps skills as folders below the data folder, each with a SKILL.md whose front matter holds the
 * name, source and flags. Reading goes through read_skill_dir, which joins parse_front_matter, the
 * file list and the package record; writing goes through save_skill, which renders SKILL.md and
 * reads it back. The slug is both folder name and identity, so slugify and valid_slug decide where
 * a skill may lie. The two digests at the end identify a package's content whatever the order of
 * its files.
 */
#include "skills/store.hpp"


#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

#include "helpers/unicode.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "shared/digest.hpp"
#include "util/paths.hpp"
#include "helpers/words.hpp"
#include "skills/vote_slugs.hpp"
#include "skills/file_digests.hpp"

namespace velk::skills {
namespace fs = std::filesystem;

namespace {

// Counts files over the whole tree of a skill, not per folder.
constexpr std::size_t kMaxFiles = 60;



// Collects paths relative to root, going down into subfolders. All levels share `out`, so the cap
// holds across them. A folder that cannot be opened is skipped without an error.
void walk_files(const fs::path& root, const fs::path& folder, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator() && out.size() < kMaxFiles; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // symlink_status does not follow links: a link to a folder is listed like a file and not
    // entered, so a link pointing back up cannot cause endless recursion.
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
      walk_files(root, it->path(), out);
      continue;
    }
    std::string rel = it->path().lexically_relative(root).generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // Compares the whole relative path, so only the two files at the top are left out; a
    // "docs/SKILL.md" is listed.
    if (rel == "SKILL.md" || rel == kPackageFile) continue;
    out.push_back(memory::lossy_utf8(rel));
  }
}

// The SHA-256 over the (path, hash) entries sorted by path, then hash: "path\nhash\n" each.
std::string digest_of(std::vector<std::pair<std::string, std::string>> entries) {
  // Sorting makes the digest independent of the order in which the files were fetched or listed.
  std::sort(entries.begin(), entries.end());
  std::string joined;
  for (const auto& [path, hash] : entries) joined += path + "\n" + hash + "\n";
  return shared::sha256_hex(joined);
}

// SKILL.md first, then the files in the order given, each with its hash; SIGNATURE left out.
std::vector<std::pair<std::string, std::string>> package_entries(
    std::string_view skill_md, const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<skills::PackageFile> package;
  package.reserve(files.size() + 1);
  package.push_back({"SKILL.md", std::string(skill_md)});
  for (const auto& [path, content] : files) package.push_back({path, content});
  return skills::file_digests(package);
}

}  // namespace

std::string os_error(const std::error_code& ec) { return memory::os_error_text(ec); }

nlohmann::ordered_json skill_json(const Skill& s) {
  nlohmann::ordered_json j;
  j["slug"] = s.slug;
  j["name"] = s.name;
  j["description"] = s.description;
  j["source"] = s.source;
  j["body"] = s.body;
  j["files"] = s.files;
  j["updated"] = s.updated;
  j["pending"] = s.pending;
  // The key is there for a skill without a package too, with null as its value.
  j["package"] = s.package ? package_json(*s.package) : nlohmann::ordered_json();
  return j;
}

fs::path skills_dir() { return util::data_dir() / "skills"; }

// Splits a SKILL.md into front matter fields and body. In "---\nname: A\n---\nbody" the closing
// mark is found at 11, the field lines lie between 3 and 11, and the rest from 15 on becomes the
// body. Without an opening or closing mark the whole text is body and there are no fields.
SkillText parse_front_matter(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  SkillText out;
  std::size_t close = text.starts_with("---") ? text.find("\n---", 3) : std::string_view::npos;
  if (close == std::string_view::npos) {
    out.body = std::string(helpers::trim(text));
    return out;
  }
  for (auto line : helpers::split_on(text.substr(3, close - 3), "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t colon = line.find(':');
    // Indented lines and lines without a colon are passed over, so nested values do not appear as
    // keys of their own.
    if (colon == std::string_view::npos || line.starts_with(' ')) continue;
    std::string key = memory::to_lower(helpers::trim(line.substr(0, colon)));
    if (key.empty()) continue;
    // The first colon separates, so a value may hold more of them, as an address does.
    std::string_view value = helpers::trim(line.substr(colon + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
    while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
    // Keys are in lower case here, so lookups must be too. A repeated key keeps its last value.
    out.fields[key] = std::string(value);
  }
  std::string_view rest = text.substr(close + 4);
  // Skips further dashes, so a closing line longer than three does not leak into the body.
  std::size_t start = rest.find_first_not_of('-');
  rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  start = rest.find_first_not_of("\r\n");
  rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  out.body = std::string(helpers::trim(rest));
  return out;
}

std::string render_skill_md(std::string_view name, std::string_view description, std::string_view source,
                            std::string_view body, bool pending, bool is_private) {
  // Collapsing white space keeps each value on one line; a line break inside a description would
  // otherwise start a new field when the file is read. The flags are written only when set, since
  // a missing one reads as no.
  return "---\nname: " + helpers::collapse_white_space(name) + "\ndescription: " + helpers::collapse_white_space(description) + "\nsource: " + helpers::collapse_white_space(source) +
         "\n" + (pending ? "pending: yes\n" : "") + (is_private ? "private: yes\n" : "") + "---\n\n" +
         std::string(helpers::trim(body)) + "\n";
}

// Turns a name into a slug: "My Skill" becomes "my-skill", and "Grüße!" is first mapped to
// "gruesse-". A name without any usable character ends up empty, which valid_slug refuses.
std::string slugify(std::string_view name) {
  std::string lower = memory::to_lower(helpers::trim(name));
  std::string mapped;
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(lower, i, len);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped.push_back(static_cast<char>(c));
    } else if (c == U'ß') {
      mapped += "ss";
    } else if (c == U'ä') {
      mapped += "ae";
    } else if (c == U'ö') {
      mapped += "oe";
    } else if (c == U'ü') {
      mapped += "ue";
    } else {
      mapped.push_back('-');
    }
    // Steps over the whole character, so one of several bytes gives a single dash.
    i += len;
  }
  std::string out;
  for (auto piece : skills::slug_pieces(mapped)) {
    if (!out.empty()) out.push_back('-');
    out.append(piece);
  }
  // The text is plain ASCII by now, so the cut cannot split a character, but it can leave a dash
  // at the end, which the next step removes. The limit must agree with valid_slug.
  if (out.size() > 60) out.resize(60);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// Callers join the slug to skills_dir(). With no dots, slashes or backslashes allowed, it cannot
// lead to a parent folder or deeper into the tree.
bool valid_slug(std::string_view slug) {
  return !slug.empty() && slug.size() <= 60 && std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<Skill> read_skill_dir(const fs::path& folder) {
  fs::path md = folder / "SKILL.md";
  auto text = memory::read_file(md);
  if (!text || !memory::valid_utf8(*text)) return std::nullopt;
  // A path that ends in a slash has an empty file name and would give no slug.
  if (folder.filename().empty()) return std::nullopt;
  SkillText parsed = parse_front_matter(*text);
  auto field = [&](const char* key) -> const std::string* {
    auto it = parsed.fields.find(key);
    return it == parsed.fields.end() ? nullptr : &it->second;
  };
  Skill s;
  // The slug comes from the folder and not from the front matter, so editing the name does not
  // change a skill's identity.
  s.slug = memory::lossy_utf8(folder.filename().string());
  std::error_code ec;
  auto mtime = fs::last_write_time(md, ec);
  if (!ec) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                    .count();
    // Times before 1970 become 0.
    s.updated = secs > 0 ? secs : 0;
  }
  s.name = field("name") && !field("name")->empty() ? *field("name") : s.slug;
  s.description = field("description") ? *field("description") : std::string();
  // A file without a source counts as the user's own, which matters when save_skill compares
  // sources.
  s.source = field("source") ? *field("source") : std::string("user");
  s.pending = field("pending") && *field("pending") == "yes";
  s.is_private = field("private") && *field("private") == "yes";
  s.body = std::move(parsed.body);
  walk_files(folder, folder, s.files);
  std::sort(s.files.begin(), s.files.end());
  // A record that cannot be parsed leaves the package empty; the skill itself still loads.
  if (auto pkg = memory::read_file(folder / kPackageFile)) s.package = parse_package(*pkg);
  return s;
}

std::vector<Skill> list_skills() {
  std::vector<Skill> out;
  std::error_code ec;
  fs::directory_iterator it(skills_dir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    // Folders without a readable SKILL.md are not skills and are passed over.
    if (auto s = read_skill_dir(it->path())) out.push_back(std::move(*s));
  }
  std::sort(out.begin(), out.end(), [](const Skill& a, const Skill& b) {
    // Newest first. The times are whole seconds, so ties are likely, and the slug then gives a
    // fixed order.
    return a.updated != b.updated ? a.updated > b.updated : a.slug < b.slug;
  });
  return out;
}

// Finds a skill by what a user may type: "@My Skill" loses its "@" and matches the slug
// "my-skill". The slug is tried on all skills before any name, so an exact slug wins over another
// skill's display name.
std::optional<Skill> find_skill(const std::vector<Skill>& skills, std::string_view query) {
  query = helpers::trim(query);
  while (!query.empty() && (query.front() == '@' || query.front() == '/')) query.remove_prefix(1);
  query = helpers::trim(query);
  std::string slug = slugify(query);
  for (const auto& s : skills)
    if (s.slug == slug) return s;
  for (const auto& s : skills)
    if (helpers::ascii_iequals(s.name, query)) return s;
  return std::nullopt;
}

std::expected<Skill, std::string> save_skill(const SaveRequest& r) {
  std::string name = helpers::collapse_white_space(r.name);
  if (name.empty() || helpers::trim(r.body).empty())
    return std::unexpected(std::string("A skill needs a name and instructions."));
  std::string slug(helpers::trim(r.slug));
  // A given slug takes precedence over one made from the name.
  if (slug.empty()) slug = slugify(name);
  if (!valid_slug(slug)) return std::unexpected("Not a valid skill name: " + slug);
  fs::path folder = skills_dir() / slug;
  // Saving over a skill of the same source is an update and needs no consent. A different source
  // needs overwrite, and keep_existing refuses in either case.
  if (auto existing = read_skill_dir(folder); existing && (r.keep_existing || (!r.overwrite && existing->source != r.source))) {
    return std::unexpected("A skill \"" + existing->name + "\" already exists (" + existing->source +
                           "); choose another name.");
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error(ec));
  if (auto w = memory::write_file(folder / "SKILL.md",
                                  render_skill_md(name, r.description, r.source, r.body, r.pending, r.is_private));
      !w)
    return std::unexpected(w.error());
  // Reading back returns what is now on disk, with the file's time, the other files in the folder
  // and any package record.
  auto saved = read_skill_dir(folder);
  if (!saved) return std::unexpected(std::string("Skill not readable after saving."));
  return std::move(*saved);
}

std::expected<Skill, std::string> approve_skill(std::string_view slug) {
  if (!valid_slug(slug)) return std::unexpected(std::string("Not a valid skill."));
  auto skill = read_skill_dir(skills_dir() / std::string(slug));
  if (!skill) return std::unexpected(std::string("Skill not found."));
  // Saves the skill under its own source, so the check for a different source cannot refuse it.
  // The front matter is written afresh, so is_private has to be handed on or the mark would be
  // lost.
  return save_skill(
      SaveRequest{skill->slug, skill->name, skill->description, skill->source, skill->body, true, false, skill->is_private});
}

std::expected<void, std::string> delete_skill(std::string_view slug) {
  if (!valid_slug(slug)) return std::unexpected(std::string("Not a valid skill."));
  fs::path folder = skills_dir() / std::string(slug);
  std::error_code ec;
  // A skill that is not there counts as deleted. Links are not followed, so only a real folder is
  // removed.
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return {};
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

// This is the digest the author signs and reviews and revocations refer to, so it cannot contain
// the signature.
std::string package_digest(std::string_view skill_md, const std::vector<std::pair<std::string, std::string>>& files) {
  return digest_of(package_entries(skill_md, files));
}

// Signing the same files with another key leaves package_digest as it is but changes this one.
std::string content_digest(std::string_view skill_md, const std::vector<std::pair<std::string, std::string>>& files) {
  // The package's entries and the signature too: a changed signature is a changed content.
  auto entries = package_entries(skill_md, files);
  for (const auto& [path, content] : files)
    if (path == "SIGNATURE") entries.emplace_back(path, shared::sha256_hex(content));
  return digest_of(std::move(entries));
}

}  // namespace velk::skills
