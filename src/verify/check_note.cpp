/*
 * Reads a project's recipes from the Markdown table of its note, creates that note when it is
 * absent, and judges whether a text accounts for failed recipes. Reading runs one way: table_rows
 * cuts the text into cells, the header row decides which column feeds which field, recipe_from_row
 * builds the recipes and sanitize_recipes drops or normalises them. setup_note sends the file's
 * text down the same path, so its count covers usable recipes, not table rows. The wording of a
 * new note follows the current i18n language.
 */
#include "verify/check_note.hpp"

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "util/ascii.hpp"
#include "util/atomic_write.hpp"
#include "verify/recipe_table.hpp"

namespace velk::verify {
namespace fs = std::filesystem;

namespace {

using Cells = std::vector<std::string_view>;
// The position of each list is the field's index in recipes_from_note, so the order must stay that
// of RecipeColumns. Entries are in lower case because the header cell is lowered before an exact
// comparison. A heading written by new_note_text needs an entry here, or its column is not read.
const std::array<Cells, 6> kHeaders = {
    Cells{"name", "nom", "nome", "nombre", "名称", "prüfung", "check"},
    Cells{"run", "befehl", "命令", "command", "comando", "commande"},
    Cells{"url", "地址", "address", "adresse", "indirizzo", "dirección", "adresse web"},
    Cells{"start", "server", "启动", "serveur", "servidor"},
    Cells{"expect", "预期", "atteso", "attendu", "expected", "esperado", "erwartung"},
    Cells{"timeout", "límite", "limite", "délai", "超时", "zeitlimit"},
};

}  // namespace

std::vector<Recipe> recipes_from_note(std::string_view text) {
  auto rows = table_rows(text);
  if (rows.empty()) return {};
  std::array<std::optional<std::size_t>, 6> columns;
  for (std::size_t field = 0; field < kHeaders.size(); ++field) {
    // The loop ends at the first matching column, so a second "Name" column is ignored. A field
    // without a match keeps an empty optional and later reads as an empty cell.
    for (std::size_t col = 0; col < rows[0].size() && !columns[field]; ++col) {
      std::string cell = util::lower_ascii(rows[0][col]);
      for (std::string_view accepted : kHeaders[field]) {
        if (cell == accepted) {
          columns[field] = col;
          break;
        }
      }
    }
  }
  RecipeColumns c{columns[0], columns[1], columns[2], columns[3], columns[4], columns[5]};
  // The header has to go, or it would become a recipe itself. The "---" row may stay, since
  // recipe_from_row skips it.
  rows.erase(rows.begin());
  return sanitize_recipes(recipe_from_row(rows, c));
}

bool exception_words(std::string_view text, const std::vector<RecipeResult>& results) {
  bool any_failed = false;
  for (const RecipeResult& r : results) any_failed = any_failed || !r.passed;
  if (!any_failed) return true;
  // Text and names are both lowered, so "LINT" in the text accounts for a failed recipe "lint".
  std::string lower = helpers::to_lower(text);
  for (const RecipeResult& r : results) {
    if (!r.passed && lower.find(helpers::to_lower(r.name)) == std::string::npos) return false;
  }
  static constexpr std::string_view kWords[] = {
      "ausnahme", "exception", "excepción", "eccezione", "例外", "weil", "because", "porque",
      "parce que", "perché", "因为", "gilt nicht", "does not apply", "not applicable", "nicht anwendbar"};
  bool reason = false;
  for (std::string_view w : kWords) reason = reason || lower.find(w) != std::string::npos;
  return reason && helpers::char_count(lower) > 40;
}

// Text within the limit keeps its inner spacing, while cut text is rebuilt with single spaces: "a
// b\nc" stays as it is for n = 3 and becomes "a b …" for n = 2.
std::string recipe_text(std::string_view text, std::size_t n) {
  auto words = helpers::split_white_space(text);
  if (words.size() <= n) return std::string(helpers::trim(text));
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out + " \xE2\x80\xA6";
}

std::string new_note_text() {
  bool de = i18n::current_language() == i18n::Lang::de;
  std::string text = "---\ntype: kern\ntags: [velk/kern, velk/pruefung]\n---\n";
  text += de ? "# Prüfung\n\n" : "# Checks\n\n";
  text += de ? "So prüft VELK in diesem Projekt, ob eine Aufgabe wirklich fertig ist. Jede Zeile ist ein Rezept: ein "
               "Befehl, der mit 0 enden muss, oder eine Adresse, die mit 200 antworten bzw. einen Text enthalten muss "
               "(`contains:Text`). VELK führt sie in der Sandbox aus, bevor es eine Aufgabe als geprüft meldet.\n\n"
             : "How VELK checks in this project that a task is really done. Each row is a recipe: a command that has "
               "to exit 0, or an address that has to answer 200 or contain a text (`contains:text`). VELK runs them "
               "in the sandbox before it reports a task as checked.\n\n";
  text += de ? "| Name | Befehl | Adresse | Start | Erwartung | Timeout |\n"
             : "| Name | Command | Address | Start | Expect | Timeout |\n";
  // The text ends right after the separator row, so a row appended to the file continues the
  // table.
  text += "|---|---|---|---|---|---|\n";
  return text;
}

fs::path note_path(const fs::path& vault) { return vault / "00 Kern" / "Prüfung.md"; }

std::expected<NoteSetup, std::string> setup_note(const fs::path& vault) {
  NoteSetup setup;
  setup.path = note_path(vault);
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing counts as existing and
  // is not written over.
  if (!fs::exists(fs::symlink_status(setup.path, ec))) {
    fs::create_directories(setup.path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    if (auto written = util::write_atomic(setup.path, new_note_text()); !written) return std::unexpected(written.error());
    setup.created = true;
  }
  std::ifstream in(setup.path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened leaves the text empty, which gives a count of 0 and no error.
  if (in) text << in.rdbuf();
  setup.recipes = recipes_from_note(text.str()).size();
  return setup;
}

}  // namespace velk::verify
