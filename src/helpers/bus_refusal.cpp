/*
 * Finds D-Bus access refusals in a program's output and words them for the reader. The scan and
 * the filter test each line for the same error name, so a line that can yield a refusal is also
 * one that the filter drops. The result of the scan is handed to the text builder, which puts the
 * refused call, when known, into a translated sentence. Nothing is kept between calls.
 */
#include "helpers/bus_refusal.hpp"

#include "helpers/unicode.hpp"
#include "i18n/i18n.hpp"

namespace velk::helpers {
namespace {

constexpr std::string_view kDenied = "org.freedesktop.DBus.Error.AccessDenied";

// The quoted value of `key="…"` in a bus message's text, or "".
std::string quoted(std::string_view line, std::string_view key) {
  // The equals sign and opening quote belong to the search text, so `member="OpenFile"` gives
  // OpenFile, while an unquoted value or a missing closing quote gives "".
  const std::string opening = std::string(key) + "=\"";
  auto at = line.find(opening);
  if (at == std::string_view::npos) return {};
  at += opening.size();
  auto end = line.find('"', at);
  if (end == std::string_view::npos) return {};
  return std::string(line.substr(at, end - at));
}

}  // namespace

std::optional<BusRefusal> bus_refusal(std::string_view output) {
  for (std::string_view line : split_lines(output)) {
    if (line.find(kDenied) == std::string_view::npos) continue;
    BusRefusal refusal;
    const std::string interface = quoted(line, "interface");
    const std::string member = quoted(line, "member");
    // Half a name would mislead, so `call` stays empty unless both parts were found; the refusal
    // itself is still reported.
    if (!interface.empty() && !member.empty()) refusal.call = interface + "." + member;
    return refusal;
  }
  return std::nullopt;
}

std::string without_bus_refusals(std::string_view output) {
  std::string out;
  for (std::string_view line : split_lines(output)) {
    if (line.find(kDenied) != std::string_view::npos) continue;
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

std::string bus_refusal_text(const BusRefusal& refusal) {
  // The space and brackets travel with the argument, not the sentence, so an unnamed call leaves
  // neither a gap nor empty brackets at {0}.
  const std::string call = refusal.call.empty() ? std::string() : " (" + refusal.call + ")";
  const std::string_view text = i18n::pick(
      "The desktop did not open it: the desktop session refused the program's request{0}, because a task may not have "
      "the session or a program that already runs start something for it. Open the file with open_file <path> or "
      "start the program with open_app <program>; while the user has that program open themselves, the file cannot be "
      "handed to it.",
      "Der Desktop hat nichts geöffnet: Die Desktop-Sitzung hat die Anfrage des Programms abgelehnt{0}, denn eine "
      "Aufgabe darf weder die Sitzung noch ein schon laufendes Programm etwas für sich starten lassen. Öffne die "
      "Datei mit open_file <pfad> oder starte das Programm mit open_app <programm>; hat der Benutzer dieses Programm "
      "selbst offen, kann ihm die Datei nicht übergeben werden.",
      "El escritorio no lo abrió: la sesión del escritorio rechazó la petición del programa{0}, porque una tarea no "
      "puede hacer que la sesión ni un programa que ya está en marcha inicien algo por ella. Abre el archivo con "
      "open_file <ruta> o inicia el programa con open_app <programa>; mientras el usuario tenga ese programa abierto, "
      "no se le puede pasar el archivo.");
  return i18n::fill(text, {call});
}

}  // namespace velk::helpers
