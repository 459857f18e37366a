// The sandbox tool sets: the catalogue the core offers (get_toolsets), the user's selection (the
// settings' `sandbox_tools`, stored by set_sandbox_tools) and what the installer is doing right now
// (get_tools_status: the set being worked on, apt's progress, the queue, each set's state and the
// error of a failed one), read again every moment while the panel is shown.
import { useCallback, useEffect, useMemo, useState } from "react";
import * as api from "../../../api/commands";
import type { AppSettings } from "../../../api/types";
import { formatPercent, formatSize, useI18n } from "../../../i18n";
import { Section } from "../../parts";
import { useConnectorText, type ConnectorKey, type ConnectorTranslate } from "./text";
import "./connectors.css";

export interface ToolsetInfo {
  id: string;
  size_mb: number;
  recommended: boolean;
  packages: string[];
  zorv: boolean;
}

export interface ToolsetItem {
  id: string;
  state: "installing" | "removing" | "queued" | "failed" | "installed" | "missing";
  error: string;
}

export interface ToolsStatus {
  busy: boolean;
  sandbox_ready: boolean;
  current: string | null;
  progress: number | null;
  detail: string;
  items: ToolsetItem[];
}

const ZORV_TITLES: Record<string, string> = {
  "zorv-photo": "Zorvo Photo",
  "zorv-raw": "Zorvo Raw",
  "zorv-vector": "Zorvo Vector",
  "zorv-figure": "Zorvo Figure",
  "zorv-design": "Zorvo Design",
  "zorv-writer": "Zorvo Writer",
  "zorv-slides": "Zorvo Slides",
  "zorv-sheet": "Zorvo Sheet",
  "zorv-pdf": "Zorvo PDF",
  "zorv-film": "Zorvo Film",
  "zorv-effects": "Zorvo Effects",
  "zorv-audio": "Zorvo Audio",
  "zorv-cad": "Zorvo CAD",
  "zorvo-launcher": "Zorvo Launcher",
};

export function toolsetLabel(id: string, t: ConnectorTranslate): string {
  if (ZORV_TITLES[id]) return ZORV_TITLES[id];
  const key = ("set." + id) as ConnectorKey;
  const text = t(key);
  return text === key ? id : text;
}

/** The progress bar's value in percent, or none while there is no number to show. */
export function progressPercent(status: ToolsStatus | null): number | null {
  if (!status || status.progress === null || !Number.isFinite(status.progress)) return null;
  return Math.round(Math.min(1, Math.max(0, status.progress)) * 1000) / 10;
}

/** The selection with `id` switched on or off, keeping the order of the others. */
export function toggled(selection: string[], id: string, on: boolean): string[] {
  const without = selection.filter((x) => x !== id);
  return on ? [...without, id] : without;
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export function ToolsetsPanel({ settings, pollMs = 1500 }: { settings: AppSettings; pollMs?: number }) {
  const t = useConnectorText();
  const { locale } = useI18n();
  const stored = useMemo(() => (Array.isArray(settings.sandbox_tools) ? (settings.sandbox_tools as string[]) : []), [settings.sandbox_tools]);
  const [sets, setSets] = useState<ToolsetInfo[] | null>(null);
  const [status, setStatus] = useState<ToolsStatus | null>(null);
  const [selection, setSelection] = useState<string[]>(stored);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => setSelection(stored), [stored]);

  useEffect(() => {
    let live = true;
    api.getToolsets().then(
      (list) => live && setSets(list as ToolsetInfo[]),
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, []);

  const refresh = useCallback(async () => {
    try {
      setStatus((await api.getToolsStatus()) as ToolsStatus);
    } catch (err) {
      setError(errorText(err));
    }
  }, []);

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), pollMs);
    return () => clearInterval(timer);
  }, [refresh, pollMs]);

  const apply = async () => {
    setError(null);
    try {
      const saved = await api.setSandboxTools({ tools: selection });
      if (Array.isArray(saved?.sandbox_tools)) setSelection(saved.sandbox_tools as string[]);
      await refresh();
    } catch (err) {
      setError(errorText(err));
    }
  };

  const items = new Map((status?.items ?? []).map((i) => [i.id, i]));
  // `zorv_visible`: the Zorvo creative programs show here only when the user wants them; one that
  // is chosen or in the sandbox stays, so it can be seen and removed.
  const shownSets = (sets ?? []).filter(
    (s) => !s.zorv || settings.zorv_visible === true || selection.includes(s.id) || stored.includes(s.id) || (items.get(s.id)?.state ?? "missing") !== "missing",
  );
  const percent = progressPercent(status);
  const changed = selection.join("\n") !== stored.join("\n");

  return (
    <Section title={t("tools.title")}>
      <div className="toolsets-panel" data-testid="toolsets-panel">
        <p className="field-hint">{t("tools.hint")}</p>
        {status && !status.sandbox_ready && (
          <p className="toolsets-note" data-testid="toolsets-not-ready">
            {t("tools.notReady")}
          </p>
        )}
        {status?.busy && status.current && (
          <div className="toolsets-progress" role="status" data-testid="toolsets-progress">
            <div>{t("tools.working", toolsetLabel(status.current, t))}</div>
            {percent === null ? <progress aria-label={status.current} /> : <progress max={100} value={percent} aria-label={status.current} />}
            {percent !== null && <span className="toolsets-percent">{formatPercent(locale, percent, 1)}</span>}
            {status.detail && <div className="field-hint">{status.detail}</div>}
          </div>
        )}
        {error && (
          <p className="connector-result is-error" role="alert">
            {error}
          </p>
        )}
        <ul className="toolsets-list">
          {shownSets.map((s) => {
            const item = items.get(s.id);
            const state = item?.state ?? "missing";
            return (
              <li key={s.id} className={"toolset toolset-" + state} data-id={s.id}>
                <label className="toolset-name">
                  <input
                    type="checkbox"
                    checked={selection.includes(s.id)}
                    onChange={(e) => setSelection((sel) => toggled(sel, s.id, e.target.checked))}
                    data-testid={"toolset-" + s.id}
                  />
                  <span>{toolsetLabel(s.id, t)}</span>
                  {s.recommended && <span className="pill pill-accent">{t("tools.recommended")}</span>}
                </label>
                <span className="field-hint">{formatSize(locale, s.size_mb * 1_000_000)}</span>
                <span className={"pill toolset-state state-" + state} data-testid={"toolset-state-" + s.id}>
                  {t(("state." + state) as ConnectorKey)}
                </span>
                {item?.error && (
                  <pre className="toolset-error" data-testid={"toolset-error-" + s.id}>
                    {item.error}
                  </pre>
                )}
              </li>
            );
          })}
        </ul>
        <button type="button" className="btn btn-primary" disabled={!changed || sets === null} onClick={() => void apply()} data-testid="toolsets-apply">
          {t("tools.apply")}
        </button>
      </div>
    </Section>
  );
}
