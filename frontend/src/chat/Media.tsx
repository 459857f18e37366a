// Pictures and videos the agent made, shown in the conversation under the step that made them.
// The files stay in the sandbox's media folder; the window fetches each one (media_preview) and
// shows it from memory.
import { useEffect, useState } from "react";
import type { AgentStep } from "../api/types";
import { mediaPreview } from "../api/commands";
import { useI18n, type LangCode } from "../i18n";

export const MEDIA_FOLDER = "/home/velk/workspace/media/";
const MEDIA_TOOLS = new Set(["generate_image", "generate_video"]);

/** The files a successful media step saved, in the order its answer names them. */
export function savedMedia(steps: AgentStep[]): string[] {
  const paths: string[] = [];
  for (const s of steps) {
    if (!s.ok || !MEDIA_TOOLS.has(s.tool)) continue;
    for (const raw of s.output.split("\n")) {
      const line = raw.trim();
      if (line.startsWith(MEDIA_FOLDER) && !line.slice(MEDIA_FOLDER.length).includes("/") && !paths.includes(line)) paths.push(line);
    }
  }
  return paths;
}

interface Texts {
  title: string;
  loading: string;
  failed: (detail: string) => string;
  where: (path: string) => string;
}

const TEXTS: Record<LangCode, Texts> = {
  en: {
    title: "Made by VELK",
    loading: "Loading the file…",
    failed: (d) => `The file cannot be shown: ${d}`,
    where: (p) => `Saved in the sandbox: ${p}`,
  },
  de: {
    title: "Von VELK erstellt",
    loading: "Datei wird geladen…",
    failed: (d) => `Die Datei kann nicht angezeigt werden: ${d}`,
    where: (p) => `In der Sandbox gespeichert: ${p}`,
  },
  es: {
    title: "Creado por VELK",
    loading: "Cargando el archivo…",
    failed: (d) => `No se puede mostrar el archivo: ${d}`,
    where: (p) => `Guardado en la sandbox: ${p}`,
  },
  fr: {
    title: "Créé par VELK",
    loading: "Chargement du fichier…",
    failed: (d) => `Impossible d'afficher le fichier : ${d}`,
    where: (p) => `Enregistré dans le bac à sable : ${p}`,
  },
  it: {
    title: "Creato da VELK",
    loading: "Caricamento del file…",
    failed: (d) => `Impossibile mostrare il file: ${d}`,
    where: (p) => `Salvato nella sandbox: ${p}`,
  },
  zh: {
    title: "由 VELK 生成",
    loading: "正在加载文件…",
    failed: (d) => `无法显示文件：${d}`,
    where: (p) => `已保存在沙盒中：${p}`,
  },
};

export function base64Bytes(data: string): Uint8Array<ArrayBuffer> {
  const binary = atob(data);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

type Preview = { name: string; mime: string; data: string };
type Load = (path: string) => Promise<unknown>;

function MediaItem({ path, load, texts }: { path: string; load: Load; texts: Texts }) {
  const [shown, setShown] = useState<{ url: string; mime: string } | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    let url = "";
    load(path)
      .then((answer) => {
        const p = answer as Preview;
        if (!live || !p || typeof p.data !== "string" || typeof p.mime !== "string") return;
        url = URL.createObjectURL(new Blob([base64Bytes(p.data)], { type: p.mime }));
        setShown({ url, mime: p.mime });
      })
      .catch((e) => live && setError(e instanceof Error ? e.message : String(e)));
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [path, load]);
  const shortPath = "~/workspace/media/" + path.slice(MEDIA_FOLDER.length);
  return (
    <figure className="media-result" data-testid="media-result" data-path={path}>
      {shown ? (
        shown.mime.startsWith("video/") ? (
          <video src={shown.url} controls preload="metadata" data-testid="media-video" />
        ) : (
          <img src={shown.url} alt={shortPath} data-testid="media-image" />
        )
      ) : error ? (
        <p className="notice notice-inline notice-error" role="alert">
          {texts.failed(error)}
        </p>
      ) : (
        <p className="media-loading">{texts.loading}</p>
      )}
      <figcaption>{texts.where(shortPath)}</figcaption>
    </figure>
  );
}

const defaultLoad: Load = (path) => mediaPreview({ path });

export function MediaResults({ steps, load = defaultLoad }: { steps: AgentStep[]; load?: Load }) {
  const { lang } = useI18n();
  const texts = TEXTS[lang] ?? TEXTS.en;
  const paths = savedMedia(steps);
  if (paths.length === 0) return null;
  return (
    <section className="media-results" aria-label={texts.title} data-testid="media-results">
      {paths.map((p) => (
        <MediaItem key={p} path={p} load={load} texts={texts} />
      ))}
    </section>
  );
}
