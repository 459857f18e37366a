/*
 * Creates, upgrades and deletes a vault folder on disk and works out the paths into it. init_vault
 * makes the folders first, then fills them: settings, the two core notes, the recipes, and last
 * the imported lessons. Whether an existing note may be overwritten is read from the note itself:
 * its front matter must name "velk" under "quelle" and carry an older version, while the identity
 * note is recognised by its hash. No state is held between calls, so the files on disk, with "05
 * Handgriffe/.version" and the renamed lesson store, decide what a later run does.
 */
#include "memory/vault.hpp"

#include <charconv>
#include <ctime>
#include <optional>
#include <vector>

#include "i18n/i18n.hpp"
#include "json/json.hpp"
#include "memory/files.hpp"
#include "memory/note.hpp"
#include "platform/known_folders.hpp"
#include "shared/digest.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace velk::memory {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppJson = "{\n  \"showFrontmatter\": false\n}\n";
// Titles whose notes the recipe pass in init_vault deletes from existing vaults, as long as the
// note still names "velk" as its source.
constexpr std::string_view kRetiredRecipes[] = {"Ergebnis an Windows übergeben",
                                                "Im offenen Fenster weiterarbeiten"};

// Drops a CR only when an LF follows, so "a\r\nb\r" becomes "a\nb\r". init_vault hashes the
// result, which lets a note saved with CR LF line ends still match the digest.
std::string lf_only(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so "3x" leaves `end` short and is
  // refused. 4294967296 is refused through `ec` as out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing and is not
  // written over. A path whose status can't be read counts as absent.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A note that belongs to the program and is older than `version` (or has no readable version).
bool program_owned_and_older(std::string_view text, std::uint32_t version) {
  FrontMatter fm = parse_front_matter(text);
  auto q = fm.fields.find("quelle");
  // Without this source field the note counts as the user's own and is kept, whatever its version
  // says.
  if (q == fm.fields.end() || q->second != "velk") return false;
  auto v = fm.fields.find("version");
  if (v == fm.fields.end()) return true;
  auto n = parse_u32(v->second);
  // With `version` 2, "1" and "abc" count as older, while "2" and "+3" do not.
  return !n || *n < version;
}

struct Legacy {
  std::string timestamp, task, trigger_error, resolution, preventive_rule;
};
template <class V>
void fields(V& v, Legacy& l) {
  v.required("timestamp", l.timestamp);
  v.required("task", l.task);
  v.required("trigger_error", l.trigger_error);
  v.required("resolution", l.resolution);
  v.required("preventive_rule", l.preventive_rule);
}

// Turns each entry of the old lesson store into a note. A missing store ends the call at once,
// which is the normal case once the rename below has been done.
void migrate_lessons(const fs::path& vault, const fs::path& data_dir) {
  fs::path store = data_dir / "lessons_learned.json";
  auto text = read_file(store);
  if (!text) return;
  auto entries = json::read_record<std::vector<Legacy>>(*text);
  // A store that can't be parsed gives an empty list, so no note is written but the file is still
  // renamed and not tried again.
  std::vector<Legacy> list = entries ? std::move(*entries) : std::vector<Legacy>{};
  std::size_t i = 0;
  for (const auto& e : list) {
    ++i;
    // The running number keeps titles apart when two entries hold the same error. "boom: a/b" as
    // first entry gives the title "Altlast 1 – boom a b" and the file "Altlast 1 boom a b.md".
    std::string title = "Altlast " + std::to_string(i) + " \xE2\x80\x93 " + safe_name(e.trigger_error, 50);
    std::string stamp = quote_value(e.timestamp);
    std::string note = "---\ntype: lektion\nstatus: gelöst\nerstellt: " + stamp + "\naktualisiert: " + stamp +
                       "\nwerkzeug: unbekannt\ntags: [velk/lektion, velk/importiert]\n---\n# " + title +
                       "\n\n**Aufgabe:** " + e.task + "\n\n## Fehler\n" + fenced(e.trigger_error) +
                       "\n\n## Was ich falsch gemacht habe\nAus altem Gedächtnis importiert.\n\n## Lösung\n" +
                       fenced(e.resolution) + "\n\n## Regel\n" + e.preventive_rule + "\n";
    (void)write_file(vault / "10 Lektionen" / (safe_name(title, 80) + ".md"), note);
  }
  std::error_code ec;
  fs::rename(store, data_dir / "lessons_learned.json.migriert", ec);
  util::logf("MEMORY", "{} Lektionen aus lessons_learned.json nach Obsidian migriert", list.size());
}

}  // namespace

std::string_view default_vault_name(i18n::Lang lang) {
  switch (lang) {
    case i18n::Lang::de: return "VELK Gedächtnis";
    // Spanish and Italian share one name, so a vault made under either is found as the language's
    // own under the other.
    case i18n::Lang::es: return "VELK Memoria";
    case i18n::Lang::fr: return "VELK Mémoire";
    case i18n::Lang::it: return "VELK Memoria";
    case i18n::Lang::zh: return "VELK 记忆";
    case i18n::Lang::en: break;
  }
  return "VELK Memory";
}

fs::path named_in_first_language(const fs::path& parent, std::string_view (*name)(i18n::Lang)) {
  const fs::path own = parent / std::string(name(i18n::current_language()));
  std::error_code ec;
  // A plain file of that name doesn't count, and a folder that can't be examined is treated as not
  // there.
  if (fs::is_directory(own, ec)) return own;
  // The order of kAllLanguages decides when folders of several other languages exist: the first
  // match wins.
  for (i18n::Lang other : i18n::kAllLanguages) {
    const fs::path named = parent / std::string(name(other));
    if (fs::is_directory(named, ec)) return named;
  }
  return own;
}

fs::path default_vault_path() {
  // The vault keeps the name it got at the first start, whatever the language is now.
  return named_in_first_language(platform::profile_dir().empty() ? fs::path(".") : platform::documents_dir(),
                                 default_vault_name);
}

fs::path base_vault_folder(std::string_view setting) {
  std::string_view trimmed = trim(setting);
  if (trimmed.empty()) return default_vault_path();
  return fs::path(std::string(trimmed));
}

fs::path project_vault_folder(std::string_view project_id, std::string_view vault_path, const fs::path& base) {
  std::string_view own = trim(vault_path);
  if (project_id == "default" || own.empty()) return base;
  return fs::path(std::string(own));
}

std::expected<void, std::string> init_vault(const fs::path& folder, const InitOptions& options) {
  std::vector<std::string_view> folders(kSections.begin(), kSections.end());
  // Created with the sections but kept out of kSections, because delete_vault removes it under a
  // stricter condition.
  folders.push_back(".obsidian");
  for (auto name : folders) {
    std::error_code ec;
    fs::create_directories(folder / name, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    if (!fs::is_directory(folder / name, ec)) return std::unexpected(os_error_text(ENOTDIR));
  }

  fs::path app_json = folder / ".obsidian" / "app.json";
  // Written only when absent, so settings changed later in the vault survive each run.
  if (!exists_at(app_json)) (void)write_file(app_json, kAppJson);

  fs::path core = folder / "00 Kern";
  fs::path identity = core / "Identität.md";
  if (!exists_at(identity)) {
    if (auto w = write_file(identity, identity_note()); !w) return w;
  } else if (auto text = read_file(identity)) {
    // One edited byte changes the hash and keeps the user's text. The current default doesn't
    // match either, so it isn't rewritten on each run.
    if (shared::sha256_hex(lf_only(*text)) == previous_identity_digest()) {
      if (auto w = write_file(identity, identity_note()); !w) return w;
    }
  }

  fs::path collaboration = core / "Zusammenarbeit.md";
  // The shipped collaboration note must not itself count as older than 2, or every run would write
  // it again.
  if (auto text = read_file(collaboration); !text || program_owned_and_older(*text, 2)) {
    (void)write_file(collaboration, collaboration_note());
  }

  fs::path recipes = folder / "05 Handgriffe";
  std::optional<std::uint32_t> have;
  if (auto v = read_file(recipes / ".version")) have = parse_u32(trim(*v));
  // A changed recipe reaches existing vaults only when kRecipeVersion is raised. A missing or
  // unreadable .version runs the pass too, and a higher number skips it.
  if (!have || *have < kRecipeVersion) {
    for (auto retired : kRetiredRecipes) {
      fs::path p = recipes / (std::string(retired) + ".md");
      if (auto text = read_file(p)) {
        auto fm = parse_front_matter(*text);
        if (auto q = fm.fields.find("quelle"); q != fm.fields.end() && q->second == "velk") {
          std::error_code ec;
          fs::remove(p, ec);
        }
      }
    }
    for (const auto& recipe : default_recipes()) {
      fs::path p = recipes / (std::string(recipe.title) + ".md");
      auto text = read_file(p);
      // A missing recipe is written again here; the user's own notes and those already at this
      // version stay.
      if (text && !program_owned_and_older(*text, kRecipeVersion)) continue;
      if (auto w = write_file(p, recipe_note(recipe)); !w) {
        util::logf("MEMORY", "Handgriff {} nicht geschrieben: {}", recipe.title, w.error());
      }
    }
    (void)write_file(recipes / ".version", std::to_string(kRecipeVersion));
  }

  // Needs the "10 Lektionen" folder made at the top.
  migrate_lessons(folder, options.data_dir.empty() ? util::data_dir() : options.data_dir);
  return {};
}

std::expected<void, std::string> delete_vault(const fs::path& folder) {
  for (auto section : kSections) {
    fs::path p = folder / section;
    if (!exists_at(p)) continue;
    std::error_code ec;
    fs::remove_all(p, ec);
    // Sections before the failing one are already gone. A repeated call skips them and goes on
    // from there.
    if (ec) return std::unexpected(p.string() + ": " + os_error_text(ec));
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that can't be opened, such as one that doesn't exist, ends the call as a success.
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    if (it->path().filename() != ".obsidian") return {};
  }
  fs::remove_all(folder / ".obsidian", ec);
  // fs::remove takes only an empty directory, so the folder stays if something else is still in
  // it.
  fs::remove(folder, ec);
  return {};
}

std::expected<fs::path, std::string> check_note_path(const fs::path& vault, std::string_view id) {
  // The ".." test looks at the plain text, so "a..b" is refused as well. A leading "/" has to be
  // refused because path's operator/ drops the left side when the right side is absolute.
  if (id.find("..") != std::string_view::npos || id.starts_with('/') || id.starts_with('\\') ||
      id.find(':') != std::string_view::npos) {
    return std::unexpected(std::string("Ungültiger Notizpfad"));
  }
  if (id.empty()) return vault;
  return vault / fs::path(std::string(id));
}

std::string task_note_path(std::string_view title, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  // The time has no colon, which check_note_path would refuse. 14:05 on 7 March 2025 gives
  // "2025-03-07 1405", 15 characters plus the terminator.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M", &local);
  return "20 Aufgaben/" + std::string(stamp) + " " + safe_name(title, 60) + ".md";
}

std::string wiki_link(std::string_view name) {
  while (name.ends_with(".md")) name.remove_suffix(3);
  return "[[" + std::string(name) + "]]";
}

}  // namespace velk::memory
