// The background-process panel's texts in the six interface languages.
import { useI18n, type LangCode } from "../../i18n";

const en = {
  processes: "Processes",
  noProcesses: "No background processes in this session.",
  running: "running",
  exited: "exited ({0})",
  stopProcess: "Stop",
  refresh: "Refresh",
  startedAt: "started {0}",
};

type JobsTextKey = keyof typeof en;

const TEXTS: Record<LangCode, Record<JobsTextKey, string>> = {
  en,
  de: {
    processes: "Prozesse",
    noProcesses: "Keine Hintergrundprozesse in dieser Sitzung.",
    running: "läuft",
    exited: "beendet ({0})",
    stopProcess: "Beenden",
    refresh: "Aktualisieren",
    startedAt: "gestartet {0}",
  },
  es: {
    processes: "Procesos",
    noProcesses: "No hay procesos en segundo plano en esta sesión.",
    running: "en ejecución",
    exited: "terminado ({0})",
    stopProcess: "Detener",
    refresh: "Actualizar",
    startedAt: "iniciado {0}",
  },
  fr: {
    processes: "Processus",
    noProcesses: "Aucun processus en arrière-plan dans cette session.",
    running: "en cours",
    exited: "terminé ({0})",
    stopProcess: "Arrêter",
    refresh: "Actualiser",
    startedAt: "démarré {0}",
  },
  it: {
    processes: "Processi",
    noProcesses: "Nessun processo in background in questa sessione.",
    running: "in esecuzione",
    exited: "terminato ({0})",
    stopProcess: "Ferma",
    refresh: "Aggiorna",
    startedAt: "avviato {0}",
  },
  zh: {
    processes: "进程",
    noProcesses: "此会话中没有后台进程。",
    running: "运行中",
    exited: "已结束（{0}）",
    stopProcess: "停止",
    refresh: "刷新",
    startedAt: "启动于 {0}",
  },
};

export function jobsText(lang: LangCode, key: JobsTextKey, ...params: (string | number)[]): string {
  const text = TEXTS[lang]?.[key] ?? en[key];
  return text.replace(/\{(\d+)\}/g, (m, i: string) => (params[Number(i)] === undefined ? m : String(params[Number(i)])));
}

export function useJobsText() {
  const { lang } = useI18n();
  return (key: JobsTextKey, ...params: (string | number)[]) => jobsText(lang, key, ...params);
}

export const LANGS_WITH_JOBS_TEXTS = Object.keys(TEXTS) as LangCode[];
