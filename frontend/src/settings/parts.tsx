// Building blocks shared by the settings tabs.
import { useState, type ReactNode } from "react";
import { isUnavailable } from "../api/bridge";
import { formatNumber, useI18n } from "../i18n";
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

// The names of the record fields the settings show, in the words of the window; a field without
// one is named after its key.
const FIELD_LABELS: Record<"en" | "de", Record<string, string>> = {
  en: {
    ram_total_gb: "Memory (GB)",
    ram_available_gb: "Free memory (GB)",
    cpu_threads: "Processor threads",
    gpus: "Graphics cards",
    vram_gb: "Graphics memory (GB)",
    gpu_name: "Graphics card",
    message: "Status",
    width: "Width (pixels)",
    height: "Height (pixels)",
    mascot: "Mascot over the desktop",
    current_url: "Page in the browser",
    current_title: "Page title",
    last_action: "Last action",
    stream: "Picture stream",
    encoder: "Video encoder",
    stream_note: "Note on the stream",
    engine: "Sandbox runtime",
    vm_possible: "Virtual machine possible",
    nvenc: "NVIDIA video encoder",
  },
  de: {
    ram_total_gb: "Arbeitsspeicher (GB)",
    ram_available_gb: "Freier Arbeitsspeicher (GB)",
    cpu_threads: "Prozessor-Threads",
    gpus: "Grafikkarten",
    vram_gb: "Grafikspeicher (GB)",
    gpu_name: "Grafikkarte",
    message: "Zustand",
    width: "Breite (Pixel)",
    height: "Höhe (Pixel)",
    mascot: "Maskottchen über dem Desktop",
    current_url: "Seite im Browser",
    current_title: "Seitentitel",
    last_action: "Letzte Aktion",
    stream: "Bildübertragung",
    encoder: "Video-Encoder",
    stream_note: "Hinweis zur Übertragung",
    engine: "Sandbox-Laufzeit",
    vm_possible: "Virtuelle Maschine möglich",
    nvenc: "NVIDIA-Videoencoder",
  },
};
const VALUE_LABELS: Record<"en" | "de", Record<string, string>> = {
  en: { wsl: "Linux sandbox (bubblewrap)", vm: "Virtual machine (QEMU)", container: "This computer" },
  de: { wsl: "Linux-Sandbox (bubblewrap)", vm: "Virtuelle Maschine (QEMU)", container: "Dieser Computer" },
};
// Fields a person has no use for here: the viewer's address carries its access token, and the
// raw state word stands beside its message in the person's language.
const HIDDEN_FIELDS = new Set(["viewer_url", "state"]);

/** A field's name in the window's words; `raw` when it has none and is named after its key. */
function label(key: string, lang: string): { text: string; raw: boolean } {
  const table = FIELD_LABELS[lang === "de" ? "de" : "en"];
  const known = table[key];
  return known ? { text: known, raw: false } : { text: key.replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase()), raw: true };
}

function scalar(v: unknown, locale: string): string {
  if (v === null || v === undefined || v === "") return "—";
  if (typeof v === "boolean") return v ? "✓" : "—";
  // Whole numbers (ports, counts, ids) as they are; fractions as the user's language writes them.
  if (typeof v === "number") return Number.isInteger(v) ? String(v) : formatNumber(locale, v, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  if (typeof v === "string") return v;
  if (Array.isArray(v)) return v.every((x) => typeof x !== "object") ? v.join(", ") || "—" : `${v.length}`;
  return "…";
}

/** A compact view of a record the core answers, for parts whose own controls come later. */
export function ValueView({ value }: { value: unknown }) {
  const { lang, locale } = useI18n();
  if (value === null || typeof value !== "object") return <p className="value-plain">{scalar(value, locale)}</p>;
  if (Array.isArray(value)) {
    if (value.length === 0) return <p className="value-plain">—</p>;
    return (
      <ul className="value-list">
        {value.slice(0, 50).map((item, i) => (
          <li key={i}>{item && typeof item === "object" ? scalar((item as Record<string, unknown>).name ?? (item as Record<string, unknown>).title ?? (item as Record<string, unknown>).id ?? "…", locale) : scalar(item, locale)}</li>
        ))}
      </ul>
    );
  }
  const record = value as Record<string, unknown>;
  const entries = Object.entries(record).filter(
    ([k, v]) => (v === null || typeof v !== "object" || Array.isArray(v)) && !(HIDDEN_FIELDS.has(k) && (k !== "state" || "message" in record)),
  );
  const values = VALUE_LABELS[lang === "de" ? "de" : "en"];
  return (
    <dl className="kv">
      {entries.map(([k, v]) => (
        <div key={k} className="kv-row">
          {/* A field without a name of its own is marked, so the walk finds it on other languages' pages. */}
          <dt data-raw-field={label(k, lang).raw ? k : undefined}>{label(k, lang).text}</dt>
          <dd>{typeof v === "string" && values[v] ? values[v] : scalar(v, locale)}</dd>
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
