// The desktop panel's own texts in the six interface languages.
import type { LangCode } from "../i18n";

export type DesktopTextKey =
  | "stop"
  | "phase.stopped"
  | "phase.starting"
  | "phase.installing"
  | "phase.running"
  | "phase.error"
  | "root.title"
  | "root.body"
  | "root.folder"
  | "root.yes"
  | "root.no"
  | "root.pkexec";

const TEXTS: Record<LangCode, Record<DesktopTextKey, string>> = {
  en: {
    stop: "Stop desktop",
    "phase.stopped": "Stopped",
    "phase.starting": "Starting",
    "phase.installing": "Installing",
    "phase.running": "Running",
    "phase.error": "Error",
    "root.title": "Administrator rights requested",
    "root.body": "A program in the sandbox wants to run this command as root:",
    "root.folder": "In folder {0}",
    "root.yes": "Allow once",
    "root.no": "Refuse",
    "root.pkexec": "(asked through pkexec)",
  },
  de: {
    stop: "Desktop stoppen",
    "phase.stopped": "Gestoppt",
    "phase.starting": "Startet",
    "phase.installing": "Installiert",
    "phase.running": "Läuft",
    "phase.error": "Fehler",
    "root.title": "Administratorrechte angefragt",
    "root.body": "Ein Programm in der Sandbox möchte diesen Befehl als root ausführen:",
    "root.folder": "Im Ordner {0}",
    "root.yes": "Einmal erlauben",
    "root.no": "Ablehnen",
    "root.pkexec": "(über pkexec angefragt)",
  },
  es: {
    stop: "Detener escritorio",
    "phase.stopped": "Detenido",
    "phase.starting": "Iniciando",
    "phase.installing": "Instalando",
    "phase.running": "En ejecución",
    "phase.error": "Error",
    "root.title": "Se solicitan derechos de administrador",
    "root.body": "Un programa del sandbox quiere ejecutar este comando como root:",
    "root.folder": "En la carpeta {0}",
    "root.yes": "Permitir una vez",
    "root.no": "Rechazar",
    "root.pkexec": "(solicitado mediante pkexec)",
  },
  fr: {
    stop: "Arrêter le bureau",
    "phase.stopped": "Arrêté",
    "phase.starting": "Démarrage",
    "phase.installing": "Installation",
    "phase.running": "En marche",
    "phase.error": "Erreur",
    "root.title": "Droits d’administrateur demandés",
    "root.body": "Un programme du bac à sable veut exécuter cette commande en tant que root :",
    "root.folder": "Dans le dossier {0}",
    "root.yes": "Autoriser une fois",
    "root.no": "Refuser",
    "root.pkexec": "(demandé via pkexec)",
  },
  it: {
    stop: "Ferma il desktop",
    "phase.stopped": "Fermato",
    "phase.starting": "Avvio",
    "phase.installing": "Installazione",
    "phase.running": "In esecuzione",
    "phase.error": "Errore",
    "root.title": "Richiesti diritti di amministratore",
    "root.body": "Un programma nella sandbox vuole eseguire questo comando come root:",
    "root.folder": "Nella cartella {0}",
    "root.yes": "Consenti una volta",
    "root.no": "Rifiuta",
    "root.pkexec": "(richiesto tramite pkexec)",
  },
  zh: {
    stop: "停止桌面",
    "phase.stopped": "已停止",
    "phase.starting": "正在启动",
    "phase.installing": "正在安装",
    "phase.running": "正在运行",
    "phase.error": "错误",
    "root.title": "请求管理员权限",
    "root.body": "沙盒中的程序想以 root 身份运行此命令：",
    "root.folder": "在文件夹 {0} 中",
    "root.yes": "允许一次",
    "root.no": "拒绝",
    "root.pkexec": "（通过 pkexec 请求）",
  },
};

export function desktopText(lang: LangCode, key: DesktopTextKey, ...params: string[]): string {
  let text = (TEXTS[lang] ?? TEXTS.en)[key] ?? TEXTS.en[key];
  params.forEach((p, i) => (text = text.replace(`{${i}}`, p)));
  return text;
}

export const DESKTOP_TEXT_LANGS = Object.keys(TEXTS) as LangCode[];
export const DESKTOP_TEXT_KEYS = Object.keys(TEXTS.en) as DesktopTextKey[];
export function hasText(lang: LangCode, key: DesktopTextKey): boolean {
  return typeof TEXTS[lang]?.[key] === "string" && TEXTS[lang][key].length > 0;
}
