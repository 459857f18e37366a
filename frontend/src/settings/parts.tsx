// Building blocks shared by the settings tabs.
import { useState, type ReactNode } from "react";
import { isUnavailable } from "../api/bridge";
import { useI18n } from "../i18n";
import { useSettings } from "../state/settings";
import type { AppSettings } from "../api/types";

export function Section({ title, children, aside }: { title?: string; children: ReactNode; aside?: ReactNode }) {
  return (
    <section className="section">
      {(title || aside) && (
        <div className="section-head">
          {title && <h3>{title}</h3>}
          {aside}
        </div>
      )}
      <div className="section-body">{children}</div>
    </section>
  );
}

export function TabHeader({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <header className="tab-head">
      <h2>{title}</h2>
      {children}
    </header>
  );
}

function label(key: string): string {
  return key.replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());
}

function scalar(v: unknown): string {
  if (v === null || v === undefined || v === "") return "—";
  if (typeof v === "boolean") return v ? "✓" : "—";
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : v.toFixed(2);
  if (typeof v === "string") return v;
  if (Array.isArray(v)) return v.every((x) => typeof x !== "object") ? v.join(", ") || "—" : `${v.length}`;
  return "…";
}

/** A compact view of a record the core answers, for parts whose own controls come later. */
export function ValueView({ value }: { value: unknown }) {
  if (value === null || typeof value !== "object") return <p className="value-plain">{scalar(value)}</p>;
  if (Array.isArray(value)) {
    if (value.length === 0) return <p className="value-plain">—</p>;
    return (
      <ul className="value-list">
        {value.slice(0, 50).map((item, i) => (
          <li key={i}>{item && typeof item === "object" ? scalar((item as Record<string, unknown>).name ?? (item as Record<string, unknown>).title ?? (item as Record<string, unknown>).id ?? "…") : scalar(item)}</li>
        ))}
      </ul>
    );
  }
  const entries = Object.entries(value as Record<string, unknown>).filter(([, v]) => v === null || typeof v !== "object" || Array.isArray(v));
  return (
    <dl className="kv">
      {entries.map(([k, v]) => (
        <div key={k} className="kv-row">
          <dt>{label(k)}</dt>
          <dd>{scalar(v)}</dd>
        </div>
      ))}
    </dl>
  );
}

/** Saves one settings patch and reports the outcome next to the control. */
export function useSave(): { save: (p: Partial<AppSettings>) => Promise<void>; note: ReactNode } {
  const { t } = useI18n();
  const { patch } = useSettings();
  const [state, setState] = useState<{ kind: "idle" | "saved" | "unavailable" | "error"; text?: string }>({ kind: "idle" });
  const save = async (p: Partial<AppSettings>) => {
    try {
      await patch(p);
      setState({ kind: "saved" });
    } catch (err) {
      if (isUnavailable(err)) setState({ kind: "unavailable" });
      else setState({ kind: "error", text: err instanceof Error ? err.message : String(err) });
    }
  };
  const note =
    state.kind === "saved" ? (
      <span className="save-note save-ok" role="status">{t("common.saved")}</span>
    ) : state.kind === "unavailable" ? (
      <span className="save-note save-muted" role="status">{t("common.unavailable.short")}</span>
    ) : state.kind === "error" ? (
      <span className="save-note save-error" role="alert">{t("common.error", state.text ?? "")}</span>
    ) : null;
  return { save, note };
}
