// The helper agents of a team or delegate call while it runs: each part, its state and what it does.
import { stopHelper } from "../api/commands";
import { useI18n, type LangCode } from "../i18n";
import type { HelperRow } from "./run";

const TEXTS: Record<LangCode, { title: string; states: Record<string, string> }> = {
  en: { title: "Helpers", states: { waiting: "waiting", working: "working", done: "done", failed: "failed", stopped: "stopped" } },
  de: { title: "Helfer", states: { waiting: "wartet", working: "arbeitet", done: "fertig", failed: "fehlgeschlagen", stopped: "gestoppt" } },
  es: { title: "Ayudantes", states: { waiting: "en espera", working: "trabajando", done: "hecho", failed: "fallido", stopped: "detenido" } },
  fr: { title: "Assistants", states: { waiting: "en attente", working: "au travail", done: "terminé", failed: "échoué", stopped: "arrêté" } },
  it: { title: "Aiutanti", states: { waiting: "in attesa", working: "al lavoro", done: "fatto", failed: "non riuscito", stopped: "fermato" } },
  zh: { title: "助手", states: { waiting: "等待中", working: "工作中", done: "完成", failed: "失败", stopped: "已停止" } },
};

export function helperTexts(lang: LangCode) {
  return TEXTS[lang] ?? TEXTS.en;
}

/** `stop`: ends one helper by its place in the list (the core's index). */
export function HelperList({ helpers, stop = (index) => stopHelper({ index }) }: { helpers: HelperRow[]; stop?: (index: number) => Promise<unknown> }) {
  const { lang, t } = useI18n();
  if (helpers.length === 0) return null;
  const texts = helperTexts(lang);
  return (
    <div className="helper-list" data-testid="helper-list">
      <p className="helper-list-title">{texts.title}</p>
      <ul>
        {helpers.map((h, i) => (
          <li key={i} className={"helper helper-" + h.state} data-testid="helper">
            <span className="helper-task">{h.task}</span> <span className="pill">{texts.states[h.state] ?? h.state}</span>
            {h.line && <span className="helper-line"> {h.line}</span>}
            {(h.state === "waiting" || h.state === "working") && (
              <button type="button" className="btn btn-small helper-stop" aria-label={t("helpers.stopOne", h.task)} title={t("helpers.stopOne", h.task)} onClick={() => void stop(i).catch(() => undefined)} data-testid="helper-stop">
                {t("helpers.stop")}
              </button>
            )}
          </li>
        ))}
      </ul>
    </div>
  );
}
