#pragma once
// The media routes' texts for the agent, in the interface language. Internal to the media module.
#include <string>
#include <string_view>

#include "i18n/i18n.hpp"

namespace velk::media::texts {

inline std::string no_key() {
  return std::string(i18n::pick("No Higgsfield key stored (Settings → AI → Provider keys).",
                                "Kein Higgsfield-Schlüssel hinterlegt (Einstellungen → KI → Anbieter-Schlüssel).",
                                "No hay ninguna clave de Higgsfield guardada (Ajustes → IA → Claves de proveedores)."));
}
inline std::string wrong_format() {
  return std::string(i18n::pick("Wrong format. Expected: <description> ::: <options>",
                                "Falsches Format. Erwartet: <beschreibung> ::: <optionen>",
                                "Formato incorrecto. Se esperaba: <descripción> ::: <opciones>"));
}
inline std::string cancelled() {
  return std::string(i18n::pick("The generation was cancelled.", "Die Generierung wurde abgebrochen.",
                                "La generación se canceló."));
}
// "<route> not reachable: {0}" and "<route> error ({0}): {1}", naming the route that failed.
inline std::string unreachable(std::string_view route, std::string_view error) {
  return std::string(route) + i18n::fill(i18n::pick(" not reachable: {0}", " nicht erreichbar: {0}", " no accesible: {0}"), {error});
}
inline std::string failed(std::string_view route, std::string_view status, std::string_view detail) {
  return std::string(route) + i18n::fill(i18n::pick(" error ({0}): {1}", "-Fehler ({0}): {1}", ": error ({0}): {1}"), {status, detail});
}
inline std::string done(std::string_view model, std::string_view paths, std::string_view links) {
  return i18n::fill(i18n::pick("Done with {0}. Saved in the sandbox:\n{1}\n(online link, valid for 7 days: {2}). Show it "
                               "to the user with open_file.",
                               "Fertig mit {0}. Gespeichert in der Sandbox:\n{1}\n(Online-Link, 7 Tage gültig: {2}). "
                               "Zeige es dem Benutzer mit open_file.",
                               "Hecho con {0}. Guardado en el entorno aislado:\n{1}\n(enlace en línea, válido 7 días: {2}). "
                               "Muéstraselo al usuario con open_file."),
                    {model, paths, links});
}

}  // namespace velk::media::texts
