/*
 * Keeps a running turn within its limits and turns text from scripts and the user into values the
 * turn can use. Two guards share one TurnGuards: the token guard adds up request estimates and the
 * error guard counts failures by a normalised key, and both answer with a GuardVerdict of none,
 * notice or stop. Those counters persist between calls, so one object has to serve a whole turn
 * and each request or failed result should be reported once. The remaining functions keep no state
 * between calls: they build prompt lines or parse job reports, lists, mentions, slash commands and
 * notes. Malformed input is mostly skipped or answered with an empty result instead of an error.
 */
#include "code/agent/turn_helpers.hpp"

#include <charconv>
#include <fmt/format.h>

#include "code/tools/text_helpers.hpp"
#include "helpers/regex.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"
#include "helpers/words.hpp"
#include "util/ascii.hpp"
#include "code/agent/error_lines.hpp"

namespace velk::code::agent {
namespace {

// Lower-cased, quoted parts made "…", digits dropped.
std::string normalise_error_line(std::string_view line) {
  // Lower-casing first lets the same message from different programs share a key. The result
  // serves for comparison, and the user and the model are shown the raw line instead.
  std::string lower = helpers::to_lower(line);
  std::string out;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = lower[i];
    if (c == '"' || c == '\'' || c == '`') {
      // A quote counts as opened only if the same mark occurs again later. In "token `)'" neither
      // mark has a partner, so both stay as plain characters.
      std::size_t close = lower.find(c, i + 1);
      if (close != std::string::npos) {
        out += "\xE2\x80\xA6";
        // The loop's own increment then steps past the closing quote, so that it can't open a new
        // quoted part.
        i = close;
        continue;
      }
    }
    // Line numbers and counts vary between runs of the same failure: "main.py:12: error" and
    // "main.py:98: error" both become "main.py:: error".
    if (c >= '0' && c <= '9') continue;
    out += c;
  }
  return out;
}

// Both conditions must hold: the phrase somewhere in the line and a shell's name at its start. A
// compiler's or interpreter's own "syntax error" therefore keeps its ordinary key.
bool is_shell_syntax_error(std::string_view line) {
  std::string lower = helpers::to_lower(line);
  if (lower.find("syntax error") == std::string::npos) return false;
  for (std::string_view p : {"/bin/sh:", "sh:", "/bin/bash:", "bash:"})
    if (lower.starts_with(p)) return true;
  return false;
}

// The one key for shell syntax errors, whatever their wording. error_key returns it and
// ease_error_counts exempts it, so both must go on using the same text.
constexpr std::string_view kShellSyntax = "shell syntax error";

}  // namespace

// ---- guards ----------------------------------------------------------------------------------

TurnGuards new_guards(std::uint64_t budget) {
  TurnGuards g;
  g.budget = budget;
  return g;
}

// Each message is divided by itself and rounded down, so two messages of 2 characters give 0, not
// 1. The figure is a rough estimate, not a tokenizer's count.
std::uint64_t request_estimate(const std::vector<llm_client::ChatMessage>& messages) {
  std::uint64_t sum = 0;
  for (const auto& m : messages) sum += helpers::char_count(m.content) / 3;
  return sum;
}

std::string token_budget_used_text(std::uint64_t used) {
  // The format string is picked at run time, so fmt can't check it while compiling. A translation
  // with more placeholders than arguments would throw here.
  return fmt::format(fmt::runtime(i18n::pick("The token budget of this task is used up (about {}).",
                                             "Das Token-Budget dieser Aufgabe ist aufgebraucht (etwa {}).",
                                             "Se agotó el presupuesto de tokens de esta tarea (unos {}).")),
                     used);
}

// Call this once per request, with the messages about to be sent, because each call adds their
// estimate to the running total. A conversation that is sent again in full is counted again in
// full.
GuardVerdict token_budget_notice(TurnGuards& guards, const std::vector<llm_client::ChatMessage>& messages) {
  guards.used += request_estimate(messages);
  // A budget of 0 means no limit. Without this return the comparison below would hold at once and
  // the third request would be stopped. The use is still added up before it.
  if (guards.budget == 0) return {};
  if (guards.used >= guards.budget) {
    // Counts requests at or over the budget, not tokens. The first two go out, which leaves the
    // model room to finish, and the third and later ones get the stop.
    ++guards.exceeded;
    if (guards.exceeded > 2) return {GuardVerdict::Kind::stop, token_budget_used_text(guards.used)};
  }
  // Whole numbers on both sides avoid a fraction: with a budget of 1000000 and 810000 used,
  // 81000000 is compared with 80000000. A first request that jumps straight over the budget also
  // arrives here and gets the notice, since the stop above needs three.
  if (!guards.warned && guards.used * 100 >= guards.budget * 80) {
    guards.warned = true;
    return {GuardVerdict::Kind::notice,
            "\n\nThis task has nearly used up its token budget. Finish now: give the Final Answer with what is done "
            "and what is still open."};
  }
  return {};
}

// Repeated failures are recognised by this key. It joins the normalised error lines in their
// order, so a result with one more or one different error line counts as another error.
std::string error_key(std::string_view result) {
  auto lines = code::agent::error_lines(result);
  // The whole list is searched before a key is built, so one shell syntax error decides the key
  // even when other errors surround it.
  for (auto line : lines)
    if (is_shell_syntax_error(line)) return std::string(kShellSyntax);
  std::string key;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) key += '\n';
    key += normalise_error_line(lines[i]);
  }
  return key;
}

// Meant for failed results. The count grows with each call, and a result without a key is neither
// counted nor reported.
GuardVerdict repeated_error_notice(TurnGuards& guards, std::string_view result) {
  auto lines = code::agent::error_lines(result);
  std::string key = error_key(result);
  if (key.empty()) return {};
  // A key not seen before starts at 0 in the map and becomes 1 here.
  std::uint32_t count = ++guards.errors[key];
  // The verdict quotes the last error line as it was printed, with its names and numbers, cut to
  // 200 characters.
  std::string line = lines.empty() ? std::string() : llm_client::truncate_chars(lines.back(), 200);
  // Equality keeps the fourth occurrence silent. After ease_error_counts has lowered a count from
  // 3 to 2, the next occurrence brings the warning again.
  if (count == 3) {
    return {GuardVerdict::Kind::notice,
            fmt::format("\n\nThis is the same error for the {} time: {}\nDifferent commands did not change it, so the "
                        "cause is not in them. Look at what they have in common, or at what you send. Do not try "
                        "another workaround of the same kind. If you cannot solve it, say so in the Final Answer.",
                        count, line)};
  }
  // Unlike the warning this is a threshold, so each further occurrence stops too. The text goes to
  // the user and is therefore translated, while the warning above is for the model and stays
  // English.
  if (count >= 5) {
    return {GuardVerdict::Kind::stop,
            fmt::format(fmt::runtime(i18n::pick("The same error came back {} times: {}", "Derselbe Fehler kam {} Mal: {}",
                                                "El mismo error apareció {} veces: {}")),
                        count, line)};
  }
  return {};
}

void ease_error_counts(TurnGuards& guards) {
  for (auto& [key, count] : guards.errors)
    if (key != kShellSyntax && count > 0) --count;
}

std::string tokens_stopped_text(std::string_view reason) {
  return std::string(i18n::pick("I stopped here to save tokens.", "Ich habe hier abgebrochen, um Tokens zu sparen.",
                                "Me detuve aquí para ahorrar tokens.")) +
         " " + std::string(reason);
}

// ---- paths --------------------------------------------------------------------------------------

std::vector<std::string> relative_paths(std::string_view folder, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  // The slash ends the folder's name, so "/home/velk/code/app" doesn't take in
  // "/home/velk/code/app2/x". The folder itself is left out too. Pass the folder without a
  // trailing slash, or the doubled slash won't match.
  std::string prefix = std::string(folder) + "/";
  for (const auto& p : paths)
    if (p.starts_with(prefix)) out.push_back(p.substr(prefix.size()));
  return out;
}

// ---- prompt lines ----------------------------------------------------------------------------------

std::string team_prompt_section(bool swarm_enabled, std::uint32_t max_workers) {
  if (!swarm_enabled) return {};
  // Keeps the number in the prompt between 1 and 8: 0 becomes 1 and 12 becomes 8.
  std::uint32_t n = max_workers == 0 ? 1 : std::min<std::uint32_t>(max_workers, 8);
  return fmt::format(
      "\n\n# Team\nFor a big change across several files you can lead a team: several <task agent=\"general\" "
      "id=\"1\" needs=\"\" claims=\"src/a.rs,src/b/\" description=\"…\">instructions</task> in one reply. Each part "
      "may change only its claimed files; parts without shared files run side by side (up to {}), a part with "
      "needs=\"1,2\" waits for those. Sub-agents can write each other and you with send_message. In automatic mode or "
      "at the freedom level \"Frei\" only; check their reports and the files before you finish.\n",
      n);
}

std::optional<std::string> toolset_note(std::string_view name, bool german) {
  struct Note {
    std::string_view name, en, de;
  };
  static constexpr Note kNotes[] = {
      {"web",
       "- Web stack: Apache (running, http://localhost, document root /var/www/html is yours), PHP 8.3, MariaDB (log "
       "in as user velk without password: `mysql`), WP-CLI (`wp`) for WordPress.",
       "- Web-Stack: Apache (läuft, http://localhost, Dokumentenwurzel /var/www/html gehört dir), PHP 8.3, MariaDB "
       "(Login als Benutzer velk ohne Passwort: `mysql`), WP-CLI (`wp`) für WordPress."},
      {"node",
       "- Node.js 24 LTS with npm, npx and corepack (yarn/pnpm). Global installs (`npm i -g`) need root – use npx or "
       "local packages.",
       "- Node.js 24 LTS mit npm, npx und corepack (yarn/pnpm). Globale Installationen (`npm i -g`) gehen nicht ohne "
       "root – nutze npx oder lokale Pakete."},
      {"python",
       "- Python development: python3-dev, build-essential, pipx, ipython3, numpy, pandas, matplotlib, requests, "
       "beautifulsoup4, lxml, openpyxl, PyYAML. Install your own packages in a venv.",
       "- Python-Entwicklung: python3-dev, build-essential, pipx, ipython3, numpy, pandas, matplotlib, requests, "
       "beautifulsoup4, lxml, openpyxl, PyYAML. Eigene Pakete in einer venv installieren."},
      {"docs",
       "- Documents: LibreOffice (Writer/Calc/Impress, also headless: `soffice --headless --convert-to pdf`), pandoc, "
       "poppler-utils (pdftotext), qpdf, ghostscript, Tesseract OCR, ocrmypdf.",
       "- Dokumente: LibreOffice (Writer/Calc/Impress, auch headless: `soffice --headless --convert-to pdf`), pandoc, "
       "poppler-utils (pdftotext), qpdf, ghostscript, Tesseract-OCR, ocrmypdf."},
      {"build",
       "- Build tools: gcc/g++, make, cmake, pkg-config, gdb, git-lfs, ripgrep (`rg`), fd (`fdfind`), tree, htop, "
       "sqlite3, shellcheck.",
       "- Build-Werkzeuge: gcc/g++, make, cmake, pkg-config, gdb, git-lfs, ripgrep (`rg`), fd (`fdfind`), tree, htop, "
       "sqlite3, shellcheck."},
      {"java", "- Java: OpenJDK 21 (javac/java) and Maven (`mvn`).", "- Java: OpenJDK 21 (javac/java) und Maven (`mvn`)."},
      {"media", "- Graphics & media: GIMP, Inkscape (incl. CLI export), ffmpeg.",
       "- Grafik & Medien: GIMP, Inkscape (auch CLI-Export), ffmpeg."},
      {"windows",
       "- Building Windows programs: Windows Python 3.12 under Wine with PyInstaller. `winpip install <packages>` "
       "installs packages for it, `pyinstaller-win --onefile --noconsole app.py` builds dist/app.exe – a real Windows "
       "file (check with `file`: PE32). Test with `wine dist/app.exe`, hand over with share_file.",
       "- Windows-Programme bauen: Windows-Python 3.12 unter Wine mit PyInstaller. `winpip install <pakete>` "
       "installiert Pakete dafür, `pyinstaller-win --onefile --noconsole app.py` baut dist/app.exe – eine echte "
       "Windows-Datei (mit `file` prüfen: PE32). Testen mit `wine dist/app.exe`, übergeben mit share_file."},
  };
  // The name must match exactly, including case. An unknown name gives no line instead of an empty
  // one.
  for (const Note& n : kNotes)
    if (n.name == name) return std::string(german ? n.de : n.en);
  return std::nullopt;
}

// ---- readers ---------------------------------------------------------------------------------------

std::vector<FinishedJob> finished_jobs(std::string_view output) {
  // The marker splits the output wherever it occurs, not just at the start of a line. Text ahead
  // of the first marker would be read as a job header, so the script's output has to begin with
  // the marker.
  std::vector<FinishedJob> jobs;
  for (auto piece : helpers::split_on(output, "@@P ")) {
    piece = helpers::trim(piece);
    // Output that begins with the marker yields an empty piece in front of it.
    if (piece.empty()) continue;
    std::string_view first = piece, rest;
    if (auto nl = piece.find('\n'); nl != std::string_view::npos) {
      first = piece.substr(0, nl);
      rest = piece.substr(nl + 1);
    }
    FinishedJob job;
    // "j1 0" gives the id "j1" and the exit code "0". A header with no blank, such as "j2", leaves
    // the exit code empty.
    if (auto blank = first.find(' '); blank != std::string_view::npos) {
      job.id = std::string(first.substr(0, blank));
      job.exit_code = std::string(helpers::trim(first.substr(blank + 1)));
    } else {
      job.id = std::string(first);
    }
    job.tail = tools::strip_ansi(rest);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::vector<std::uint64_t> number_list(std::string_view text) {
  std::vector<std::uint64_t> out;
  for (auto item : helpers::split_on(text, ",")) {
    item = helpers::trim(item);
    // from_chars doesn't accept a leading plus, so one is taken off first.
    if (item.starts_with("+")) item.remove_prefix(1);
    if (item.empty()) continue;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
    // Skips items that aren't entirely a number, such as "3x" or "-4", and those too large for 64
    // bits. The rest of the list is still read.
    if (ec != std::errc() || end != item.data() + item.size()) continue;
    out.push_back(value);
  }
  return out;
}

// ---- the user's message ---------------------------------------------------------------------------

std::vector<std::string> file_mentions(std::string_view prompt) {
  static const auto pattern = helpers::Regex::compile(R"((?:^|\s)@([A-Za-z0-9_./\-]+))");
  std::vector<std::string> out;
  if (!pattern) return out;
  auto matches = pattern->find_all(prompt);
  if (!matches) return out;
  std::size_t seen = 0;
  for (const auto& m : *matches) {
    // Matches are counted before duplicates are removed, so ten mentions of one file use up the
    // limit and give one path.
    if (seen++ >= 10) break;
    if (!m.group1) continue;
    std::string path(*m.group1);
    // The pattern allows a full stop inside a path, so one that ends a sentence is caught as well:
    // "src/a.rs." becomes "src/a.rs". A match of nothing but full stops ends up empty and is
    // dropped below.
    while (!path.empty() && (path.back() == ',' || path.back() == '.' || path.back() == ':' || path.back() == ';'))
      path.pop_back();
    if (path.empty() || std::find(out.begin(), out.end(), path) != out.end()) continue;
    out.push_back(std::move(path));
  }
  return out;
}

std::optional<SlashCommand> slash_command(std::string_view message) {
  if (!message.starts_with("/")) return std::nullopt;
  std::string_view rest = message.substr(1);
  std::size_t i = 0, len = 0;
  // Steps by whole characters, since a white space character may take several bytes.
  while (i < rest.size()) {
    char32_t c = helpers::decode_char(rest, i, len);
    if (helpers::is_white_space(c)) break;
    i += len;
  }
  SlashCommand cmd;
  cmd.name = std::string(rest.substr(0, i));
  if (i < rest.size()) {
    helpers::decode_char(rest, i, len);
    // Skips the separator by its own length in bytes and trims the ends. Blanks between arguments
    // stay: "/deploy   prod  now " gives "prod  now".
    cmd.arguments = std::string(helpers::trim(rest.substr(i + len)));
  }
  return cmd;
}

std::string expand_command_file(std::string_view text, std::string_view arguments) {
  std::string body(text);
  if (body.size() >= 3 && body.starts_with("---")) {
    // Searching from position 3 also finds the end of an empty front matter. Without a closing
    // "---" on a later line the text is kept whole.
    if (auto end = body.find("\n---", 3); end != std::string::npos) body = body.substr(end + 4);
  }
  body = util::replace_all(body, "$ARGUMENTS", arguments);
  auto words = helpers::split_white_space(arguments);
  // Placeholders beyond the last word become empty, so with the argument "prod" the text "to $1,
  // not $2." becomes "to prod, not .". A "$10" is read as $1 followed by a 0.
  for (std::size_t n = 1; n <= 9; ++n) {
    std::string value = n <= words.size() ? std::string(words[n - 1]) : std::string();
    body = util::replace_all(body, "$" + std::to_string(n), value);
  }
  return std::string(helpers::trim(body));
}

std::optional<std::string> memory_note(std::string_view message) {
  if (message.size() < 2 || !message.starts_with("# ")) return std::nullopt;
  std::string_view rest = message.substr(2);
  // Even a line feed at the very end makes the message an ordinary one.
  if (rest.find('\n') != std::string_view::npos) return std::nullopt;
  if (helpers::trim(rest).empty()) return std::nullopt;
  return std::string(helpers::trim(rest));
}

}  // namespace velk::code::agent
