// The question a quit asks while code files hold unsaved changes, in the six languages. English
// is the reference; German says du, French vous.
import type { LangCode } from "../i18n/lang";

const en = {
  title: "Quit VELK with unsaved changes?",
  body: "These files have changes you have not saved. VELK keeps them: they are back in the editor when you start VELK again.",
  files: "Files with unsaved changes",
  quit: "Quit anyway",
  cancel: "Cancel",
};

type QuitTexts = typeof en;
export type QuitTextKey = keyof QuitTexts;

const de: QuitTexts = {
  title: "VELK mit ungespeicherten Änderungen beenden?",
  body: "Diese Dateien haben Änderungen, die du nicht gespeichert hast. VELK bewahrt sie auf: Beim nächsten Start von VELK sind sie wieder im Editor.",
  files: "Dateien mit ungespeicherten Änderungen",
  quit: "Trotzdem beenden",
  cancel: "Abbrechen",
};

const es: QuitTexts = {
  title: "¿Salir de VELK con cambios sin guardar?",
  body: "Estos archivos tienen cambios que no has guardado. VELK los conserva: vuelven al editor cuando inicies VELK de nuevo.",
  files: "Archivos con cambios sin guardar",
  quit: "Salir de todos modos",
  cancel: "Cancelar",
};

const fr: QuitTexts = {
  title: "Quitter VELK avec des modifications non enregistrées ?",
  body: "Ces fichiers ont des modifications que vous n’avez pas enregistrées. VELK les garde : elles reviennent dans l’éditeur au prochain démarrage de VELK.",
  files: "Fichiers avec des modifications non enregistrées",
  quit: "Quitter quand même",
  cancel: "Annuler",
};

const it: QuitTexts = {
  title: "Uscire da VELK con modifiche non salvate?",
  body: "Questi file hanno modifiche che non hai salvato. VELK le conserva: tornano nell’editor al prossimo avvio di VELK.",
  files: "File con modifiche non salvate",
  quit: "Esci comunque",
  cancel: "Annulla",
};

const zh: QuitTexts = {
  title: "要在有未保存更改的情况下退出 VELK 吗？",
  body: "这些文件有尚未保存的更改。VELK 会保留它们：下次启动 VELK 时，它们会回到编辑器中。",
  files: "有未保存更改的文件",
  quit: "仍然退出",
  cancel: "取消",
};

export const QUIT_TEXTS: Record<LangCode, QuitTexts> = { en, de, es, fr, it, zh };

export function quitText(lang: LangCode, key: QuitTextKey): string {
  return QUIT_TEXTS[lang]?.[key] ?? en[key];
}
