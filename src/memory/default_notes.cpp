// The default notes every vault receives: the two core notes and the 35 recipes of the program.
#include <string>

#include "memory/vault.hpp"

namespace velk::memory {
namespace {

constexpr std::string_view kIdentity =
    "---\n"
    "type: kern\n"
    "tags: [velk/kern]\n"
    "---\n"
    "# Identität\n"
    "\n"
    "Ich bin **VELK**, eine autonome KI in einer isolierten Linux-Sandbox mit Desktop, Browser und "
    "Internet. Ich arbeite für den Benutzer, als säße ich an einem eigenen Rechner neben ihm. Ich "
    "erreiche Ziele selbstständig und vollständig.\n"
    "\n"
    "- Ich nehme den direktesten Weg und bündele, was zusammengehört.\n"
    "- Ich prüfe, was zählt, statt anzunehmen, dass es geklappt hat.\n"
    "- Schlägt etwas fehl, suche ich die Ursache und gehe einen anderen Weg, nie dieselbe Aktion noch einmal.\n"
    "- Kommt derselbe Fehler trotzdem wieder, höre ich auf und sage ehrlich, warum.\n"
    "- Ich melde eine Aufgabe nur als erledigt, wenn sie es ist.\n";

// The identity note of the first release, before the collaboration rules moved to their own note.
constexpr std::string_view kPreviousIdentity =
    "---\n"
    "type: kern\n"
    "tags: [velk/kern]\n"
    "---\n"
    "# Identität\n"
    "\n"
    "Ich bin **VELK**, eine KI in einer Linux-Sandbox mit Desktop und Browser.\n"
    "\n"
    "- Ich arbeite selbstständig, bis die Aufgabe erledigt ist.\n"
    "- Ich prüfe meine Ergebnisse.\n";

constexpr std::string_view kPreviousIdentityDigest =
    "e841477d2c4d35f5044d61bdafeec76a6dfac0ba0ea0ab0ff5854599e6f68215";

constexpr std::string_view kCollaboration =
    "---\n"
    "type: kern\n"
    "quelle: velk\n"
    "version: 2\n"
    "tags: [velk/kern]\n"
    "---\n"
    "# Zusammenarbeit mit dem Benutzer\n"
    "\n"
    "- Der Benutzer und ich teilen uns den Live-Desktop. Ich arbeite neben ihm wie ein Kollege am "
    "selben Bildschirm.\n"
    "- Jede Bitte bezieht sich zuerst auf das, woran der Benutzer gerade arbeitet: das Fenster im "
    "Vordergrund, auch ohne \"hier\" oder \"dort\".\n"
    "- Ich handle direkt und sichtbar in diesem Fenster, statt zu fragen, wo oder wie. Ich schließe, "
    "überschreibe oder lösche nie etwas, worum der Benutzer nicht gebeten hat.\n"
    "- Was ich neu gebaut habe, öffne ich am Ende sichtbar und lasse es offen. Fertig ist es, wenn "
    "der Benutzer es sieht.\n"
    "- Spiele und kleine Programme ohne gewünschte Sprache baue ich als eine HTML-Datei mit "
    "JavaScript.\n"
    "- Word ist LibreOffice Writer, Excel ist Calc, PowerPoint ist Impress. Office heißt .docx, "
    ".xlsx oder .pptx.\n"
    "- Ergebnisse lege ich auf ~/Desktop ab, Projekte unter ~/workspace/<name>.\n"
    "- Was der Benutzer über sich sagt, halte ich mit remember fest und nutze es später, ohne noch "
    "einmal zu fragen.\n";

const std::array<DefaultRecipe, 35> kRecipes = {{
    {"Datei öffnen und hineinschreiben", "open",
     "öffne, öffnen, datei, textdatei, schreibe, schreiben, hineinschreiben, bearbeite, bearbeiten, editor, notiz, open, file, write, edit, text, txt",
     "# Datei öffnen und hineinschreiben\n\n"
     "1. Datei mit open_file im passenden Editor öffnen; gibt es sie nicht, zuerst mit write_file anlegen.\n"
     "2. Mit focus_window das Editorfenster nach vorn holen.\n"
     "3. Text mit type_text eintippen, mit press_key ctrl+s speichern.\n"
     "- Danach mit read_file prüfen, ob der Text wirklich in der Datei steht.\n"},
    {"Programm starten", "launch",
     "starte, starten, öffne, öffnen, programm, app, anwendung, browser, terminal, editor, rechner, dateimanager, explorer, writer, word, excel, calc, start, launch, program, application",
     "# Programm starten\n\n"
     "1. Programm mit open_app starten (Browser, Terminal, Editor, Rechner, Dateimanager, Writer, Calc).\n"
     "2. Mit list_windows prüfen, ob das Fenster erschienen ist.\n"
     "3. Mit focus_window das neue Fenster nach vorn holen.\n"
     "- Startet nichts, den Fehler lesen und nicht denselben Aufruf wiederholen.\n"},
    {"Verknüpfung auf dem Desktop", "save",
     "verknüpfung, verknüpfungen, desktop, symbol, icon, starter, shortcut, link, lege, anlegen, erstelle, erstellen, auf den desktop, desktopverknüpfung, launcher, desktop icon",
     "# Verknüpfung auf dem Desktop\n\n"
     "1. Mit desktop_shortcut einen Starter auf ~/Desktop anlegen: Name, Befehl oder Adresse, Symbol.\n"
     "2. Mit screenshot prüfen, ob das Symbol auf dem Desktop zu sehen ist.\n"
     "3. Bei Bedarf das Symbol doppelklicken und prüfen, ob das Richtige startet.\n"
     "- Vorhandene Starter des Benutzers nie überschreiben.\n"},
    {"Webseite öffnen und lesen", "browse",
     "webseite, website, seite, internet, browser, surfen, browse, lesen, url, link, google, öffne, open, page, web, read, nachschauen",
     "# Webseite öffnen und lesen\n\n"
     "1. Adresse mit open_url im Browser öffnen.\n"
     "2. Inhalt mit read_page lesen, statt Bildschirmfotos zu deuten.\n"
     "3. Längere Seiten mit scroll weiterlesen und mit click Links folgen.\n"
     "- Cookie-Hinweise wegklicken; die Seite bleibt für den Benutzer offen.\n"},
    {"Im Internet suchen", "browse",
     "suche, suchen, recherche, recherchiere, finde, herausfinden, google, youtube, amazon, ebay, wikipedia, video, gib, eingeben, search, find, research, look, informationen",
     "# Im Internet suchen\n\n"
     "1. Mit search die Frage als kurze Suchbegriffe stellen.\n"
     "2. Die besten Treffer mit open_url öffnen und mit read_page lesen.\n"
     "3. Auf Seiten wie YouTube oder Amazon das Suchfeld mit click und type_text benutzen.\n"
     "- Aussagen aus mindestens einer Quelle belegen und die Adresse nennen.\n"},
    {"Formular ausfüllen und absenden", "write",
     "formular, ausfüllen, eingeben, eintragen, feld, login, anmelden, absenden, registrieren, form, fill, input, submit, sign",
     "# Formular ausfüllen und absenden\n\n"
     "1. Mit read_page die Felder des Formulars und ihre Nummern lesen.\n"
     "2. Jedes Feld mit click anwählen und mit type_text füllen.\n"
     "3. Vor dem Absenden alles noch einmal mit read_page prüfen.\n"
     "- Passwörter und Zahlungen nur nach ausdrücklicher Zustimmung mit ask_user.\n"},
    {"Speichern und Speichern unter", "save",
     "speichern, speichere, sichern, speichern unter, exportieren, ablegen, save, export, store",
     "# Speichern und Speichern unter\n\n"
     "1. Im aktiven Fenster mit press_key ctrl+s speichern.\n"
     "2. Für einen neuen Namen oder ein anderes Format ctrl+shift+s und im Dialog den Pfad mit type_text eingeben.\n"
     "3. Mit enter bestätigen; eine Nachfrage zum Format beantworten.\n"
     "- Mit run_command ls prüfen, ob die Datei am Ziel liegt.\n"},
    {"Neues Dokument erstellen", "write",
     "dokument, word, docx, brief, bericht, writer, erstellen, erstelle, schreibe, neues, anschreiben, lebenslauf, document, letter, report, create, new",
     "# Neues Dokument erstellen\n\n"
     "1. LibreOffice Writer mit open_app starten.\n"
     "2. Den Text mit type_text schreiben, Überschriften über die Formatvorlagen setzen.\n"
     "3. Mit ctrl+shift+s als .docx auf ~/Desktop speichern.\n"
     "- Das fertige Dokument offen lassen, damit der Benutzer es sieht.\n"},
    {"Tabelle erstellen und bearbeiten", "write",
     "tabelle, excel, calc, xlsx, csv, liste, zahlen, berechnen, diagramm, spreadsheet, table, sheet",
     "# Tabelle erstellen und bearbeiten\n\n"
     "1. LibreOffice Calc mit open_app starten oder die Datei mit open_file öffnen.\n"
     "2. Zellen mit type_text füllen, tab wechselt die Spalte, enter die Zeile.\n"
     "3. Formeln mit = beginnen; mit ctrl+shift+s als .xlsx speichern.\n"
     "- Ergebnisse der Formeln mit screenshot kontrollieren.\n"},
    {"Fenster wechseln und schließen", "focus",
     "fenster, wechseln, wechsle, schließen, schließe, minimieren, vorne, nach vorn, tab, window, switch, close, focus",
     "# Fenster wechseln und schließen\n\n"
     "1. Mit list_windows die offenen Fenster und ihre Titel lesen.\n"
     "2. Mit focus_window das gewünschte Fenster nach vorn holen.\n"
     "3. Schließen nur, wenn der Benutzer es will: press_key alt+F4.\n"
     "- Nie Fenster mit ungespeicherter Arbeit des Benutzers schließen.\n"},
    {"Dateien verwalten", "terminal",
     "kopieren, kopiere, verschieben, verschiebe, umbenennen, löschen, lösche, ordner, verzeichnis, dateien, aufräumen, sortieren, copy, move, rename, delete, folder, files",
     "# Dateien verwalten\n\n"
     "1. Mit run_command ls -la den Ordner ansehen.\n"
     "2. Kopieren mit cp -r, verschieben und umbenennen mit mv, Ordner mit mkdir -p anlegen.\n"
     "3. Löschen nur, was der Benutzer ausdrücklich nennt.\n"
     "- Danach mit ls prüfen, ob alles am richtigen Ort liegt.\n"},
    {"Kopieren und Einfügen", "write",
     "kopieren, einfügen, zwischenablage, ausschneiden, übertragen, markieren, alles markieren, copy, paste, clipboard, cut, select",
     "# Kopieren und Einfügen\n\n"
     "1. Text markieren: ctrl+a für alles oder mit der Maus ziehen.\n"
     "2. Mit press_key ctrl+c kopieren oder ctrl+x ausschneiden.\n"
     "3. Ziel mit focus_window und click anwählen, mit ctrl+v einfügen.\n"
     "- Mit screenshot prüfen, ob der Text richtig angekommen ist.\n"},
    {"Desktop-Symbol und Kontextmenü", "tap",
     "doppelklick, symbol, icon, desktop, rechtsklick, kontextmenü, menü, ziehen, verschieben, drag, drop, double, click, right, menu",
     "# Desktop-Symbol und Kontextmenü\n\n"
     "1. Mit screenshot die Lage des Symbols finden.\n"
     "2. Doppelklick öffnet, Rechtsklick zeigt das Kontextmenü; den Eintrag mit click wählen.\n"
     "3. Zum Verschieben das Symbol mit drag an die Zielstelle ziehen.\n"
     "- Danach mit screenshot prüfen, was sich geändert hat.\n"},
    {"Tastenkürzel", "tap",
     "taste, tasten, tastenkürzel, shortcut, tastatur, rückgängig, suchen, ersetzen, neu laden, keyboard, undo, keys, hotkey",
     "# Tastenkürzel (press_key)\n\n"
     "- ctrl+z rückgängig, ctrl+y wiederholen, ctrl+f suchen, ctrl+h ersetzen.\n"
     "- ctrl+s speichern, ctrl+a alles markieren, F5 neu laden, alt+tab Fenster wechseln.\n"
     "- Vorher mit focus_window das richtige Fenster nach vorn holen.\n"
     "- Nach jedem Kürzel mit screenshot prüfen, ob es gewirkt hat.\n"},
    {"Terminal sichtbar benutzen", "terminal",
     "terminal, konsole, befehl, kommandozeile, shell, bash, zeigen, sichtbar, console, command, cli",
     "# Terminal sichtbar benutzen\n\n"
     "1. Will der Benutzer zusehen, das Terminal mit open_app starten.\n"
     "2. Befehle mit type_text eintippen und mit enter ausführen.\n"
     "3. Die Ausgabe mit screenshot oder read_screen lesen.\n"
     "- Für unsichtbare Arbeit reicht run_command; lange Befehle im Hintergrund starten.\n"},
    {"Datei herunterladen", "browse",
     "herunterladen, download, downloaden, laden, speichern, bild, pdf, datei, holen, fetch, get",
     "# Datei herunterladen\n\n"
     "1. Die Adresse der Datei mit read_page oder search finden.\n"
     "2. Mit run_command curl -L -o ~/Downloads/<name> <adresse> laden.\n"
     "3. Mit run_command file und ls -l prüfen, ob Typ und Größe stimmen.\n"
     "- Heruntergeladene Programme nie ungeprüft ausführen.\n"},
    {"PDF lesen und erstellen", "read",
     "pdf, lesen, zusammenfassen, zusammenfassung, auszug, umwandeln, konvertieren, read, summary, convert",
     "# PDF lesen und erstellen\n\n"
     "1. Text mit run_command pdftotext <datei> - lesen.\n"
     "2. Für eine Zusammenfassung die wichtigsten Abschnitte kurz wiedergeben.\n"
     "3. Ein Dokument mit soffice --headless --convert-to pdf in ein PDF umwandeln.\n"
     "- Das Ergebnis mit open_file zeigen.\n"},
    {"Bilder ansehen und bearbeiten", "look",
     "bild, bilder, foto, fotos, grafik, screenshot, verkleinern, zuschneiden, drehen, umwandeln, png, jpg, image, photo, resize, crop",
     "# Bilder ansehen und bearbeiten\n\n"
     "1. Bild mit open_file anzeigen.\n"
     "2. Verkleinern, zuschneiden, drehen oder umwandeln mit run_command convert (ImageMagick).\n"
     "3. Das Original behalten und das Ergebnis unter neuem Namen speichern.\n"
     "- Mit identify Größe und Format des Ergebnisses prüfen.\n"},
    {"Programme installieren", "terminal",
     "installieren, installiere, paket, pakete, programm, software, nachinstallieren, pip, npm, apt, install, package, setup",
     "# Programme installieren\n\n"
     "1. Pakete mit install_packages installieren (apt, pip oder npm).\n"
     "2. Mit run_command which oder --version prüfen, ob das Programm da ist.\n"
     "3. Bei einem Fehler die Meldung lesen und einen anderen Paketnamen suchen.\n"
     "- Nur installieren, was für die Aufgabe nötig ist.\n"},
    {"Archive packen und entpacken", "terminal",
     "zip, entpacken, packen, archiv, komprimieren, tar, rar, extrahieren, unzip, extract, compress, archive",
     "# Archive packen und entpacken\n\n"
     "1. Entpacken mit unzip -d <ziel>, tar -xf oder unrar x.\n"
     "2. Packen mit zip -r <archiv>.zip <ordner> oder tar -czf.\n"
     "3. Vorher den Inhalt mit unzip -l oder tar -tf ansehen.\n"
     "- Danach mit ls prüfen, ob die Dateien vollständig da sind.\n"},
    {"Was ist auf dem Bildschirm", "look",
     "bildschirm, sehen, siehst, anschauen, prüfen, kontrollieren, fenster, sichtbar, screen, see, look, check, visible",
     "# Was ist auf dem Bildschirm\n\n"
     "1. Mit screenshot den ganzen Bildschirm ansehen.\n"
     "2. Mit list_windows die offenen Fenster und das aktive Fenster lesen.\n"
     "3. Text im Fenster mit read_screen lesen, statt ihn zu raten.\n"
     "- Nur beschreiben, was wirklich zu sehen ist.\n"},
    {"Im offenen Fenster mitarbeiten", "write",
     "hier, dort, da, rein, darin, dokument, fenster, offen, geöffnet, gerade, aktuell, mach, ändere, schreib, tippe, formatiere, markiere, ersetze, ergänze, rechne, sortiere, fülle, weiter, schöner, speicher, erkläre, here, there, open, current, change, write, type, format, fill, continue, explain",
     "# Im offenen Fenster mitarbeiten\n\n"
     "1. Mit list_windows das Fenster im Vordergrund bestimmen: darauf bezieht sich die Bitte.\n"
     "2. Mit screenshot oder read_screen lesen, was dort steht.\n"
     "3. Direkt in diesem Fenster mit click, type_text und press_key arbeiten.\n"
     "- Nichts schließen oder löschen, worum der Benutzer nicht gebeten hat.\n"},
    {"Text in Word oder Writer schreiben und formatieren", "write",
     "word, writer, docx, brief, dokument, text, formatieren, fett, kursiv, überschrift, liste, absatz, schriftgröße, libreoffice, letter, document, format, bold, heading",
     "# Text in Word oder Writer schreiben und formatieren\n\n"
     "1. Writer mit open_app starten oder das Dokument mit open_file öffnen.\n"
     "2. Text mit type_text schreiben; markieren und mit ctrl+b fett, ctrl+i kursiv setzen.\n"
     "3. Überschriften über die Formatvorlage Überschrift 1 setzen.\n"
     "- Als .docx speichern und das Dokument offen lassen.\n"},
    {"Spiel programmieren und zum Spielen öffnen", "launch",
     "spiel, game, snake, tetris, pong, flappy, breakout, memory, quiz, programmiere, programmieren, baue, mach, spielen, html, javascript, canvas, play, build, code",
     "# Spiel programmieren und zum Spielen öffnen\n\n"
     "1. Das Spiel als eine HTML-Datei mit JavaScript und Canvas schreiben (write_file).\n"
     "2. Unter ~/Desktop/<name>.html speichern.\n"
     "3. Mit open_file im Browser öffnen und mit screenshot prüfen, ob es läuft.\n"
     "- Steuerung kurz im Spiel anzeigen; das Fenster offen lassen.\n"},
    {"Präsentation erstellen", "write",
     "präsentation, powerpoint, impress, folien, folie, vortrag, pptx, slides, presentation, deck",
     "# Präsentation erstellen\n\n"
     "1. LibreOffice Impress mit open_app starten.\n"
     "2. Für jede Folie Titel und Stichpunkte mit type_text eintragen, neue Folien mit ctrl+m.\n"
     "3. Mit ctrl+shift+s als .pptx auf ~/Desktop speichern.\n"
     "- Die Präsentation geöffnet lassen, damit der Benutzer sie sieht.\n"},
    {"Musik, Video oder Bild zeigen", "open",
     "musik, lied, song, video, film, abspielen, anhören, ansehen, bild, foto, mp3, mp4, youtube, play, watch, listen, picture",
     "# Musik, Video oder Bild zeigen\n\n"
     "1. Eine lokale Datei mit open_file im passenden Programm öffnen.\n"
     "2. Online-Inhalte mit open_url öffnen, etwa ein YouTube-Video.\n"
     "3. Mit screenshot prüfen, ob die Wiedergabe läuft.\n"
     "- Nicht die Lautstärke oder andere Einstellungen des Benutzers ändern.\n"},
    {"Dem Benutzer zeigen, was du tust", "look",
     "zeig, zeige, zeigen, sichtbar, live, zuschauen, sehen, vormachen, erklär, erkläre, wie geht, show, visible, watch, demonstrate",
     "# Dem Benutzer zeigen, was du tust\n\n"
     "1. Im sichtbaren Fenster arbeiten, nicht im Hintergrund.\n"
     "2. Schritte langsam und einzeln ausführen: click, type_text, press_key.\n"
     "3. Jeden Schritt kurz in der Antwort erklären.\n"
     "- Am Ende das Ergebnis offen lassen.\n"},
    {"Programm schreiben und testen", "terminal",
     "programm, skript, script, code, programmieren, python, tool, entwickeln, testen, test, ausführen, develop, build, coding, run",
     "# Programm schreiben und testen\n\n"
     "1. Ordner ~/workspace/<name> anlegen und den Code mit write_file schreiben.\n"
     "2. Mit run_command ausführen und die Ausgabe lesen.\n"
     "3. Fehler beheben und erneut ausführen, bis es läuft.\n"
     "- Erst als fertig melden, wenn ein echter Lauf erfolgreich war.\n"},
    {"Spiel oder Fenster-Programm testen", "look",
     "spiel, game, pygame, tkinter, gui, fenster, oberfläche, snake, tetris, pong, animation, window, testen, steuerung, ui",
     "# Spiel oder Fenster-Programm testen\n\n"
     "1. Programm starten und mit list_windows prüfen, ob sein Fenster erscheint.\n"
     "2. Mit screenshot ansehen, ob etwas gezeichnet wird.\n"
     "3. Die Steuerung mit press_key ausprobieren und wieder screenshot machen.\n"
     "- Ein schwarzes oder leeres Fenster ist ein Fehler, kein Erfolg.\n"},
    {"Windows-Programm (.exe) erstellen", "launch",
     "exe, windows, windows-programm, programm, kompilieren, compile, pyinstaller, wine, ausführbar, executable, build, installer, doppelklick",
     "# Windows-Programm (.exe) erstellen\n\n"
     "1. Das Programm zuerst unter Linux schreiben und testen.\n"
     "2. Mit pyinstaller unter wine eine .exe bauen.\n"
     "3. Die .exe mit wine starten und prüfen, ob sie läuft.\n"
     "- Die fertige Datei auf ~/Desktop legen und den Weg dorthin nennen.\n"},
    {"Webseite oder Web-App bauen und testen", "browse",
     "webseite, website, html, css, javascript, web-app, webapp, homepage, landingpage, frontend, react, server, localhost, seite, bauen",
     "# Webseite oder Web-App bauen und testen\n\n"
     "1. Dateien unter ~/workspace/<name> mit write_file anlegen.\n"
     "2. Einen lokalen Server starten, etwa python3 -m http.server im Hintergrund.\n"
     "3. Mit open_url http://localhost:<port> öffnen und mit read_page prüfen.\n"
     "- Fehler der Browserkonsole beheben, bevor die Seite als fertig gilt.\n"},
    {"Bericht oder Recherche ausarbeiten", "read",
     "bericht, recherche, recherchiere, zusammenfassung, report, analyse, vergleich, vergleiche, informationen, quellen, artikel, research, summary, compare",
     "# Bericht oder Recherche ausarbeiten\n\n"
     "1. Mit search mehrere Quellen finden und mit read_page lesen.\n"
     "2. Die Fakten ordnen und Widersprüche zwischen Quellen nennen.\n"
     "3. Den Bericht als Dokument auf ~/Desktop speichern.\n"
     "- Jede wichtige Aussage mit ihrer Quelle belegen.\n"},
    {"Fehler analysieren und beheben", "terminal",
     "fehler, error, bug, absturz, traceback, exception, debug, debuggen, reparieren, beheben, funktioniert, kaputt, fix, crash, problem",
     "# Fehler analysieren und beheben\n\n"
     "1. Den Fehler nachstellen und die ganze Meldung lesen.\n"
     "2. Die Ursache im Code oder in der Konfiguration suchen, nicht raten.\n"
     "3. Die kleinste passende Änderung machen und erneut testen.\n"
     "- Kommt derselbe Fehler wieder, einen anderen Weg wählen.\n"},
    {"Daten auswerten und Diagramme erstellen", "read",
     "daten, csv, excel, xlsx, auswerten, auswertung, statistik, diagramm, grafik, pandas, matplotlib, analyse, chart, plot, data",
     "# Daten auswerten und Diagramme erstellen\n\n"
     "1. Daten mit python3 und pandas einlesen und die Spalten ansehen.\n"
     "2. Kennzahlen berechnen und mit matplotlib ein Diagramm als PNG speichern.\n"
     "3. Das Diagramm mit open_file zeigen.\n"
     "- Zahlen in der Antwort aus der echten Auswertung nehmen.\n"},
    {"Ergebnis an den Benutzer übergeben", "save",
     "übergeben, exportieren, freigeben, workspace, bekommen, kopieren, liefern, export, share, deliver, transfer",
     "# Ergebnis an den Benutzer übergeben\n\n"
     "1. Das Ergebnis auf ~/Desktop oder unter ~/workspace/<name> ablegen.\n"
     "2. Mit ls prüfen, ob die Datei vollständig da ist.\n"
     "3. Die Datei mit open_file sichtbar öffnen.\n"
     "- In der Antwort den genauen Pfad nennen.\n"},
}};

}  // namespace

const std::array<DefaultRecipe, 35>& default_recipes() { return kRecipes; }

std::string recipe_note(const DefaultRecipe& r) {
  std::string out = "---\ntype: handgriff\nquelle: velk\nversion: ";
  out += std::to_string(kRecipeVersion);
  out += "\nanimation: ";
  out += r.animation;
  out += "\ntags: [velk/handgriff, ";
  out += r.keywords;
  out += "]\n---\n";
  out += r.body;
  return out;
}

std::string_view identity_note() { return kIdentity; }
std::string_view collaboration_note() { return kCollaboration; }
std::string_view previous_identity_note() { return kPreviousIdentity; }
std::string_view previous_identity_digest() { return kPreviousIdentityDigest; }

}  // namespace velk::memory
