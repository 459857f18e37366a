// Building blocks shared by the settings tabs.
import { useState, type ReactNode } from "react";
import { isUnavailable } from "../api/bridge";
import { formatNumber, useI18n, type LangCode } from "../i18n";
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
const FIELD_LABELS: Record<LangCode, Record<string, string>> = {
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
  es: {
    ram_total_gb: "Memoria (GB)",
    ram_available_gb: "Memoria libre (GB)",
    cpu_threads: "Hilos del procesador",
    gpus: "Tarjetas gráficas",
    vram_gb: "Memoria gráfica (GB)",
    gpu_name: "Tarjeta gráfica",
    message: "Estado",
    width: "Ancho (píxeles)",
    height: "Alto (píxeles)",
    mascot: "Mascota sobre el escritorio",
    current_url: "Página en el navegador",
    current_title: "Título de la página",
    last_action: "Última acción",
    stream: "Transmisión de imagen",
    encoder: "Codificador de vídeo",
    stream_note: "Nota sobre la transmisión",
    engine: "Entorno de la sandbox",
    vm_possible: "Máquina virtual posible",
    nvenc: "Codificador de vídeo NVIDIA",
  },
  fr: {
    ram_total_gb: "Mémoire (Go)",
    ram_available_gb: "Mémoire libre (Go)",
    cpu_threads: "Threads du processeur",
    gpus: "Cartes graphiques",
    vram_gb: "Mémoire graphique (Go)",
    gpu_name: "Carte graphique",
    message: "État",
    width: "Largeur (pixels)",
    height: "Hauteur (pixels)",
    mascot: "Mascotte sur le bureau",
    current_url: "Page dans le navigateur",
    current_title: "Titre de la page",
    last_action: "Dernière action",
    stream: "Flux d’image",
    encoder: "Encodeur vidéo",
    stream_note: "Remarque sur le flux",
    engine: "Environnement du bac à sable",
    vm_possible: "Machine virtuelle possible",
    nvenc: "Encodeur vidéo NVIDIA",
  },
  it: {
    ram_total_gb: "Memoria (GB)",
    ram_available_gb: "Memoria libera (GB)",
    cpu_threads: "Thread del processore",
    gpus: "Schede grafiche",
    vram_gb: "Memoria grafica (GB)",
    gpu_name: "Scheda grafica",
    message: "Stato",
    width: "Larghezza (pixel)",
    height: "Altezza (pixel)",
    mascot: "Mascotte sul desktop",
    current_url: "Pagina nel browser",
    current_title: "Titolo della pagina",
    last_action: "Ultima azione",
    stream: "Flusso dell’immagine",
    encoder: "Codificatore video",
    stream_note: "Nota sul flusso",
    engine: "Ambiente della sandbox",
    vm_possible: "Macchina virtuale possibile",
    nvenc: "Codificatore video NVIDIA",
  },
  zh: {
    ram_total_gb: "内存 (GB)",
    ram_available_gb: "可用内存 (GB)",
    cpu_threads: "处理器线程",
    gpus: "显卡",
    vram_gb: "显存 (GB)",
    gpu_name: "显卡",
    message: "状态",
    width: "宽度（像素）",
    height: "高度（像素）",
    mascot: "桌面上的吉祥物",
    current_url: "浏览器中的页面",
    current_title: "页面标题",
    last_action: "上一个操作",
    stream: "画面传输",
    encoder: "视频编码器",
    stream_note: "传输说明",
    engine: "沙盒运行环境",
    vm_possible: "可用虚拟机",
    nvenc: "NVIDIA 视频编码器",
  },
};
// The sandbox engine's words as the core reports them ("wsl" is the bubblewrap root here).
const VALUE_LABELS: Record<LangCode, Record<string, string>> = {
  en: { wsl: "Linux sandbox (bubblewrap)", vm: "Virtual machine (QEMU)", container: "This computer" },
  de: { wsl: "Linux-Sandbox (bubblewrap)", vm: "Virtuelle Maschine (QEMU)", container: "Dieser Computer" },
  es: { wsl: "Sandbox de Linux (bubblewrap)", vm: "Máquina virtual (QEMU)", container: "Este equipo" },
  fr: { wsl: "Bac à sable Linux (bubblewrap)", vm: "Machine virtuelle (QEMU)", container: "Cet ordinateur" },
  it: { wsl: "Sandbox Linux (bubblewrap)", vm: "Macchina virtuale (QEMU)", container: "Questo computer" },
  zh: { wsl: "Linux 沙盒（bubblewrap）", vm: "虚拟机（QEMU）", container: "这台电脑" },
};
// Fields a person has no use for here: the viewer's address carries its access token, and the
// raw state word stands beside its message in the person's language.
const HIDDEN_FIELDS = new Set(["viewer_url", "state"]);

/** A field's name in the window's words; `raw` when it has none and is named after its key. */
function label(key: string, lang: string): { text: string; raw: boolean } {
  const table = FIELD_LABELS[lang as LangCode] ?? FIELD_LABELS.en;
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
  const values = VALUE_LABELS[lang as LangCode] ?? VALUE_LABELS.en;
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
