/*
 * Keeps copies of skill folders under names made of slug and time, and lists, expires and restores
 * them. The name is the only record of when an entry was made: entry_time reads it back for both
 * listing and purging, so file times play no part. Copying into the trash and restoring share
 * copy_dir, which merges into its target; both callers therefore see to it that the target is free
 * first.
 */
#include "skills/trash.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "memory/files.hpp"
#include "skills/store.hpp"

namespace velk::skills {
namespace fs = std::filesystem;

namespace {

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The number after the last "-" of an entry name (optional "+"), or none.
std::optional<std::int64_t> entry_time(std::string_view name) {
  // The slug may contain "-" itself, so the last one counts: "write-report-1700" gives 1700.
  std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(dash + 1);
  // from_chars does not accept a leading "+", so it is taken off by hand.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The number must fill the rest of the name: "12x" stops early and a value too large for 64 bits
  // sets an error, and both give none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

nlohmann::ordered_json trash_entry_json(const TrashEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["slug"] = e.slug;
  j["name"] = e.name;
  j["deleted"] = e.deleted;
  return j;
}

// A slug cannot contain ".", so no skill can ever claim this folder.
fs::path trash_dir() { return skills_dir() / ".trash"; }

// Files already in the target are overwritten and others stay. A failure part-way leaves what was
// copied so far.
std::expected<void, std::string> copy_dir(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(os_error(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(os_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(os_error(ec));
    std::error_code type_ec;
    // symlink_status describes the entry itself, status what a link points to; both are needed to
    // tell a real folder from a link to one.
    auto link = it->symlink_status(type_ec);
    if (type_ec) continue;
    auto status = it->status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      // A linked folder is skipped: a link to a parent would make the recursion endless. A link to
      // a file is copied as the file's content.
      if (fs::is_symlink(link)) continue;
      if (auto r = copy_dir(it->path(), target / it->path().filename()); !r) return r;
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    fs::copy_file(it->path(), target / it->path().filename(), fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(os_error(ec));
  }
  return {};
}

std::expected<void, std::string> move_to_trash(std::string_view slug) {
  fs::path folder = skills_dir() / std::string(slug);
  std::error_code ec;
  // No folder means nothing to keep, which is a success; a restore over a plain file relies on
  // this.
  if (!fs::is_directory(folder, ec)) return {};
  fs::create_directories(trash_dir(), ec);
  if (ec) return std::unexpected(os_error(ec));
  // Two copies within one second would share an entry and mix their files: the later one takes
  // the next free second instead.
  std::int64_t at = now_seconds();
  while (fs::exists(fs::symlink_status(trash_dir() / (std::string(slug) + "-" + std::to_string(at)), ec))) ++at;
  return copy_dir(folder, trash_dir() / (std::string(slug) + "-" + std::to_string(at)));
}

void purge_trash() {
  // 30 days of 86,400 seconds; an entry exactly that old still stays.
  std::int64_t limit = now_seconds() - 2'592'000;
  std::error_code ec;
  fs::directory_iterator it(trash_dir(), ec);
  if (ec) return;
  // Collected first and removed afterwards, so the folder does not change while it is being read.
  std::vector<fs::path> old;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto t = entry_time(it->path().filename().string());
    // Entries without a readable time are never purged.
    if (t && *t < limit) old.push_back(it->path());
  }
  for (const auto& p : old) fs::remove_all(p, ec);
}

std::vector<TrashEntry> list_trash() {
  // Purging first keeps expired entries out of the list.
  purge_trash();
  std::vector<TrashEntry> out;
  std::error_code ec;
  fs::directory_iterator it(trash_dir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = memory::lossy_utf8(it->path().filename().string());
    auto t = entry_time(name);
    if (!t) continue;
    TrashEntry e;
    e.id = name;
    e.slug = name.substr(0, name.rfind('-'));
    e.deleted = *t;
    auto text = memory::read_file(it->path() / "SKILL.md");
    // A missing or non-UTF-8 SKILL.md is parsed as empty text, so the entry is still listed, under
    // its slug.
    SkillText parsed = parse_front_matter(text && memory::valid_utf8(*text) ? *text : std::string());
    auto n = parsed.fields.find("name");
    e.name = n == parsed.fields.end() ? e.slug : n->second;
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const TrashEntry& a, const TrashEntry& b) { return a.deleted > b.deleted; });
  return out;
}

std::expected<void, std::string> restore_from_trash(std::string_view id) {
  // The id becomes part of a path, so it must not lead out of the trash folder.
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      id.find("..") != std::string_view::npos)
    return std::unexpected(std::string("bad id"));
  std::size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || !valid_slug(id.substr(0, dash))) return std::unexpected(std::string("bad id"));
  std::string slug(id.substr(0, dash));
  fs::path entry = trash_dir() / std::string(id);
  std::error_code ec;
  // Looking at the link itself makes a dangling one count as present; the same holds for the place
  // checked below.
  if (!fs::exists(fs::symlink_status(entry, ec))) return std::unexpected(std::string("not in the trash"));
  fs::path current = skills_dir() / slug;
  if (fs::exists(fs::symlink_status(current, ec))) {
    // The copy comes before the delete, so if it fails the current skill is still in place. It
    // cannot land on the entry being restored, as move_to_trash picks an unused name.
    if (auto t = move_to_trash(slug); !t) return t;
    if (auto d = delete_skill(slug); !d) return d;
    // A plain file under the slug is no skill folder: delete_skill leaves it, the copy needs the place.
    if (fs::exists(fs::symlink_status(current, ec)) && !fs::remove(current, ec)) return std::unexpected(os_error(ec));
  }
  if (auto c = copy_dir(entry, current); !c) return c;
  // The entry goes last, so a failed copy leaves it in the trash for another try.
  fs::remove_all(entry, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

}  // namespace velk::skills
