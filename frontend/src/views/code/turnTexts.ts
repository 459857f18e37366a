// The texts of the turn controls (permission answers, compaction, side questions, rewind and
// fork) in the six interface languages.
import { useI18n, type LangCode } from "../../i18n";

const en = {
  allow: "Allow",
  always: "Always allow",
  deny: "Deny",
  denyNote: "Why not, or what to do instead (optional)",
  compact: "Compact",
  compactNow: "Compact now",
  open: "Open",
  compactFocus: "What the summary should keep (optional)",
  sideQuestion: "Ask on the side",
  sideQuestionHint: "A quick question about this session – the agent keeps working",
  ask: "Ask",
  rewind: "Rewind here",
  rewindQuestion: "Go back to before this turn? Its messages and the files it changed are put back.",
  rewindFiles: "Put the changed files back too",
  rewindKeepFiles: "Go back to before this turn? Its messages are taken back; the files stay as they are now.",
  undoRewind: "Undo rewind",
  fork: "Fork from here",
  forked: "Forked into a new session.",
};
type Texts = typeof en;
export type TurnTextKey = keyof Texts;

const de: Texts = {
  allow: "Erlauben",
  always: "Immer erlauben",
  deny: "Ablehnen",
  denyNote: "Warum nicht, oder was stattdessen (optional)",
  compact: "Zusammenfassen",
  compactNow: "Jetzt zusammenfassen",
  open: "Öffnen",
  compactFocus: "Was die Zusammenfassung behalten soll (optional)",
  sideQuestion: "Nebenbei fragen",
  sideQuestionHint: "Eine kurze Frage zu dieser Sitzung – der Agent arbeitet weiter",
  ask: "Fragen",
  rewind: "Hierher zurückspulen",
  rewindQuestion: "Zurück vor diesen Zug? Seine Nachrichten und die geänderten Dateien werden zurückgesetzt.",
  rewindFiles: "Auch die geänderten Dateien zurücksetzen",
  rewindKeepFiles: "Zurück vor diesen Zug? Seine Nachrichten werden zurückgenommen; die Dateien bleiben, wie sie jetzt sind.",
  undoRewind: "Zurückspulen rückgängig",
  fork: "Hier abzweigen",
  forked: "In eine neue Sitzung abgezweigt.",
};
const es: Texts = {
  allow: "Permitir",
  always: "Permitir siempre",
  deny: "Denegar",
  denyNote: "Por qué no, o qué hacer en su lugar (opcional)",
  compact: "Resumir",
  compactNow: "Resumir ahora",
  open: "Abrir",
  compactFocus: "Qué debe conservar el resumen (opcional)",
  sideQuestion: "Preguntar aparte",
  sideQuestionHint: "Una pregunta rápida sobre esta sesión: el agente sigue trabajando",
  ask: "Preguntar",
  rewind: "Retroceder aquí",
  rewindQuestion: "¿Volver a antes de este turno? Se restauran sus mensajes y los archivos que cambió.",
  rewindFiles: "Restaurar también los archivos cambiados",
  rewindKeepFiles: "¿Volver a antes de este turno? Se retiran sus mensajes; los archivos se quedan como están ahora.",
  undoRewind: "Deshacer retroceso",
  fork: "Bifurcar desde aquí",
  forked: "Bifurcado en una sesión nueva.",
};
const fr: Texts = {
  allow: "Autoriser",
  always: "Toujours autoriser",
  deny: "Refuser",
  denyNote: "Pourquoi pas, ou quoi faire à la place (facultatif)",
  compact: "Résumer",
  compactNow: "Résumer maintenant",
  open: "Ouvrir",
  compactFocus: "Ce que le résumé doit garder (facultatif)",
  sideQuestion: "Question en aparté",
  sideQuestionHint: "Une question rapide sur cette session – l’agent continue",
  ask: "Demander",
  rewind: "Revenir ici",
  rewindQuestion: "Revenir avant ce tour ? Ses messages et les fichiers modifiés sont rétablis.",
  rewindFiles: "Rétablir aussi les fichiers modifiés",
  rewindKeepFiles: "Revenir avant ce tour ? Ses messages sont retirés ; les fichiers restent tels qu’ils sont.",
  undoRewind: "Annuler le retour",
  fork: "Bifurquer d’ici",
  forked: "Bifurqué dans une nouvelle session.",
};
const it: Texts = {
  allow: "Consenti",
  always: "Consenti sempre",
  deny: "Nega",
  denyNote: "Perché no, o cosa fare invece (facoltativo)",
  compact: "Riassumi",
  compactNow: "Riassumi ora",
  open: "Apri",
  compactFocus: "Cosa deve conservare il riassunto (facoltativo)",
  sideQuestion: "Domanda a parte",
  sideQuestionHint: "Una domanda veloce su questa sessione – l’agente continua a lavorare",
  ask: "Chiedi",
  rewind: "Torna qui",
  rewindQuestion: "Tornare a prima di questo turno? I suoi messaggi e i file modificati vengono ripristinati.",
  rewindFiles: "Ripristinare anche i file modificati",
  rewindKeepFiles: "Tornare a prima di questo turno? I suoi messaggi vengono ritirati; i file restano come sono ora.",
  undoRewind: "Annulla ritorno",
  fork: "Dirama da qui",
  forked: "Diramato in una nuova sessione.",
};
const zh: Texts = {
  allow: "允许",
  always: "始终允许",
  deny: "拒绝",
  denyNote: "为什么不行，或改做什么（可选）",
  compact: "压缩对话",
  compactNow: "立即压缩",
  open: "打开",
  compactFocus: "摘要应保留的内容（可选）",
  sideQuestion: "顺便问一句",
  sideQuestionHint: "关于本会话的简短问题——代理继续工作",
  ask: "提问",
  rewind: "回退到此处",
  rewindQuestion: "回到这一轮之前？它的消息和更改的文件都会恢复。",
  rewindFiles: "同时恢复更改的文件",
  rewindKeepFiles: "回到这一轮之前？它的消息会被撤回；文件保持现在的样子。",
  undoRewind: "撤销回退",
  fork: "从此处分支",
  forked: "已分支到新会话。",
};

const TEXTS: Record<LangCode, Texts> = { en, de, es, fr, it, zh };

export function turnText(lang: LangCode, key: TurnTextKey): string {
  return TEXTS[lang]?.[key] ?? en[key];
}

export function useTurnText(): (key: TurnTextKey) => string {
  const { lang } = useI18n();
  return (key) => turnText(lang, key);
}

export const LANGS_WITH_TURN_TEXTS = Object.keys(TEXTS) as LangCode[];
