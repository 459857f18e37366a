/*
 * Supplies answer styles from two sources: constant tables built into the program, and one
 * Markdown file with front matter for each user style in a folder the caller passes. Listing
 * styles and building the prompt text both read a user file through the same id check, UTF-8
 * checked read and parser. Saving writes the front matter layout that the parser expects and
 * derives the id from the name when none is given. A user id can't equal a built-in one, so the
 * two sources never compete for an id. Nothing is cached between calls, so a changed file takes
 * effect at the next read.
 */
#include "settings/styles.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "i18n/system_error.hpp"
#include "settings/text_util.hpp"
#include "util/atomic_write.hpp"

namespace velk::styles {
namespace {

namespace fs = std::filesystem;

// The prompt texts exist in these three languages only, while the names and descriptions shown to
// the user have six. With "fr" a style is therefore listed in French, but its instructions go out
// in English.
enum class Lang { en, de, es };

Lang pick_lang(std::string_view code) {
  if (code == "de") return Lang::de;
  if (code == "es") return Lang::es;
  return Lang::en;
}

// The default branch serves Lang::en, so a new enum value would silently get the English text
// until it has a case of its own.
std::string_view pick(Lang lang, std::string_view en, std::string_view de, std::string_view es) {
  switch (lang) {
    case Lang::de: return de;
    case Lang::es: return es;
    default: return en;
  }
}

// The window's languages, in the order of the texts below.
constexpr std::array<std::string_view, 6> kUiLanguages = {"en", "de", "es", "fr", "it", "zh"};

// Turns a language code into the column of a UiText. The match is exact: "zh" gives 5, while
// "de-DE", an unknown code or an empty one gives 0, the English column. The result is therefore
// always a valid index into the six texts.
std::size_t ui_index(std::string_view code) {
  for (std::size_t i = 0; i < kUiLanguages.size(); ++i)
    if (kUiLanguages[i] == code) return i;
  return 0;
}

using UiText = std::array<std::string_view, 6>;  // en, de, es, fr, it, zh

// The id links an entry to its prompt texts in kInstructions; name and description are indexed
// with ui_index(), so their texts must keep the order of kUiLanguages.
struct BuiltIn {
  std::string_view id;
  UiText name;
  UiText description;
};

// The order here is the order in which builtin_styles() returns the styles. style_exists() in
// style_check.cpp keeps its own list of these five ids, so a style added here has to be added
// there too, or that check will look for a file instead.
constexpr std::array<BuiltIn, 5> kBuiltIn = {{
    {"normal",
     {"Normal", "Normal", "Normal", "Normal", "Normale", "普通"},
     {"Answer length fits the question: short for small things, more for big ones.",
      "Antwortlänge passend zur Frage: knapp bei Kleinem, mehr bei Großem.",
      "La longitud se ajusta a la pregunta.",
      "La longueur de la réponse suit la question : brève pour les petites choses, plus longue pour les grandes.",
      "La lunghezza della risposta segue la domanda: breve per le piccole cose, più lunga per le grandi.",
      "回答长度随问题而定：小事简短，大事详细。"}},
    {"short",
     {"Short", "Kurz", "Breve", "Court", "Breve", "简短"},
     {"Just the result, in a few sentences. The work stays just as thorough.",
      "Nur das Ergebnis, in wenigen Sätzen. Gearbeitet wird genauso gründlich.",
      "Solo el resultado, en pocas frases. El trabajo sigue igual de cuidadoso.",
      "Seulement le résultat, en quelques phrases. Le travail reste tout aussi soigné.",
      "Solo il risultato, in poche frasi. Il lavoro resta altrettanto accurato.",
      "只给结果，几句话说完。工作依然同样细致。"}},
    {"detailed",
     {"Detailed", "Ausführlich", "Detallado", "Détaillé", "Dettagliato", "详细"},
     {"Result, how it was done, why, limits and next steps – clearly structured.",
      "Ergebnis, Vorgehen, Warum, Grenzen und nächste Schritte – klar gegliedert.",
      "Resultado, cómo se hizo, por qué, límites y próximos pasos, bien ordenado.",
      "Résultat, démarche, raisons, limites et prochaines étapes – clairement structurés.",
      "Risultato, procedimento, perché, limiti e prossimi passi – ben strutturati.",
      "结果、做法、原因、局限和后续步骤——条理清晰。"}},
    {"explaining",
     {"Explaining", "Erklärend", "Explicativo", "Explicatif", "Esplicativo", "讲解"},
     {"Says why while it works and explains terms – for subjects new to you.",
      "Sagt beim Arbeiten, warum, und erklärt Fachbegriffe – für Themen, die neu für dich sind.",
      "Dice el porqué mientras trabaja y explica los términos.",
      "Dit pourquoi en travaillant et explique les termes – pour les sujets nouveaux pour vous.",
      "Dice il perché mentre lavora e spiega i termini – per argomenti nuovi per te.",
      "边做边说明原因并解释术语——适合你不熟悉的主题。"}},
    {"learning",
     {"Learning mode", "Lernmodus", "Modo aprendizaje", "Mode apprentissage", "Modalità apprendimento", "学习模式"},
     {"VELK prepares, you do small parts yourself – with hints and a check.",
      "VELK bereitet vor, kleine Teile machst du selbst – mit Hinweisen und Kontrolle.",
      "VELK prepara, tú haces partes pequeñas, con pistas y revisión.",
      "VELK prépare, vous faites vous-même de petites parties – avec des indices et une vérification.",
      "VELK prepara, le piccole parti le fai tu – con suggerimenti e verifica.",
      "VELK 做好准备，小部分由你亲手完成——附带提示和检查。"}},
}};

// The texts of a failed save, in the window's language.
constexpr UiText kNeedsNameAndBody = {
    "A style needs a name and instructions.", "Ein Stil braucht einen Namen und Anweisungen.",
    "Un estilo necesita nombre e instrucciones.", "Un style a besoin d’un nom et d’instructions.",
    "Uno stile ha bisogno di un nome e di istruzioni.", "风格需要名称和说明。"};
// Shown when the id, given or derived from the name, is not allowed for a user style.
constexpr UiText kOtherName = {"Choose another name.", "Wähle einen anderen Namen.", "Elige otro nombre.",
                               "Choisissez un autre nom.", "Scegli un altro nome.", "请换一个名称。"};

// Found by the exact pair of id and lang. A pair without an entry gives no prompt text at all,
// because the lookup doesn't fall back to English; each new style therefore needs its "en", "de"
// and "es" texts.
struct Instructions {
  std::string_view id;
  std::string_view lang;
  std::string_view text;
};

// What the built-in styles put into the prompt ("normal" puts nothing).
constexpr Instructions kInstructions[] = {
    {"short", "en",
     "Short. This only shapes your final answer – the work itself stays just as careful (check, open results visibly, ask when something is really unclear).\n"
     "- The result in the first sentence. Usually one to three sentences in all, or a short list.\n"
     "- No introduction, no repeating the question, no summary of your steps, no closing offers (“Shall I …?”) unless the user really has to decide something.\n"
     "- Code, commands, paths and numbers complete, but only what is needed.\n"
     "- If something failed, is uncertain or only partly done: say so in one sentence. Short never hides a problem."},
    {"short", "de",
     "Kurz. Das betrifft nur deine Schlussantwort – die Arbeit selbst bleibt genauso sorgfältig (prüfen, Ergebnisse sichtbar öffnen, nachfragen, wenn etwas wirklich unklar ist).\n"
     "- Das Ergebnis im ersten Satz. Meist ein bis drei Sätze insgesamt oder eine kurze Liste.\n"
     "- Keine Einleitung, keine Wiederholung der Frage, keine Aufzählung deiner Schritte, keine Angebote am Ende („Soll ich …?“), außer der Benutzer muss wirklich etwas entscheiden.\n"
     "- Code, Befehle, Pfade und Zahlen vollständig, aber nur das Nötige.\n"
     "- Ist etwas fehlgeschlagen, unsicher oder nur halb fertig: in einem Satz sagen. Kurz verschweigt nie ein Problem."},
    {"short", "es",
     "Breve. Solo afecta a tu respuesta final; el trabajo sigue igual de cuidadoso.\n"
     "- El resultado en la primera frase; de una a tres frases en total o una lista corta.\n"
     "- Sin introducción, sin repetir la pregunta, sin resumir tus pasos, sin ofertas al final salvo que el usuario deba decidir algo.\n"
     "- Código, comandos, rutas y cifras completos, pero solo lo necesario.\n"
     "- Si algo falló o es incierto, dilo en una frase."},
    {"detailed", "en",
     "Detailed. Structure the final answer with short headings and leave out the ones with nothing to say:\n"
     "- **Result** – one or two sentences on top: what is done and where it is (file, window, link).\n"
     "- **How** – what you did, step by step, with the programs, files and sources you used.\n"
     "- **Why** – decisions and assumptions, and alternatives you set aside.\n"
     "- **Limits** – what is untested, uncertain or missing.\n"
     "- **Next steps** – concrete and numbered, what the user can do or have you do now.\n"
     "Detailed does not mean padded: every paragraph carries information. Use lists and tables where they help, and show important numbers and paths in full."},
    {"detailed", "de",
     "Ausführlich. Gliedere die Schlussantwort mit kurzen Überschriften und lass die weg, zu denen es nichts zu sagen gibt:\n"
     "- **Ergebnis** – ein, zwei Sätze ganz oben: was fertig ist und wo es liegt (Datei, Fenster, Link).\n"
     "- **Vorgehen** – was du Schritt für Schritt getan hast, mit den Programmen, Dateien und Quellen, die du benutzt hast.\n"
     "- **Warum so** – Entscheidungen und Annahmen und welche Alternativen du verworfen hast.\n"
     "- **Grenzen** – was ungetestet, unsicher oder offen ist.\n"
     "- **Nächste Schritte** – konkret und nummeriert: was der Benutzer jetzt tun oder dich tun lassen kann.\n"
     "Ausführlich heißt nicht aufgebläht: Jeder Absatz trägt Information. Nutze Listen und Tabellen, wo sie helfen, und zeig wichtige Zahlen und Pfade vollständig."},
    {"detailed", "es",
     "Detallado. Estructura la respuesta final con títulos cortos y omite los que no tengan contenido: **Resultado** (arriba, una o dos frases), **Cómo** (pasos, programas, archivos, fuentes), **Por qué** (decisiones, supuestos, alternativas descartadas), **Límites** (lo no probado o incierto), **Próximos pasos** (concretos y numerados). Detallado no es relleno: cada párrafo aporta información."},
    {"explaining", "en",
     "Explaining. The user is new to the subject and wants to understand it.\n"
     "- While working: before each larger step one plain sentence on why you do it (in your thought, so it shows in the live view).\n"
     "- In the answer: the result first, then the explanation as for a bright friend without background – technical terms explained in brackets the first time, one everyday comparison where it really helps, and the why behind your decisions.\n"
     "- End with one or two sentences: what they can take away from this.\n"
     "- Never talk down, and skip what the user evidently knows already."},
    {"explaining", "de",
     "Erklärend. Der Benutzer ist neu im Thema und will es verstehen.\n"
     "- Beim Arbeiten: vor jedem größeren Schritt ein einfacher Satz, warum du ihn machst (in deinem Gedanken, damit er in der Live-Ansicht steht).\n"
     "- In der Antwort: erst das Ergebnis, dann die Erklärung wie für einen klugen Freund ohne Vorwissen – Fachbegriffe beim ersten Mal in Klammern erklärt, ein Vergleich aus dem Alltag, wo er wirklich hilft, und das Warum hinter deinen Entscheidungen.\n"
     "- Zum Schluss ein, zwei Sätze: Was er daraus mitnehmen kann.\n"
     "- Nie von oben herab, und lass weg, was der Benutzer offensichtlich schon weiß."},
    {"explaining", "es",
     "Explicativo. El usuario es nuevo en el tema y quiere entenderlo. Antes de cada paso importante, una frase sencilla sobre por qué. En la respuesta: primero el resultado, luego la explicación para alguien listo sin conocimientos previos (términos explicados entre paréntesis la primera vez, una comparación cotidiana si ayuda, el porqué de tus decisiones). Termina con lo que puede llevarse. Nunca condescendiente."},
    {"learning", "en",
     "Learning mode. The user wants to learn by doing.\n"
     "- Gauge their level from how they ask. Do the groundwork yourself: setup, boilerplate, the tedious parts.\n"
     "- Leave one or two small, meaningful parts open – in code 2 to 10 lines or one decision, marked TODO(you) with a hint: what it should do, which idea it practises, a tip – not the solution. In a document, sheet or program on the live desktop leave a step for them and show where it goes (point_at).\n"
     "- Say briefly what they practise and how they can try it out.\n"
     "- When they send their attempt: check it, name what is right, point to a mistake with a hint first; give the full solution only when they ask or after the second attempt.\n"
     "- If they clearly just want the result (“just do it”, “quickly”, a deadline), do it completely and say they can ask for the learning version later."},
    {"learning", "de",
     "Lernmodus. Der Benutzer will lernen, indem er selbst etwas tut.\n"
     "- Schätze sein Niveau daran ein, wie er fragt. Die Vorarbeit machst du: Einrichtung, Grundgerüst, das Mühsame.\n"
     "- Lass ein, zwei kleine, sinnvolle Teile offen – im Code 2 bis 10 Zeilen oder eine Entscheidung, markiert mit TODO(du) und einem Hinweis: was es tun soll, welche Idee man dabei übt, ein Tipp – nicht die Lösung. In einem Dokument, einer Tabelle oder einem Programm auf dem Live-Desktop lässt du ihm einen Schritt und zeigst, wo er hingehört (point_at).\n"
     "- Sag kurz, was er dabei übt und wie er es ausprobieren kann.\n"
     "- Schickt er seinen Versuch: prüfe ihn, nenne, was stimmt, und zeig bei einem Fehler erst mit einem Hinweis die Richtung; die ganze Lösung erst, wenn er danach fragt oder beim zweiten Versuch.\n"
     "- Will er erkennbar nur das Ergebnis („mach einfach“, „schnell“, eine Frist), mach es vollständig und sag, dass er die Lernvariante später haben kann."},
    {"learning", "es",
     "Modo aprendizaje. El usuario quiere aprender haciendo. Haz tú el trabajo base y deja una o dos partes pequeñas y útiles (en código de 2 a 10 líneas, marcadas TODO(tú) con una pista, no la solución; en el escritorio en vivo, muéstrale dónde con point_at). Di qué practica. Al revisar su intento, nombra lo correcto y da primero una pista; la solución completa solo si la pide o al segundo intento. Si claramente solo quiere el resultado, hazlo completo."},
};

// Serves two purposes: it keeps user styles off the built-in ids, and it tells
// style_instructions() whether to look in the table or in the folder.
bool is_builtin_id(std::string_view id) {
  return std::any_of(kBuiltIn.begin(), kBuiltIn.end(), [&](const BuiltIn& b) { return b.id == id; });
}

std::string os_error(const std::error_code& ec) { return i18n::system_error(ec); }

// Gives nothing for a missing path, a directory, a file that can't be opened and text that isn't
// valid UTF-8. The callers treat all of these alike and go on without the style. An empty file
// still gives an empty string, which the parser then rejects.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first iterator matter: without them the line would declare
    // a function instead of reading the file.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators stop at a read error just as they do at the end of the file, so bad() has to
    // be asked afterwards to tell a partial read from a whole one.
    if (in.bad() || !settings::text::valid_utf8(data)) return std::nullopt;
    return data;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Removes every leading and trailing ' and " character.
std::string_view unquote(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

// Line feeds and carriage returns as spaces, then trimmed: one line of the front matter.
std::string one_line(std::string_view text) {
  // A line break left in a name could start another front matter line or, followed by "---", end
  // the block early. With the breaks replaced, "A\ndescription: x" stays one value, "A
  // description: x".
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return std::string(settings::text::trim(out));
}

}  // namespace

// Uses the ordered JSON type, so the members appear in the order they are assigned here rather
// than sorted by key.
nlohmann::ordered_json to_json(const AnswerStyle& style) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = style.id;
  out["name"] = style.name;
  out["description"] = style.description;
  out["builtin"] = style.builtin;
  // Left out when empty, as it is for the entries of builtin_styles(), so a reader must not count
  // on the key being there.
  if (!style.body.empty()) out["body"] = style.body;
  return out;
}

std::vector<AnswerStyle> builtin_styles(std::string_view lang) {
  const std::size_t i = ui_index(lang);
  std::vector<AnswerStyle> out;
  // The body stays empty on purpose of the record's use: a built-in style's prompt text is reached
  // through style_instructions(), not through this list.
  for (const auto& b : kBuiltIn)
    out.push_back({std::string(b.id), std::string(b.name[i]), std::string(b.description[i]), true, {}});
  return out;
}

// The gate between an id and a file name: saving, deleting and reading for the prompt all call it
// before they build a path. It allows neither dots nor separators, so the file stays directly in
// the styles folder. Built-in ids are refused as well, which means that a file "short.md" can't
// replace the built-in style.
bool valid_own_style_id(std::string_view id) {
  if (id.empty() || id.size() > 40 || is_builtin_id(id)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Splits a file into front matter and body. For "---\nname: Mine\n---\nBe brief." the front part
// is "\nname: Mine" and the body is "Be brief.". A missing opening or closing fence, or a blank
// body, gives nullopt; missing keys do not, since the name falls back to the id and the
// description stays empty.
std::optional<AnswerStyle> parse_style_file(std::string_view id, std::string_view text) {
  // Leading white space is skipped (trim() only to find where the text starts).
  std::string_view trimmed = settings::text::trim(text);
  // The pointer difference is the number of leading blanks, which relies on trim() returning a
  // view into `text` and not into a copy. An empty result is used as it is, without the
  // subtraction.
  std::string_view rest = trimmed.empty() ? trimmed : text.substr(trimmed.data() - text.data());
  if (!rest.starts_with("---")) return std::nullopt;
  rest.remove_prefix(3);
  // The line feed in the pattern ties the closing fence to the start of a line, so dashes inside a
  // value, as in "name: a---b", don't end the block. The first match wins, so later "---" lines
  // belong to the body.
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view front = rest.substr(0, close);
  // Skips the four characters of "\n---".
  std::string_view after = rest.substr(close + 4);
  while (!after.empty() && (after.front() == '\r' || after.front() == '-' || after.front() == '\n'))
    after.remove_prefix(1);
  std::string_view body = settings::text::trim(after);
  if (body.empty()) return std::nullopt;

  AnswerStyle style;
  style.id = std::string(id);
  style.body = std::string(body);
  std::string name;
  // Takes one line per round. The front part normally begins with the line feed after the opening
  // fence, so the first line is empty and is passed over for lack of a colon. On the last line
  // `nl` is npos: substr() then takes all that is left, and `front` becomes empty, which ends the
  // loop.
  while (!front.empty()) {
    auto nl = front.find('\n');
    std::string_view line = front.substr(0, nl);
    front = nl == std::string_view::npos ? std::string_view() : front.substr(nl + 1);
    // With CRLF line ends, splitting at the line feed leaves the carriage return on the line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first colon separates, so "description: Tone: dry" keeps the value "Tone: dry".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = settings::text::trim(line.substr(0, colon));
    std::string_view value = unquote(settings::text::trim(line.substr(colon + 1)));
    // An empty name is ignored, while a repeated key overrides the earlier one. For the
    // description the last line wins even when it is empty. Keys are case-sensitive, and unknown
    // ones are skipped.
    if (key == "name" && !value.empty()) name = std::string(value);
    if (key == "description") style.description = std::string(value);
  }
  style.name = name.empty() ? style.id : name;
  return style;
}

// Puts the built-in styles first in table order, then the user's own sorted by name. Files that
// can't be read or parsed are left out without an error, so one broken file doesn't hide the
// others.
std::vector<AnswerStyle> list_styles(const fs::path& folder, std::string_view lang) {
  std::vector<AnswerStyle> out = builtin_styles(lang);
  std::vector<AnswerStyle> own;
  std::error_code ec;
  // A missing folder sets `ec` instead of throwing; the loop is then never entered and the
  // built-in styles alone are returned.
  fs::directory_iterator it(folder, ec), end;
  // Stepping with `ec` keeps a failure in mid-listing from throwing: the loop ends and the styles
  // read so far are kept.
  for (; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    // The size test drops a file named just ".md", which would leave an empty id once the three
    // characters are cut off.
    if (!file.ends_with(".md") || file.size() <= 3) continue;
    std::string id = file.substr(0, file.size() - 3);
    // Files named with capitals, or after a built-in style such as "normal.md", are passed over
    // here before they are read.
    if (!valid_own_style_id(id)) continue;
    auto text = read_text(it->path());
    if (!text) continue;
    if (auto style = parse_style_file(id, *text)) own.push_back(std::move(*style));
  }
  // Directory order is unspecified, hence the sort. Both names are lower-cased for the comparison,
  // so "beta" and "Beta" count as equal and stay in the order the directory gave them.
  std::stable_sort(own.begin(), own.end(), [](const AnswerStyle& a, const AnswerStyle& b) {
    return settings::text::to_lower(a.name) < settings::text::to_lower(b.name);
  });
  for (auto& s : own) out.push_back(std::move(s));
  return out;
}

// Checks the texts first, then the id, and only then touches the disk, so a refused save doesn't
// even create the folder. The two refusals are worded in the window's language; failures of the
// disk steps pass on the error text of the step that failed.
std::expected<AnswerStyle, std::string> save_style(const fs::path& folder, std::string_view id,
                                                   std::string_view name,
                                                   std::string_view description,
                                                   std::string_view body, std::string_view lang) {
  const std::size_t ui = ui_index(lang);
  std::string_view trimmed_name = settings::text::trim(name);
  std::string_view trimmed_body = settings::text::trim(body);
  if (trimmed_name.empty() || trimmed_body.empty())
    return std::unexpected(std::string(kNeedsNameAndBody[ui]));
  // A given id is kept even if the name has changed, so an edited style stays in its file.
  // Otherwise the id comes from the name; slug() may return up to 60 characters, so it is cut to
  // the 40 that an id may have.
  std::string style_id = id.empty() ? settings::text::first_chars(slug(name), 40) : std::string(id);
  // Derived ids can fail as well: "普通" slugs to an empty text and "Short" to the built-in id
  // "short".
  if (!valid_own_style_id(style_id))
    return std::unexpected(std::string(kOtherName[ui]));
  std::error_code ec;
  // An existing folder is not an error for create_directories(), so `ec` is set only when the
  // folder can't be made or used.
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error(ec));
  // Name and description are flattened because the parser reads one line per key. The body may
  // span lines and even hold "---" lines, since it comes after the closing fence.
  std::string file = "---\nname: " + one_line(name) + "\ndescription: " + one_line(description) +
                     "\n---\n\n" + std::string(trimmed_body) + "\n";
  if (auto written = util::write_atomic(folder / (style_id + ".md"), file); !written)
    return std::unexpected(written.error());
  // Built from the arguments, not by reading the file back.
  return AnswerStyle{style_id, std::string(trimmed_name),
                     std::string(settings::text::trim(description)), false, std::string(trimmed_body)};
}

// Built-in ids fail the first check, as they have no file to remove.
std::expected<void, std::string> delete_style_file(const fs::path& folder, std::string_view id) {
  if (!valid_own_style_id(id)) return std::unexpected(std::string("not an own style"));
  std::error_code ec;
  bool removed = fs::remove(folder / (std::string(id) + ".md"), ec);
  if (ec) return std::unexpected(os_error(ec));
  // fs::remove() reports a file that wasn't there as false with no error set, so the missing file
  // is turned into an error here; deleting the same style twice fails the second time.
  if (!removed) return std::unexpected(os_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  return {};
}

// Returns a complete prompt section that starts with a blank line and a heading, or an empty
// string, so the result can be appended either way. Empty is the answer for no id, "normal", an id
// that isn't allowed, and a file that is missing or can't be parsed.
std::string style_instructions(std::string_view id, const fs::path& folder, std::string_view lang) {
  if (id.empty() || id == "normal") return {};
  const Lang l = pick_lang(lang);
  // Goes back from the chosen enum value to a code rather than using `lang`, so an unsupported
  // code such as "it" finds the "en" entries.
  const std::string_view code = l == Lang::de ? "de" : l == Lang::es ? "es" : "en";
  std::string text;
  if (is_builtin_id(id)) {
    for (const auto& entry : kInstructions)
      if (entry.id == id && entry.lang == code) text = std::string(entry.text);
  } else {
    // Checked again here because the id comes straight from the caller and is about to become part
    // of a path.
    if (!valid_own_style_id(id)) return {};
    auto file = read_text(folder / (std::string(id) + ".md"));
    if (!file) return {};
    auto style = parse_style_file(id, *file);
    if (!style) return {};
    text = style->body;
  }
  if (text.empty()) return {};
  // Counts characters, not bytes, so the cut can't split a multi-byte character. A text of 4000
  // characters stays whole; one of 4001 keeps its first 4000 and gains "…". The heading is not
  // part of the count.
  if (settings::text::char_count(text) > 4000) text = settings::text::first_chars(text, 4000) + "…";
  return "\n\n# " + std::string(pick(l, "Answer style", "Antwortstil", "Estilo de respuesta")) + "\n" + text;
}

// Works in two passes: each character becomes itself, a two-letter spelling or a dash, then runs
// of dashes are collapsed. "größe & maß" first turns into "groesse---mass" and then into
// "groesse-mass". The result holds only a-z, 0-9 and single inner dashes, and is empty if the name
// has no usable character.
std::string slug(std::string_view name) {
  std::string lower = settings::text::to_lower(settings::text::trim(name));
  std::string mapped;
  for (std::size_t i = 0; i < lower.size();) {
    auto rest = std::string_view(lower).substr(i);
    // These four letters take two bytes each in UTF-8, hence the step of 2. They have to be tested
    // before the general case below, which would turn them into dashes.
    if (rest.starts_with("ä")) { mapped += "ae"; i += 2; continue; }
    if (rest.starts_with("ö")) { mapped += "oe"; i += 2; continue; }
    if (rest.starts_with("ü")) { mapped += "ue"; i += 2; continue; }
    if (rest.starts_with("ß")) { mapped += "ss"; i += 2; continue; }
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and would
    // pass as single ASCII characters in the length test.
    unsigned char c = static_cast<unsigned char>(lower[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped += static_cast<char>(c);
      ++i;
      continue;
    }
    // Any other character, a whole multi-byte one included, becomes one "-".
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    mapped += '-';
    // The lead byte gives the length: "普" begins with 0xE6, so three bytes are skipped for one
    // dash. The minimum keeps the step inside the string if the last sequence is cut short.
    i += std::min(len, lower.size() - i);
  }
  std::string out;
  std::size_t start = 0;
  // Splits at the dashes and joins the non-empty pieces, which drops leading, trailing and doubled
  // dashes. After a final dash `start` equals the size; "<=" admits that last empty piece, and the
  // break then ends the loop.
  while (start <= mapped.size()) {
    auto dash = mapped.find('-', start);
    std::string_view piece = std::string_view(mapped).substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    if (!piece.empty()) {
      if (!out.empty()) out += '-';
      out += piece;
    }
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  // The text is pure ASCII by now, so cutting at 60 bytes can't split a character. The cut can
  // fall right after a dash, though, which is why trailing dashes are removed afterwards.
  if (out.size() > 60) out.resize(60);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace velk::styles
