// The answer styles panel's own texts in the six interface languages.
import { useI18n, type LangCode } from "../../i18n";

const en = {
  choose: "Answer style",
  chooseHint: "How the agent shapes its final answers.",
  own: "Your own styles",
  none: "No own styles yet.",
  add: "New style",
  edit: "Edit",
  remove: "Delete",
  removeAsk: "Delete the style “{0}”?",
  name: "Name",
  description: "Description",
  body: "Instructions",
  bodyHint: "What the agent should do when it writes its answer, in your words.",
  save: "Save style",
  cancel: "Cancel",
  saved: "Style “{0}” saved.",
};

type Texts = Record<keyof typeof en, string>;

const de: Texts = {
  choose: "Antwortstil",
  chooseHint: "Wie der Agent seine Antworten gestaltet.",
  own: "Deine eigenen Stile",
  none: "Noch keine eigenen Stile.",
  add: "Neuer Stil",
  edit: "Bearbeiten",
  remove: "Löschen",
  removeAsk: "Den Stil „{0}“ löschen?",
  name: "Name",
  description: "Beschreibung",
  body: "Anweisungen",
  bodyHint: "Was der Agent beim Schreiben seiner Antwort tun soll, in deinen Worten.",
  save: "Stil speichern",
  cancel: "Abbrechen",
  saved: "Stil „{0}“ gespeichert.",
};

const es: Texts = {
  choose: "Estilo de respuesta",
  chooseHint: "Cómo da forma el agente a sus respuestas.",
  own: "Tus propios estilos",
  none: "Aún no hay estilos propios.",
  add: "Nuevo estilo",
  edit: "Editar",
  remove: "Eliminar",
  removeAsk: "¿Eliminar el estilo «{0}»?",
  name: "Nombre",
  description: "Descripción",
  body: "Instrucciones",
  bodyHint: "Qué debe hacer el agente al escribir su respuesta, con tus palabras.",
  save: "Guardar estilo",
  cancel: "Cancelar",
  saved: "Estilo «{0}» guardado.",
};

const fr: Texts = {
  choose: "Style de réponse",
  chooseHint: "La façon dont l’agent met en forme ses réponses.",
  own: "Vos propres styles",
  none: "Pas encore de style personnel.",
  add: "Nouveau style",
  edit: "Modifier",
  remove: "Supprimer",
  removeAsk: "Supprimer le style « {0} » ?",
  name: "Nom",
  description: "Description",
  body: "Instructions",
  bodyHint: "Ce que l’agent doit faire en rédigeant sa réponse, avec vos mots.",
  save: "Enregistrer le style",
  cancel: "Annuler",
  saved: "Style « {0} » enregistré.",
};

const it: Texts = {
  choose: "Stile di risposta",
  chooseHint: "Come l’agente dà forma alle sue risposte.",
  own: "I tuoi stili",
  none: "Ancora nessuno stile personale.",
  add: "Nuovo stile",
  edit: "Modifica",
  remove: "Elimina",
  removeAsk: "Eliminare lo stile «{0}»?",
  name: "Nome",
  description: "Descrizione",
  body: "Istruzioni",
  bodyHint: "Cosa deve fare l’agente quando scrive la risposta, con parole tue.",
  save: "Salva stile",
  cancel: "Annulla",
  saved: "Stile «{0}» salvato.",
};

const zh: Texts = {
  choose: "回答风格",
  chooseHint: "智能体如何组织最终回答。",
  own: "你自己的风格",
  none: "还没有自己的风格。",
  add: "新建风格",
  edit: "编辑",
  remove: "删除",
  removeAsk: "删除风格“{0}”？",
  name: "名称",
  description: "说明",
  body: "指示",
  bodyHint: "用你自己的话说明智能体写回答时应该怎么做。",
  save: "保存风格",
  cancel: "取消",
  saved: "风格“{0}”已保存。",
};

export type StylesKey = keyof typeof en;
export const STYLES_TEXTS: Record<LangCode, Texts> = { en, de, es, fr, it, zh };

export function useStylesText(): (key: StylesKey, ...params: string[]) => string {
  const { lang } = useI18n();
  return (key, ...params) => (STYLES_TEXTS[lang][key] ?? en[key]).replace(/\{(\d+)\}/g, (m, i: string) => params[Number(i)] ?? m);
}
