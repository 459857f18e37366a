/*
 * Holds the upkeep's messages as a constant table and picks one by code and current interface
 * language. A lookup scans the rows for the code, takes the column of the language, fills the
 * placeholder with the caller's values and passes the result on through `util::error_text`. The
 * column is the numeric value of the language, so the order of the texts and that of `i18n::Lang`
 * must stay the same. The title is chosen separately, by a switch that names just two languages
 * besides its default.
 */
#include "maintenance/texts.hpp"

#include <array>

#include "i18n/i18n.hpp"
#include "util/error_text.hpp"

namespace velk::maintenance {
namespace {

// The array has a fixed size, but a row with fewer texts still compiles and leaves the rest empty,
// so a new row needs all six in the order given here.
struct Text {
  std::string_view code;
  std::array<std::string_view, 6> texts;  // de, en, es, fr, it, zh
};

// Some literals are split right after an escaped byte. A hex escape takes in every hex digit that
// follows, so the "e" of "entretien" or the "a" of "a été" would become part of the escape if the
// parts were joined. Before a letter such as "I" no split is needed. Where a row has "{0}", each
// of its translations has it too, because the same values go into whichever text is picked.
constexpr Text kTexts[] = {
    {"upkeep_running",
     {"Die Gedächtnispflege läuft bereits.", "The memory upkeep is already running.",
      "El mantenimiento de la memoria ya está en marcha.", "L\xE2\x80\x99" "entretien de la mémoire est déjà en cours.",
      "La manutenzione della memoria è già in corso.", "记忆维护已在运行。"}},
    {"upkeep_agent_busy",
     {"Die Gedächtnispflege startet, sobald die KI mit ihrer Aufgabe fertig ist.",
      "The memory upkeep starts as soon as the AI has finished its task.",
      "El mantenimiento de la memoria empieza en cuanto la IA termine su tarea.",
      "L\xE2\x80\x99" "entretien de la mémoire démarre dès que l\xE2\x80\x99IA a terminé sa tâche.",
      "La manutenzione della memoria parte appena l\xE2\x80\x99IA ha finito la sua attività.",
      "AI 完成任务后将立即开始记忆维护。"}},
    {"upkeep_backup_failed",
     {"Die Sicherung vor der Pflege ist fehlgeschlagen, deshalb wurde nichts geändert: {0}",
      "The backup before the upkeep failed, so nothing was changed: {0}",
      "La copia de seguridad previa falló, así que no se cambió nada: {0}",
      "La sauvegarde avant le rangement a échoué, rien n\xE2\x80\x99" "a donc été modifié : {0}",
      "Il backup prima della manutenzione non è riuscito, quindi nulla è stato modificato: {0}",
      "整理前的备份失败，因此没有做任何更改：{0}"}},
    {"upkeep_model_failed",
     {"Gerade ist kein Modell für die Pflege erreichbar ({0}). VELK versucht es später erneut.",
      "No model is available for the upkeep right now ({0}). VELK will try again later.",
      "Ahora mismo no hay ningún modelo disponible para el mantenimiento ({0}). VELK lo intentará más tarde.",
      "Aucun modèle n\xE2\x80\x99" "est disponible pour le rangement en ce moment ({0}). VELK réessaiera plus tard.",
      "Al momento nessun modello è disponibile per la manutenzione ({0}). VELK riproverà più tardi.",
      "目前没有可用于整理的模型（{0}）。VELK 稍后会再试。"}},
    {"upkeep_unreadable",
     {"Das Modell hat keinen verwertbaren Pflegeplan geliefert \xE2\x80\x93 es wurde nichts geändert. VELK versucht "
      "es später erneut.",
      "The model did not deliver a usable upkeep plan \xE2\x80\x93 nothing was changed. VELK will try again later.",
      "El modelo no entregó un plan de mantenimiento utilizable: no se cambió nada. VELK lo intentará más tarde.",
      "Le modèle n\xE2\x80\x99" "a pas fourni de plan de rangement utilisable \xE2\x80\x93 rien n\xE2\x80\x99" "a été "
      "modifié. VELK réessaiera plus tard.",
      "Il modello non ha fornito un piano di manutenzione utilizzabile \xE2\x80\x93 nulla è stato modificato. VELK "
      "riproverà più tardi.",
      "模型没有给出可用的整理计划——没有做任何更改。VELK 稍后会再试。"}},
    {"upkeep_nothing_to_undo",
     {"Es gibt keine Pflege, die sich rückgängig machen lässt.", "There is no upkeep run that could be undone.",
      "No hay ningún mantenimiento que se pueda deshacer.", "Aucun entretien ne peut être annulé.",
      "Nessuna manutenzione da annullare.", "没有可撤销的维护。"}},
    {"upkeep_backup_missing",
     {"Die Sicherung {0} fehlt \xE2\x80\x93 die Pflege lässt sich nicht mehr rückgängig machen.",
      "The backup {0} is missing \xE2\x80\x93 the upkeep can no longer be undone.",
      "Falta la copia de seguridad {0}: el mantenimiento ya no se puede deshacer.",
      "La sauvegarde {0} est introuvable \xE2\x80\x93 le rangement ne peut plus être annulé.",
      "Il backup {0} non c\xE2\x80\x99è più \xE2\x80\x93 la manutenzione non può più essere annullata.",
      "备份 {0} 不见了——整理无法再撤销。"}},
    {"upkeep_restore_failed",
     {"Eine Datei konnte nicht zurückgespielt werden: {0}", "A file could not be restored: {0}",
      "No se pudo restaurar un archivo: {0}", "Un fichier n\xE2\x80\x99" "a pas pu être restauré : {0}",
      "Impossibile ripristinare un file: {0}", "无法恢复一个文件：{0}"}},
    // Automatic runs only use the local model; this is the reason when there is none.
    {"upkeep_no_local_model",
     {"kein lokales Modell", "no local model", "ningún modelo local", "aucun modèle local", "nessun modello locale",
      "没有本地模型"}},
};

}  // namespace

// In English, "upkeep_restore_failed" with the value "a.md" is filled to "A file could not be
// restored: a.md" before `util::error_text` receives it together with the code. The values are
// views, so the caller's strings must live until the call returns.
std::string upkeep_text(std::string_view code, std::initializer_list<std::string_view> values) {
  for (const auto& t : kTexts) {
    if (t.code == code) {
      // The index is not range-checked: a further language in the enum needs a further text in
      // every row and a larger array.
      return util::error_text(code, i18n::fill(t.texts[static_cast<std::size_t>(i18n::current_language())], values));
    }
  }
  // An unknown code comes back as it is, and the values are dropped.
  return std::string(code);
}

// French, Italian and Chinese fall to the default and show the English title, unlike the messages
// above.
std::string upkeep_title() {
  switch (i18n::current_language()) {
    case i18n::Lang::de: return "Gedächtnispflege";
    case i18n::Lang::es: return "Mantenimiento de la memoria";
    default: return "Memory upkeep";
  }
}

}  // namespace velk::maintenance
