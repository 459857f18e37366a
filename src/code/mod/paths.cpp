/*
 * Turns names and paths typed by a user or a task into checked, absolute text, or refuses them.
 * Folder names pass one check before they are joined to the code root, and the session lookup goes
 * through that same join. Paths are cleaned of blanks, quotes and slashes first, then compared by
 * whole pieces, so the order of steps inside each function matters. The functions keep no state,
 * and links on disk are not considered.
 */
#include "code/mod/paths.hpp"

#include "code/mod/records.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "memory/note.hpp"

namespace velk::code {
namespace {

// Each end is stripped on its own, so quotes may be nested, mixed or unpaired: '"x"' in single
// quotes gives x, and so does "x with no closing quote.
std::string_view strip_quotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

std::string outside_folder_text() {
  return std::string(i18n::pick("Only paths inside the folder.", "Nur Pfade innerhalb des Ordners.",
                                "Solo rutas dentro de la carpeta."));
}

}  // namespace

std::expected<std::string, std::string> valid_folder_name(std::string_view name) {
  std::string_view trimmed = helpers::trim(name);
  // The size counts bytes, not characters, so names in other scripts reach 80 sooner. Refusing a
  // leading dot also rules out "." and "..", which would lead out of the code root.
  bool ok = !trimmed.empty() && trimmed.size() <= 80 && trimmed.front() != '.';
  for (std::size_t i = 0; ok && i < trimmed.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(trimmed, i, len);
    // An invalid byte decodes as U+FFFD, which is no letter.
    ok = memory::is_alphanumeric(c) || c == '-' || c == '_' || c == '.' || c == ' ';
    i += len;
  }
  if (!ok) {
    return std::unexpected(std::string(
        i18n::pick("Invalid folder name (letters, digits, - _ . and spaces).",
                   "Ungültiger Ordnername (Buchstaben, Ziffern, - _ . und Leerzeichen).",
                   "Nombre de carpeta no válido (letras, cifras, - _ . y espacios).")));
  }
  return std::string(trimmed);
}

std::expected<std::string, std::string> project_path(std::string_view folder) {
  auto name = valid_folder_name(folder);
  if (!name) return std::unexpected(name.error());
  return std::string(kCodeRoot) + "/" + *name;
}

std::optional<std::string> sandbox_code_path(const CodeSession* session) {
  if (session == nullptr) return std::nullopt;
  auto path = project_path(session->folder);
  if (!path) return std::nullopt;
  return *path;
}

std::expected<std::string, std::string> resolve_in_folder(std::string_view project, std::string_view path) {
  // The second trim removes blanks that stood inside the quotes.
  std::string_view p = helpers::trim(strip_quotes(helpers::trim(path)));
  if (p.empty() || p == "." || p == "./") return std::string(project);
  std::string_view no_slash = p;
  while (!no_slash.empty() && no_slash.back() == '/') no_slash.remove_suffix(1);
  // The bare project path lacks the slash that the prefix below ends in, so it has to be matched
  // here or it would be refused as absolute.
  if (no_slash == project) return std::string(project);
  // The closing slash keeps a sibling out: /home/velk/code/app2/x does not start with
  // /home/velk/code/app/.
  std::string prefix = std::string(project) + "/";
  if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
  // What still starts with a slash lies elsewhere, or had a doubled slash after the project.
  if (p.starts_with('/')) return std::unexpected(outside_folder_text());
  while (p.starts_with("./")) p.remove_prefix(2);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return std::string(project);
  // Whole pieces are compared, so a file named a..b passes while src/../x is refused, even where
  // it would stay inside.
  for (std::string_view piece : helpers::split_on(p, "/")) {
    if (piece == "..") return std::unexpected(outside_folder_text());
  }
  return prefix + std::string(p);
}

std::optional<std::string> normalize_path(std::string_view path) {
  std::string_view p = helpers::trim(strip_quotes(helpers::trim(path)));
  std::string full;
  if (p == "~") {
    full = "/home/velk";
  } else if (p.starts_with("~/")) {
    full = "/home/velk/" + std::string(p.substr(2));
  } else if (p.starts_with('/')) {
    full = std::string(p);
  } else {
    // Empty text also comes here and ends as /home/velk once the slash is removed.
    full = "/home/velk/" + std::string(p);
  }
  while (!full.empty() && full.back() == '/') full.pop_back();
  for (std::string_view piece : helpers::split_on(full, "/")) {
    if (piece == "..") return std::nullopt;
  }
  // "/" has become empty by now and fails both tests; the slash in the second one keeps
  // /home/velk2 out.
  if (full == "/home/velk" || full.starts_with("/home/velk/")) return full;
  return std::nullopt;
}

bool path_in_list(std::string_view path, const std::vector<std::string>& list) {
  auto x = normalize_path(path);
  if (!x) return false;
  for (const std::string& entry : list) {
    auto e = normalize_path(entry);
    if (!e) continue;
    if (*x == *e || x->starts_with(*e + "/")) return true;
  }
  return false;
}

std::optional<std::string> canonical_role(std::string_view name) {
  std::string n = helpers::to_lower(helpers::trim(name));
  if (n == "coordinator" || n == "koordinator" || n == "main") return std::string("coordinator");
  // Both words are six bytes long, so the separator sits at index 6; the length test comes first
  // to keep that index in range.
  if (n.size() < 7 || !(n.starts_with("helper") || n.starts_with("helfer")) || (n[6] != '-' && n[6] != ' ')) {
    return std::nullopt;
  }
  std::string_view rest = helpers::trim(std::string_view(n).substr(7));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  // At most six digits, leading zeros included, so the sum below cannot overflow.
  if (rest.empty() || rest.size() > 6) return std::nullopt;
  unsigned value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 99) return std::nullopt;
  // Rebuilding the number drops zeros and sign: "Helper +07" gives helper-7.
  return "helper-" + std::to_string(value);
}

bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(helpers::trim(out));
}

}  // namespace velk::code
