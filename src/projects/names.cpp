/*
 * Turns what a user types into names, folder names and note text, and decides whether two vault
 * folders collide. Names pass through collapse, so white space is treated alike in the list and on
 * disk. Paths pass through resolved and then normalize_path before folders_overlap compares them
 * as plain text. Apart from the lookups of real folders in projects_root and resolved, the results
 * depend only on the arguments and the current language.
 */
#include "projects/names.hpp"

#include "helpers/unicode.hpp"
#include "memory/note.hpp"
#include "memory/vault.hpp"
#include "platform/known_folders.hpp"
#include "projects/texts.hpp"

namespace velk::projects {
namespace fs = std::filesystem;

namespace {

// White space at either end yields no piece, so the result is trimmed as well: " a  b " gives "a
// b".
std::string collapse(std::string_view s) {
  std::string out;
  for (auto piece : helpers::split_white_space(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

// A relative path is only tidied as text, so the result does not depend on the working directory.
// If the file system reports an error, an absolute path is treated the same way.
fs::path resolved(const fs::path& p) {
  if (!p.is_absolute()) return p.lexically_normal();
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

// The cut comes last and may leave a blank at the end: 59 letters followed by " bbbb" keep that
// blank as character 60.
std::expected<std::string, std::string> clean_name(std::string_view name) {
  std::string joined = collapse(name);
  if (joined.empty()) return std::unexpected(message("project_name_empty"));
  return std::string(helpers::first_chars(joined, kNameChars));
}

// "Q3/2025: Plan?" becomes "Q3 2025  Plan " and then "Q3 2025 Plan". Different names can give the
// same folder, such as "A/B" and "A B", so the caller has to find a free one.
std::string folder_name(std::string_view name) {
  std::string mapped;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(name, i, len);
    bool keep = c == ' ' || c == '-' || c == '_' || (memory::is_alphanumeric(c) && c != 0xFFFD);
    if (keep) {
      mapped.append(name.substr(i, len));
    } else {
      mapped.push_back(' ');
    }
    i += len;
  }
  // Collapsing before the cut keeps replaced characters from using up the 60; trimming after it
  // removes a blank the cut left at the end.
  std::string out(helpers::trim(helpers::first_chars(collapse(mapped), kNameChars)));
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out.empty() ? std::string("Projekt") : out;
}

std::string_view projects_root_name(i18n::Lang lang) {
  switch (lang) {
    case i18n::Lang::de: return "VELK Projekte";
    case i18n::Lang::es: return "VELK Proyectos";
    case i18n::Lang::fr: return "VELK Projets";
    case i18n::Lang::it: return "VELK Progetti";
    case i18n::Lang::zh: return "VELK 项目";
    case i18n::Lang::en: break;
  }
  return "VELK Projects";
}

fs::path projects_root() {
  // Named like the default memory vault: in the language of the first start, kept afterwards.
  return memory::named_in_first_language(
      platform::profile_dir().empty() ? fs::path(".") : platform::documents_dir(), projects_root_name);
}

// The root "/" becomes an empty string, which folders_overlap relies on.
std::string normalize_path(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The added "/" makes the prefix end at a folder boundary, so "/vaults/ab" is not inside
// "/vaults/a". For the root the prefix is "" + "/", which every absolute path starts with.
bool folders_overlap(const fs::path& a, const fs::path& b) {
  std::string na = normalize_path(resolved(a).string());
  std::string nb = normalize_path(resolved(b).string());
  if (na == nb) return true;
  if (na.starts_with(nb + "/")) return true;
  if (nb.starts_with(na + "/")) return true;
  return false;
}

// Only the ends of the description are trimmed; its inner line breaks go into the note as they
// are.
std::string core_note_text(std::string_view name, std::string_view description) {
  std::string shown(helpers::trim(description));
  if (shown.empty()) shown = "Noch keine Beschreibung.";
  std::string n(name);
  return "---\n"
         "type: kern\n"
         "tags: [velk/kern, velk/projekt]\n"
         "---\n"
         "# Projekt: " + n + "\n"
         "\n"
         "Ich arbeite gerade ausschließlich am Projekt **" + n +
         "**. Mein Wissen stammt nur aus diesem Projekt-Vault; Wissen aus anderen Projekten ist hier bewusst "
         "nicht verfügbar.\n"
         "\n"
         "## Beschreibung\n" + shown + "\n"
         "\n"
         "## Wissen festhalten\n"
         "- Dauerhaft nützliche Erkenntnisse zu diesem Projekt (Entscheidungen, Zugänge, Konfiguration, "
         "Fallstricke) halte ich mit `remember` im Format `Titel ::: Inhalt` fest.\n"
         "- Gibt es zum Thema schon eine Notiz, ergänze ich sie unter demselben Titel, statt eine neue "
         "anzulegen.\n";
}

}  // namespace velk::projects
