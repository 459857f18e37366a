/*
 * Turns model replies and shell output into typed results, and offers follow-up labels based on
 * the steps of a run. Replies that should hold JSON pass through `json_slice`, which cuts it out
 * of the prose around it; what cannot be used ends in an empty or default result. For the
 * stocktaking, `changed_paths` collects paths, `stocktaking_script` wraps them in a call of the
 * shell function from `velk_check_definition`, and `stocktaking_report` reads the tab-separated
 * lines this prints. Those last two must change together, since the report goes by the kind word
 * and the exact number of fields.
 */
#include "agent/after_parsers.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "agent/reply_parse.hpp"
#include "agent/step_helpers.hpp"
#include "helpers/regex.hpp"
#include "helpers/text.hpp"
#include "helpers/unicode.hpp"
#include "i18n/numbers.hpp"
#include "json/json.hpp"
#include "llm_client/messages.hpp"
#include "util/ascii.hpp"

namespace velk::agent {
namespace {

// The text from the first `open` to the last `close`, both included; none when they do not enclose.
std::optional<std::string_view> slice(std::string_view text, char open, char close) {
  auto first = text.find(open);
  auto last = text.rfind(close);
  // For "} {" both characters are found but in the wrong order, and the unsigned length below
  // would wrap around.
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  return text.substr(first, last - first + 1);
}

// Models often put words around their JSON; they are cut off here. If the prose has braces of its
// own, the slice grows to include them, the parse fails and the result is none.
std::optional<json::Json> json_slice(std::string_view text, char open, char close) {
  auto s = slice(text, open, close);
  if (!s) return std::nullopt;
  auto parsed = json::parse(*s);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Changes a to z only and leaves all other bytes alone, so UTF-8 text stays intact and the result
// does not depend on the locale.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

using util::replace_all;

// Arguments left out default to empty, so a template with only "{0}" needs just one value.
std::string fill3(std::string_view tpl, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
  std::string out = replace_all(std::string(tpl), "{0}", a);
  out = replace_all(std::move(out), "{1}", b);
  return replace_all(std::move(out), "{2}", c);
}

// Strict: the whole text must be a number that fits in 64 bits. "+5" gives 5, while "", "-1",
// "12a" and an overflowing value give none. The plus sign is removed by hand because `from_chars`
// does not accept it.
std::optional<std::uint64_t> size_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Takes two kinds of reply. With JSON the fields decide; without it the plain text is searched for
// the word FAILED. `passed` keeps its default unless one of these two paths clears it.
ReviewVerdict parse_review(std::string_view reply) {
  ReviewVerdict v;
  if (auto parsed = json_slice(reply, '{', '}')) {
    if (!parsed->is_object()) return v;
    std::string verdict;
    if (auto it = parsed->find("verdict"); it != parsed->end() && it->is_string()) verdict = upper_ascii(it->get<std::string>());
    std::vector<std::string> issues;
    if (auto it = parsed->find("issues"); it != parsed->end() && it->is_array()) {
      for (const auto& e : *it) {
        // An entry that is not a string is skipped and does not spoil the rest of the list.
        if (!e.is_string()) continue;
        std::string t(helpers::trim(e.get<std::string>()));
        if (!t.empty()) issues.push_back(std::move(t));
      }
    }
    if (auto it = parsed->find("summary"); it != parsed->end() && it->is_string())
      v.summary = std::string(helpers::trim(it->get<std::string>()));
    // Failing takes both a verdict that contains FAIL and at least one issue that is not blank. A
    // reply with "failed" and an empty issue list therefore leaves `passed` alone and delivers
    // only its summary.
    if (verdict.find("FAIL") != std::string::npos && !issues.empty()) {
      v.passed = false;
      v.issues = std::move(issues);
    }
    return v;
  }
  std::string cut = llm_client::truncate_chars(helpers::trim(reply), 300);
  if (upper_ascii(reply).find("FAILED") != std::string::npos) {
    v.passed = false;
    // Copied here, because the same shortened text is moved into the summary afterwards.
    v.issues = {cut};
  }
  v.summary = std::move(cut);
  return v;
}

std::optional<RecipeReply> parse_recipe(std::string_view reply) {
  std::string bare = strip_code_fence(reply);
  auto parsed = json_slice(bare, '{', '}');
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Returns the first key that holds a string, so the German name goes before the English one when
  // a reply has both. Values of another type are passed over.
  auto text_of = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
    for (const char* k : keys) {
      if (auto it = parsed->find(k); it != parsed->end() && it->is_string()) return std::string(helpers::trim(it->get<std::string>()));
    }
    return std::nullopt;
  };
  auto title = text_of({"titel", "title"});
  auto steps = text_of({"schritte", "steps"});
  if (!title || !steps) return std::nullopt;
  RecipeReply r{*title, *steps, text_of({"tags"}).value_or("")};
  // The minimum of 40 is counted in bytes, so an umlaut counts twice. Missing tags, unlike a
  // missing title or steps, do not reject the recipe.
  if (r.title.empty() || r.steps.size() < 40) return std::nullopt;
  return r;
}

std::string thought_preview(std::string_view reply) {
  auto at = find_line_marker(reply, "Thought:");
  if (!at) return {};
  // 8 is the length of "Thought:".
  std::string_view rest = reply.substr(*at + 8);
  std::size_t cut = rest.size();
  // Takes the nearest of the three markers. One that is not found yields npos, the largest value,
  // so `min` ignores it. "Thought: look\nAction: x" gives "look".
  for (std::string_view m : {"\nAction:", "\nFinal Answer:", "\nReflection:"}) cut = std::min(cut, rest.find(m));
  return llm_client::truncate_chars(helpers::trim(rest.substr(0, cut)), 240);
}

// Builds one or two lines of text per file from the output of the check script. A line counts only
// if its kind and its number of fields fit; others, such as stray shell messages, are dropped
// without notice. `all_in_order` is only ever cleared, so one problem is enough to settle it. A
// file with a syntax error appears twice: with its FILE line and with the ERR line printed after
// it.
Stocktaking stocktaking_report(std::string_view output, i18n::Lang lang) {
  Stocktaking out;
  std::vector<std::string> lines;
  for (auto line : helpers::split_lines(output)) {
    auto f = helpers::split_on(line, "\t");
    if (f.empty()) continue;
    const std::string_view kind = f[0];
    if (kind == "MISSING" && f.size() == 2) {
      lines.push_back(fill3(i18n::pick("✗ {0} – does not exist", "✗ {0} – existiert nicht", "✗ {0} – no existe", lang), f[1]));
      out.all_in_order = false;
    } else if (kind == "DIR" && f.size() == 3) {
      lines.push_back(fill3(i18n::pick("✓ {0} – folder with {1} entries", "✓ {0} – Ordner mit {1} Einträgen",
                                       "✓ {0} – carpeta con {1} elementos", lang),
                            f[1],
                            helpers::trim(f[2])));
    } else if (kind == "ERR" && f.size() == 3) {
      lines.push_back(fill3(i18n::pick("⚠ {0}: syntax error – {1}", "⚠ {0}: Syntaxfehler – {1}",
                                       "⚠ {0}: error de sintaxis – {1}", lang),
                            f[1], helpers::trim(f[2])));
      out.all_in_order = false;
    } else if (kind == "FILE" && f.size() == 4) {
      auto size = size_number(helpers::trim(f[2]));
      // A size that is not a number, such as the blank left when `stat` fails, is treated like
      // zero.
      if (!size || *size == 0) {
        lines.push_back(fill3(i18n::pick("⚠ {0} is empty (0 bytes)", "⚠ {0} ist leer (0 Bytes)", "⚠ {0} está vacío (0 bytes)", lang), f[1]));
        out.all_in_order = false;
        // Skips the line with the check mark and the .exe test, neither of which applies to an
        // empty file.
        continue;
      }
      std::string_view type = helpers::trim(f[3]);
      lines.push_back(fill3("✓ {0} – {1} – {2}", f[1], i18n::size_text(*size, lang), type));
      // `file` names both 32-bit and 64-bit Windows programs with a word that contains PE32, so
      // one search covers both. The line with the check mark stays, and the warning follows it.
      if (helpers::to_lower(f[1]).ends_with(".exe") && type.find("PE32") == std::string_view::npos) {
        // The recipe keeps its name: it is found by it.
        lines.push_back(fill3(i18n::pick("⚠ {0} is not a Windows program file (no PE32) – it will not start on Windows "
                                         "like this. A real .exe can be built e.g. with PyInstaller under Wine (see the "
                                         "recipe “Windows-Programm (.exe) erstellen”).",
                                         "⚠ {0} ist keine Windows-Programmdatei (kein PE32) – unter Windows startet sie so "
                                         "nicht. Eine echte .exe entsteht z. B. mit PyInstaller unter Wine (siehe "
                                         "Handgriff „Windows-Programm (.exe) erstellen“).",
                                         "⚠ {0} no es un archivo de programa de Windows (no es PE32): así no arrancará en "
                                         "Windows. Una .exe de verdad se crea p. ej. con PyInstaller en Wine (ver la "
                                         "receta “Windows-Programm (.exe) erstellen”).",
                                         lang),
                              f[1]));
        out.all_in_order = false;
      }
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) out.report += (i ? "\n" : "") + lines[i];
  return out;
}

// The shell function prints MISSING or DIR and stops, or prints FILE and, for known endings, an
// ERR line if the syntax check has something to say. The checks only parse the file and do not run
// it. Tabs in the output of `file`, and tabs and line breaks in error texts, become blanks,
// because they would otherwise upset the field count that `stocktaking_report` relies on. It
// returns 0 even for a missing path.
std::string_view velk_check_definition() {
  // Backslashes are doubled where the shell has to see them, as in `\t` for printf and tr. The
  // line breaks within the python3 programs are real, since `try` and `except` need lines of their
  // own.
  static constexpr std::string_view kDefinition =
      "velk_check() {\n"
      "  p=\"$1\"\n"
      "  if [ ! -e \"$p\" ]; then printf 'MISSING\\t%s\\n' \"$p\"; return 0; fi\n"
      "  if [ -d \"$p\" ]; then printf 'DIR\\t%s\\t%s\\n' \"$p\" \"$(ls -A -- \"$p\" 2>/dev/null | wc -l)\"; return 0; fi\n"
      "  printf 'FILE\\t%s\\t%s\\t%s\\n' \"$p\" \"$(stat -c %s -- \"$p\" 2>/dev/null)\" \"$(file -b -- \"$p\" 2>/dev/null | tr "
      "'\\t' ' ' | cut -c1-160)\"\n"
      "  e=\"\"\n"
      "  case \"$p\" in\n"
      "    *.py) e=$(python3 -I -c 'import ast,sys\n"
      "try: ast.parse(open(sys.argv[1],encoding=\"utf-8\",errors=\"replace\").read())\n"
      "except SyntaxError as x: print(\"line %s: %s\" % (x.lineno, x.msg))' \"$p\" 2>&1 | tail -n 1) ;;\n"
      "    *.json) e=$(python3 -I -c 'import json,sys\n"
      "try: json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
      "except ValueError as x: print(x)' \"$p\" 2>&1 | tail -n 1) ;;\n"
      "    *.sh) e=$(bash -n \"$p\" 2>&1 | tail -n 2) ;;\n"
      "    *.js|*.mjs|*.cjs) command -v node >/dev/null 2>&1 && e=$(node --check \"$p\" 2>&1 | head -n 4) ;;\n"
      "  esac\n"
      "  [ -n \"$e\" ] && printf 'ERR\\t%s\\t%s\\n' \"$p\" \"$(printf '%s' \"$e\" | tr '\\n\\t' '  ' | cut -c1-300)\"\n"
      "  return 0\n"
      "}\n";
  return kDefinition;
}

std::string stocktaking_script(const std::vector<std::string>& paths) {
  std::string quoted;
  for (const auto& p : paths) {
    if (!quoted.empty()) quoted += ' ';
    // Quoting keeps a path with blanks or shell characters a single word of the loop.
    quoted += helpers::shell_quote(p);
  }
  // The definition is passed as an argument because its braces would be read as fields in the
  // format string. It ends in a line feed, so the loop starts on its own line. With no paths the
  // loop runs zero times.
  return fmt::format("{}for p in {}; do velk_check \"$p\"; done", velk_check_definition(), quoted);
}

// Puts the named paths first and then those found in the step text, brings them to one form and
// drops repeats. At most 10 remain.
std::vector<std::string> changed_paths(const std::vector<std::string>& named, std::string_view step_text,
                                       const PathNormaliser& normalise) {
  // At least one segment must follow the root, so a bare "/tmp" is no hit. If the pattern does not
  // compile, only the named paths are used.
  static const auto pattern = helpers::Regex::compile(R"((?:~|/home/velk|/tmp|/var/www)(?:/[\w.+\-@%=]+)+)");
  std::vector<std::string> candidates(named.begin(), named.end());
  if (pattern) {
    if (auto found = pattern->find_all(step_text)) {
      for (const auto& m : *found) {
        // The pattern allows dots in names and so also takes the full stop of a sentence:
        // "/tmp/a.txt." has to become "/tmp/a.txt".
        std::string_view p = step_text.substr(m.start, m.end - m.start);
        while (!p.empty() && (p.back() == ',' || p.back() == '.' || p.back() == ':' || p.back() == ';')) p.remove_suffix(1);
        candidates.emplace_back(p);
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    // Without a normaliser the path is taken as it is; a path the normaliser refuses is left out.
    auto n = normalise ? normalise(c) : std::expected<std::string, std::string>(c);
    if (!n) continue;
    // Compared after normalising, so two spellings of the same path count once.
    if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(std::move(*n));
  }
  // Keeps the last 10. With 3 named and 9 found paths, all different, the first two named ones go.
  if (out.size() > 10) out.erase(out.begin(), out.end() - 10);
  return out;
}

std::vector<std::string> follow_up_labels(std::string_view status, const std::vector<AgentStep>& steps,
                                          const std::optional<VerificationState>& verification,
                                          std::uint64_t undo_files, i18n::Lang lang) {
  auto label = [lang](std::string_view en, std::string_view de, std::string_view es) {
    return std::string(i18n::pick(en, de, es, lang));
  };
  // A failed run gets these two labels whatever its steps were.
  if (status == "failed") {
    return {label("Try again stronger", "Stärker versuchen", "Intentar con más esfuerzo"),
            label("Explain what went wrong", "Erklär, was schiefging", "Explica qué falló")};
  }
  // Only steps that succeeded count, so a failed `write_file` offers no look at the changes by
  // itself.
  auto any = [&](auto pred) {
    return std::any_of(steps.begin(), steps.end(), [&](const AgentStep& s) { return s.ok && pred(s); });
  };
  auto has = [](std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
  };
  // The order of the tests below is the order of priority, because the list is cut to three at the
  // end. With all five conditions met, the changes and the shorter summary fall away.
  std::vector<std::string> out;
  if (verification && verification->state == "unconfirmed")
    out.push_back(label("Check it again", "Noch einmal prüfen", "Volver a comprobar"));
  if (any([](const AgentStep& s) { return s.tool == "share_file"; }))
    out.push_back(label("Open the workspace", "Workspace öffnen", "Abrir el espacio de trabajo"));
  // Met by a browser step on a local address or by a written file whose input mentions .html or
  // .css.
  if (any([&](const AgentStep& s) {
        bool browser = (s.tool == "browse_url" || s.tool == "open_url" || s.tool == "navigate") &&
                       has(s.input, {"localhost", "127.0.0.1", "file://"});
        return browser || (s.tool == "write_file" && has(s.input, {".html", ".css"}));
      }))
    out.push_back(label("Test it in the browser", "Im Browser testen", "Probar en el navegador"));
  // Files that can be undone are enough, even without a successful `write_file` step.
  if (undo_files != 0 || any([](const AgentStep& s) { return s.tool == "write_file"; }))
    out.push_back(label("Show me the changes", "Zeig mir die Änderungen", "Muéstrame los cambios"));
  if (any([](const AgentStep& s) { return s.tool == "web_search" || s.tool == "read_page" || s.tool == "search"; }))
    out.push_back(label("Summarise it shorter", "Kürzer zusammenfassen", "Resumirlo más corto"));
  if (out.size() > 3) out.resize(3);
  return out;
}

std::vector<std::string> parse_suggestions(std::string_view reply) {
  auto parsed = json_slice(helpers::trim(reply), '[', ']');
  if (!parsed || !parsed->is_array()) return {};
  for (const auto& e : *parsed) {
    // One element of another type rejects the whole reply, while an unsuitable string below is
    // merely skipped.
    if (!e.is_string()) return {};
  }
  std::vector<std::string> out;
  for (const auto& e : *parsed) {
    // The view points into the parsed array, which lives until the end of the function. A copy
    // from `get` would be gone after this statement and leave the view dangling.
    std::string_view t = helpers::trim(e.get_ref<const std::string&>());
    while (!t.empty() && (t.front() == '.' || t.front() == '"')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '.' || t.back() == '"')) t.remove_suffix(1);
    if (t.empty() || t.find('\n') != std::string_view::npos) continue;
    // More than 6 words or 60 characters is too long; such a text is dropped, not shortened.
    if (helpers::split_white_space(t).size() > 6 || helpers::char_count(t) > 60) continue;
    out.emplace_back(t);
    if (out.size() == 3) break;
  }
  return out;
}

// Takes the "Brief:" and "Important:" lines out of the answer wherever they stand and returns
// their values beside the remaining text. If either occurs more than once, the last one counts.
BriefResult brief_and_importance(std::string_view answer) {
  auto strip = [](std::string_view t, std::string_view chars) {
    while (!t.empty() && chars.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
    while (!t.empty() && chars.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
    return t;
  };
  BriefResult r;
  std::optional<std::string> brief;
  std::string kept;
  bool first = true;
  for (auto line : helpers::split_lines(answer)) {
    // Leading emphasis marks are ignored: "**Brief:** Done" is recognised, and `strip` then
    // removes the marks left before "Done".
    std::string_view head = line;
    while (!head.empty() && (head.front() == '_' || head.front() == '*')) head.remove_prefix(1);
    head = helpers::trim_start(head);
    std::string lower = llm_client::lower_unicode(head);
    if (lower.starts_with("brief:")) {
      brief = std::string(strip(helpers::trim(head.substr(6)), "*_ "));
      continue;
    }
    if (lower.starts_with("important:")) {
      std::string v = llm_client::lower_unicode(strip(helpers::trim(head.substr(10)), "*_. "));
      // Any word not listed here means not important. The strip above also removes a full stop, so
      // "Yes." counts.
      r.important = v == "ja" || v == "si" || v == "true" || v == "yes" || v == "sí" || v == "oui" || v == "是";
      continue;
    }
    // A flag is used because `kept` may still be empty after a blank first line, whose line feed
    // must not be lost.
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  r.answer = std::string(helpers::trim(kept));
  // Only a missing line leads here; an empty "Brief:" line gives an empty brief. The fallback is
  // the answer up to its first line feed or sentence mark, without leading "#": "# Done. More"
  // gives "Done."
  if (!brief) {
    std::string_view a = r.answer;
    std::size_t end = a.find_first_of("\n.!?");
    std::string_view sentence = helpers::trim(end == std::string_view::npos ? a : a.substr(0, end + 1));
    while (!sentence.empty() && (sentence.front() == '#' || sentence.front() == ' ')) sentence.remove_prefix(1);
    brief = llm_client::truncate_chars(sentence, 200);
  }
  r.brief = llm_client::truncate_chars(*brief, 240);
  return r;
}

}  // namespace velk::agent
