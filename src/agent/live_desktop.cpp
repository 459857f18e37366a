#include "agent/live_desktop.hpp"

#include "desktop_edits/desktop_edits.hpp"

#include <fmt/format.h>

#include <array>

#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"
#include "llm_client/messages.hpp"
#include "untrusted/untrusted.hpp"
#include "agent/recent_items.hpp"

namespace velk::agent {
namespace {

struct Texts {
  std::string_view en, de, es;
};

// German and Spanish beside the English; French, Italian and Chinese from the table of further
// languages.
std::string_view in(i18n::Lang lang, const Texts& t) { return i18n::pick(t.en, t.de, t.es, lang); }

constexpr Texts kHeading{"Live desktop right now (shared with the user)", "Live-Desktop gerade (mit dem Benutzer geteilt)",
                         "Escritorio en vivo ahora (compartido con el usuario)"};
constexpr Texts kFront{"Window in front (active)", "Fenster vorn (aktiv)", "Ventana delante (activa)"};
constexpr Texts kNoFront{"No window in front (the desktop itself).", "Kein Fenster vorn (nur der Desktop).",
                         "Ninguna ventana delante (solo el escritorio)."};
constexpr Texts kAlsoOpen{"Also open", "Außerdem offen", "También abiertas"};
constexpr Texts kDialog{
    "A dialog or message is in front: the user most likely wants help with it. Read it first (read_screen), explain or "
    "answer it; never confirm anything that deletes or overwrites data unless asked.",
    "Vorn ist ein Dialog oder eine Meldung: Der Benutzer will sehr wahrscheinlich Hilfe dazu. Lies sie zuerst "
    "(read_screen), erkläre oder beantworte sie; bestätige nichts, was Daten löscht oder überschreibt, ohne Auftrag.",
    "Delante hay un diálogo o mensaje: el usuario probablemente quiere ayuda con él. Léelo primero (read_screen), "
    "explícalo o respóndelo; no confirmes nada que borre o sobrescriba datos sin que te lo pidan."};
constexpr Texts kRecent{
    "What you did lately in these windows (oldest first) – “und jetzt …”, “mach das wieder weg” refer to it; ctrl+z "
    "takes your last step back:",
    "Was du zuletzt in diesen Fenstern getan hast (älteste zuerst) – „und jetzt …“, „mach das wieder weg“ beziehen sich "
    "darauf; ctrl+z nimmt deinen letzten Schritt zurück:",
    "Lo que hiciste hace poco en estas ventanas (lo más antiguo primero); ctrl+z deshace tu último paso:"};
constexpr Texts kSelection{
    "Text the user selected last (may be older; use it when the request fits, e.g. “this”, “the sentence”, “translate "
    "it”, “explain that”):",
    "Zuletzt markierter Text des Benutzers (kann älter sein; nutze ihn, wenn die Bitte passt, z. B. „das“, „den Satz“, "
    "„übersetz das“, „erklär das“):",
    "Último texto seleccionado por el usuario (puede ser anterior; úsalo si la petición encaja, p. ej. “esto”, “la "
    "frase”, “tradúcelo”):"};
constexpr Texts kClosing{
    "The user works in the window in front: a request is about it unless they name something else. Work along in it, "
    "visibly.",
    "Der Benutzer arbeitet im Fenster vorn: Eine Bitte bezieht sich darauf, solange er nichts anderes nennt. Arbeite "
    "darin sichtbar mit.",
    "El usuario trabaja en la ventana delante: una petición se refiere a ella salvo que nombre otra cosa. Colabora en "
    "ella, a la vista."};

struct Tip {
  std::string_view kind;
  Texts text;
};
constexpr std::array<Tip, 11> kTips{{
    {"pdf",
     {"Tips (PDF viewer): the open PDF is meant (name in the title); read it with pdftotext <file> - | head, page jumps "
      "with ctrl+l or the page box.",
      "Tipps (PDF-Betrachter): gemeint ist das offene PDF (Name im Titel); lesen mit pdftotext <datei> - | head, "
      "Seitensprung mit ctrl+l oder dem Seitenfeld.",
      "Consejos (visor PDF): se refiere al PDF abierto; léelo con pdftotext <archivo> - | head."}},
    {"calc",
     {"Tips (Calc/Excel): go to a cell with ctrl+shift+F5 (name box), type the address, Return; formulas start with = "
      "and use ; between arguments (=SUMME(A1:A10) in German); Return confirms, Tab goes right; ctrl+Home is A1; read "
      "cells with read_screen or a screenshot.",
      "Tipps (Calc/Excel): zu einer Zelle mit ctrl+shift+F5 (Namenfeld), Adresse tippen, Return; Formeln beginnen mit = "
      "und trennen mit ; (=SUMME(A1:A10)); Return bestätigt, Tab geht nach rechts; ctrl+Pos1 ist A1; Zellen lesen mit "
      "read_screen oder screenshot.",
      "Consejos (Calc/Excel): ir a una celda con ctrl+shift+F5 (cuadro de nombre), escribir la dirección, Return; "
      "fórmulas con = y ; entre argumentos; Return confirma, Tab a la derecha; ctrl+Inicio es A1."}},
    {"mail",
     {"Tips (mail): you may write and fill in a message in the open window, but send only when the user clearly asked "
      "to send it.",
      "Tipps (E-Mail): Nachrichten im offenen Fenster schreiben und ausfüllen ist in Ordnung, senden nur, wenn der "
      "Benutzer ausdrücklich senden gesagt hat.",
      "Consejos (correo): puedes redactar en la ventana abierta, pero envía solo si el usuario lo pidió claramente."}},
    {"files",
     {"Tips (file manager): the folder shown is meant (its path is usually the title); work on its files with "
      "run_command or open_file, the window shows the change.",
      "Tipps (Dateimanager): gemeint ist der angezeigte Ordner (sein Pfad steht meist im Titel); seine Dateien mit "
      "run_command oder open_file bearbeiten, das Fenster zeigt die Änderung.",
      "Consejos (gestor de archivos): se refiere a la carpeta mostrada (la ruta suele estar en el título)."}},
    {"image",
     {"Tips (image program): the open picture is meant (name in the title). Simple changes (crop, size, rotate, "
      "brightness) are reliable with ImageMagick on the file (convert/magick), then reopen it in the window; for "
      "drawing use the program's tools.",
      "Tipps (Bildprogramm): gemeint ist das offene Bild (Name im Titel). Einfache Änderungen (zuschneiden, Größe, "
      "drehen, Helligkeit) zuverlässig mit ImageMagick an der Datei (convert/magick), danach im Fenster neu öffnen; zum "
      "Zeichnen die Werkzeuge des Programms.",
      "Consejos (programa de imágenes): se refiere a la imagen abierta. Cambios simples con ImageMagick sobre el "
      "archivo y volver a abrirla."}},
    {"media",
     {"Tips (media player): space pauses, f fullscreen, arrows seek; “lauter/leiser” = up/down arrows or the volume.",
      "Tipps (Medienspieler): Leertaste pausiert, f Vollbild, Pfeile spulen; „lauter/leiser“ = Pfeil hoch/runter oder "
      "Lautstärke.",
      "Consejos (reproductor): espacio pausa, f pantalla completa, flechas avanzan."}},
    {"writer",
     {"Tips (Writer/Word): click into the page or keep the cursor; select with shift+arrows / ctrl+a; ctrl+b/i/u; "
      "headings ctrl+1/2, body ctrl+0; lists F12 / shift+F12; find and replace ctrl+h; save ctrl+s (Word format: keep "
      "it).",
      "Tipps (Writer/Word): in die Seite klicken oder den Cursor lassen; markieren mit shift+Pfeil / ctrl+a; "
      "ctrl+b/i/u; Überschriften ctrl+1/2, Text ctrl+0; Listen F12 / shift+F12; Suchen und Ersetzen ctrl+h; speichern "
      "ctrl+s (Word-Format beibehalten).",
      "Consejos (Writer/Word): clic en la página o deja el cursor; seleccionar con shift+flechas / ctrl+a; ctrl+b/i/u; "
      "títulos ctrl+1/2, texto ctrl+0; listas F12 / shift+F12; buscar y reemplazar ctrl+h; guardar ctrl+s."}},
    {"editor",
     {"Tips (editor): the open file is meant (its name is in the title); find ctrl+f, replace ctrl+h, go to line "
      "ctrl+g, save ctrl+s. For bigger code changes edit the file with write_file and the editor reloads it – then say "
      "so.",
      "Tipps (Editor): gemeint ist die offene Datei (Name im Titel); suchen ctrl+f, ersetzen ctrl+h, zur Zeile ctrl+g, "
      "speichern ctrl+s. Größere Code-Änderungen per write_file in genau diese Datei – der Editor lädt sie neu; sag das "
      "dann.",
      "Consejos (editor): se refiere al archivo abierto (nombre en el título); buscar ctrl+f, reemplazar ctrl+h, ir a "
      "línea ctrl+g, guardar ctrl+s."}},
    {"impress",
     {"Tips (Impress/PowerPoint): new slide ctrl+m; click a placeholder to type; F5 starts the show, Escape ends it; "
      "save ctrl+s.",
      "Tipps (Impress/PowerPoint): neue Folie ctrl+m; Platzhalter anklicken und tippen; F5 startet die Vorführung, "
      "Escape beendet sie; speichern ctrl+s.",
      "Consejos (Impress/PowerPoint): nueva diapositiva ctrl+m; clic en un marcador para escribir; F5 inicia la "
      "presentación, Escape la termina."}},
    {"browser",
     {"Tips (browser): the page the user has open is meant; read_page gives its text and numbered elements, click "
      "<number>, type_text into fields; new address with ctrl+l. Do not close the user's tabs.",
      "Tipps (Browser): gemeint ist die Seite, die der Benutzer offen hat; read_page liefert Text und nummerierte "
      "Elemente, click <nummer>, type_text in Felder; neue Adresse mit ctrl+l. Schließe keine Tabs des Benutzers.",
      "Consejos (navegador): se refiere a la página abierta; read_page da el texto y elementos numerados, click "
      "<número>, type_text en campos; nueva dirección con ctrl+l. No cierres pestañas del usuario."}},
    {"terminal",
     {"Tips (terminal): the user's terminal is in front – an error or output there is likely what they ask about "
      "(read_screen). Type commands into it visibly (type_text, press_key Return) when they want to see them; never "
      "stop a running program of theirs without asking.",
      "Tipps (Terminal): Das Terminal des Benutzers ist vorn – eine Fehlermeldung oder Ausgabe dort ist wahrscheinlich "
      "gemeint (read_screen). Befehle sichtbar hineintippen (type_text, press_key Return), wenn er zusehen will; ein "
      "laufendes Programm von ihm nie ohne Frage beenden.",
      "Consejos (terminal): el terminal del usuario está delante: un error o salida ahí es probablemente lo que "
      "pregunta (read_screen). Escribe comandos a la vista si quiere verlos; no pares un programa suyo sin preguntar."}},
}};

constexpr std::array<std::string_view, 20> kDialogWords{
    "fehler",       "error",  "warnung",   "warning",         "achtung",         "hinweis",
    "speichern?",   "save changes", "änderungen speichern", "bestätigen", "confirm", "are you sure",
    "sind sie sicher", "nicht gefunden", "not found", "failed", "fehlgeschlagen", "absturz", "crash", "problem"};

// Window titles and classes come from programs in the sandbox: control characters out, at most
// 120 characters, untrusted-element tags and reply markers defused.
std::string clean(std::string_view text) {
  std::string kept;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(text, i, len);
    if (!(c < 32 || (c >= 127 && c <= 159))) kept.append(text.substr(i, len));
    i += len;
  }
  return untrusted::defuse(helpers::first_chars(kept, 120));
}

}  // namespace

std::string describe_live_desktop(const std::vector<LiveWindow>& windows, std::string_view selected,
                                  const std::vector<WindowActions>& recent, i18n::Lang lang) {
  std::string out = "\n# ";
  out += in(lang, kHeading);
  out += '\n';
  const LiveWindow* front = nullptr;
  for (const auto& w : windows) {
    if (w.active) {
      front = &w;
      break;
    }
  }
  if (front) {
    out += fmt::format("{}: „{}“ ({})\n", in(lang, kFront), clean(front->title), clean(front->klass));
  } else {
    out += in(lang, kNoFront);
    out += '\n';
  }
  std::string others;
  std::size_t listed = 0;
  for (const auto& w : windows) {
    if (w.active) continue;
    if (listed == 8) break;
    if (listed++) others += ", ";
    others += "„" + clean(w.title) + "“";
  }
  if (listed) out += fmt::format("{}: {}\n", in(lang, kAlsoOpen), others);
  if (front) {
    for (const auto& tip : kTips) {
      if (tip.kind == front->kind) {
        out += in(lang, tip.text);
        out += '\n';
      }
    }
    std::string title = helpers::to_lower(front->title);
    bool dialog = std::any_of(kDialogWords.begin(), kDialogWords.end(),
                              [&](std::string_view w) { return title.find(w) != std::string::npos; });
    if (dialog) {
      out += in(lang, kDialog);
      out += '\n';
    }
  }
  // Each under the window's title now, as the lists above name it: a title that changed since
  // (an editor's unsaved mark) would read as another window.
  std::vector<std::pair<const WindowActions*, const LiveWindow*>> shown;
  for (const auto& r : recent) {
    if (shown.size() == 3) break;
    const auto open = std::find_if(windows.begin(), windows.end(), [&](const LiveWindow& w) { return w.id == r.window; });
    if (open != windows.end()) shown.emplace_back(&r, &*open);
  }
  if (!shown.empty()) {
    out += in(lang, kRecent);
    out += '\n';
    for (const auto& [r, w] : shown) {
      std::string actions;
      for (std::size_t i = 0; i < r->actions.size(); ++i) actions += (i ? " → " : "") + r->actions[i];
      out += fmt::format("- „{}“: {}\n", clean(w->title), actions);
    }
  }
  if (!helpers::trim(selected).empty()) {
    out += in(lang, kSelection);
    out += '\n';
    out += untrusted::wrap_tool_output("selection", 0, selected);
    out += '\n';
  }
  out += in(lang, kClosing);
  return out;
}

bool here_words(std::string_view request) {
  static constexpr std::array<std::string_view, 45> kPhrases{
      " hier ",          " dort ",          " da ",           " da rein ",       " darein ",       " dahin ",
      " hierhin ",       " daneben ",       " darunter ",     " darüber ",       " drin ",         " darin ",
      " rein ",          " dieses fenster", " dem fenster",   " das fenster",    " das dokument",  " dem dokument",
      " diese datei",    " der datei",      " das programm",  " dem programm",   " bildschirm",    " siehst ",
      " sieh ",          " schau ",         " guck ",         " was mache ich",  " was ich mache", " gerade offen",
      " geöffnet",       " here ",          " there ",        " in it ",         " into it ",      " this window",
      " the window",     " this document",  " the document",  " on screen",      " the screen",    " you see",
      " look at",        " what i'm doing", " what i am doing"};
  std::string lower = helpers::to_lower(request);
  std::string text = " ";
  for (std::size_t i = 0; i < lower.size();) {
    std::size_t len = 1;
    char32_t c = helpers::decode_char(lower, i, len);
    bool blank = c == '!' || c == ',' || c == '.' || c == '?' || c == ':' || c == ';' || c == '"' || c == U'\u201C' ||
                 c == U'\u201E';
    if (blank) text += ' ';
    else text.append(lower, i, len);
    i += len;
  }
  text += ' ';
  return std::any_of(kPhrases.begin(), kPhrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string::npos; });
}

std::string render_page_snapshot(const PageSnapshot& page, std::size_t max_text_chars, i18n::Lang lang) {
  std::string more;
  if (page.scroll_y + page.viewport_h < page.scroll_h)
    more = i18n::pick(" (there is more further down – scroll down)", " (weiter unten gibt es mehr – scroll down)",
                      " (hay más abajo – scroll down)", lang);
  std::string elements;
  for (const auto& e : page.elements) {
    if (!elements.empty()) elements += '\n';
    elements += fmt::format("[{}] {} \"{}\"", e.id, e.kind, e.label);
  }
  if (page.elements.empty()) elements = i18n::pick("(none visible)", "(keine sichtbaren)", "(ninguno visible)", lang);
  std::string text = llm_client::truncate_chars(helpers::trim(page.text), max_text_chars);
  const std::string_view shown = i18n::pick(
      "Page: {0}\nURL: {1}\nScroll: {2}/{3} px{4}\n\nInteractive elements (for click/type_text):\n{5}\n\nPage text:\n{6}",
      "Seite: {0}\nURL: {1}\nScroll: {2}/{3} px{4}\n\nInteraktive Elemente (für click/type_text):\n{5}\n\nSeitentext:\n{6}",
      "Página: {0}\nURL: {1}\nDesplazamiento: {2}/{3} px{4}\n\nElementos interactivos (para click/type_text):\n{5}\n\nTexto de la página:\n{6}",
      lang);
  return fmt::format(fmt::runtime(shown), page.title, page.url, page.scroll_y, page.scroll_h, more, elements,
                     text);
}

std::string render_page_snapshot(const PageSnapshot& page, std::size_t max_text_chars) {
  return render_page_snapshot(page, max_text_chars, i18n::current_language());
}

std::string screen_size_text(std::uint32_t width, std::uint32_t height) { return fmt::format("{}×{}", width, height); }

std::vector<WindowActions> desktop_items_snapshot(std::mutex& lock, const desktop_edits::DesktopEditLog& log,
                                                  std::int64_t now) {
  std::vector<agent::TimedEntry> entries;
  {
    std::lock_guard hold(lock);
    for (const auto& w : log.recent) {
      agent::TimedEntry e{w.title, std::to_string(w.window), {}};
      for (const auto& [when, note] : w.entries) e.records.push_back({when, note});
      entries.push_back(std::move(e));
    }
  }
  std::vector<WindowActions> out;
  for (auto& item : agent::recent_items(entries, now)) {
    std::uint64_t window = 0;
    for (char c : item.value) window = window * 10 + static_cast<std::uint64_t>(c - '0');
    out.push_back({std::move(item.name), window, std::move(item.texts)});
  }
  return out;
}

std::string live_desktop_sections(const DesktopPort& desktop, i18n::Lang lang, bool& active_seen) {
  active_seen = false;
  std::string out;
  if (desktop.screen_size) {
    auto [width, height] = desktop.screen_size();
    out += "\n\n";
    out += in(lang, {"Screen of the live desktop", "Bildschirm des Live-Desktops", "Pantalla del escritorio en vivo"});
    out += ": " + screen_size_text(width, height);
  }
  if (!desktop.live_context || !desktop.running || !desktop.running()) return out;
  LiveDesktop live = desktop.live_context();
  active_seen = std::any_of(live.windows.begin(), live.windows.end(), [](const LiveWindow& w) { return w.active; });
  return out + describe_live_desktop(live.windows, live.selected, live.recent, lang);
}

}  // namespace velk::agent
