// Texts of side questions and of the checks a run shows (verification, review) in the six
// languages. Kept apart from the main catalogues; English is the reference.
import type { LangCode } from "./lang";

export const checksEn = {
  "checks.askLabel": "Ask about the running task",
  "checks.askPlaceholder": "A quick question – the task goes on…",
  "checks.ask": "Ask",
  "checks.asking": "Asking…",
  "checks.sideAnswer": "Side answer",
  "checks.verified": "Verified (check {0} of {1})",
  "checks.checking": "Checking its work (check {0} of {1})",
  "checks.unconfirmed": "Not confirmed: {0}",
} as const;

export type ChecksKey = keyof typeof checksEn;
type ChecksCatalogue = Record<ChecksKey, string>;

const de: ChecksCatalogue = {
  "checks.askLabel": "Frage zur laufenden Aufgabe",
  "checks.askPlaceholder": "Eine kurze Frage – die Aufgabe läuft weiter …",
  "checks.ask": "Fragen",
  "checks.asking": "Frage läuft …",
  "checks.sideAnswer": "Nebenbei-Antwort",
  "checks.verified": "Geprüft (Prüfzyklus {0} von {1})",
  "checks.checking": "Prüft ihre Arbeit (Prüfzyklus {0} von {1})",
  "checks.unconfirmed": "Nicht bestätigt: {0}",
};
const es: ChecksCatalogue = {
  "checks.askLabel": "Preguntar sobre la tarea en curso",
  "checks.askPlaceholder": "Una pregunta rápida: la tarea continúa…",
  "checks.ask": "Preguntar",
  "checks.asking": "Preguntando…",
  "checks.sideAnswer": "Respuesta al margen",
  "checks.verified": "Verificado (ciclo {0} de {1})",
  "checks.checking": "Comprobando su trabajo (ciclo {0} de {1})",
  "checks.unconfirmed": "No confirmado: {0}",
};
const fr: ChecksCatalogue = {
  "checks.askLabel": "Poser une question sur la tâche en cours",
  "checks.askPlaceholder": "Une question rapide – la tâche continue…",
  "checks.ask": "Demander",
  "checks.asking": "Question en cours…",
  "checks.sideAnswer": "Réponse en aparté",
  "checks.verified": "Vérifié (contrôle {0} sur {1})",
  "checks.checking": "Vérifie son travail (contrôle {0} sur {1})",
  "checks.unconfirmed": "Non confirmé : {0}",
};
const it: ChecksCatalogue = {
  "checks.askLabel": "Chiedi dell’attività in corso",
  "checks.askPlaceholder": "Una domanda veloce: l’attività continua…",
  "checks.ask": "Chiedi",
  "checks.asking": "Domanda in corso…",
  "checks.sideAnswer": "Risposta a margine",
  "checks.verified": "Verificato (controllo {0} di {1})",
  "checks.checking": "Sta verificando il lavoro (controllo {0} di {1})",
  "checks.unconfirmed": "Non confermato: {0}",
};
const zh: ChecksCatalogue = {
  "checks.askLabel": "询问正在运行的任务",
  "checks.askPlaceholder": "一个简短的问题——任务会继续……",
  "checks.ask": "提问",
  "checks.asking": "正在提问……",
  "checks.sideAnswer": "附带回答",
  "checks.verified": "已验证（第 {0} 次，共 {1} 次）",
  "checks.checking": "正在检查其工作（第 {0} 次，共 {1} 次）",
  "checks.unconfirmed": "未确认：{0}",
};

export const checksTexts: Record<LangCode, ChecksCatalogue> = { en: checksEn, de, es, fr, it, zh };
