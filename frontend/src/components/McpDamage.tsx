// MCP server files (a project's or the user's own) that do not read: the core ends none of the
// servers they listed and says so ("mcp-event" {kind: "damaged", file, error}); the window shows
// each file under the title bar and beside the lists where the user manages servers, until the
// core says it reads again ({kind: "readable", file}). The list also lives in the core
// (mcp_damaged_files), so a file found damaged before the window opened shows too.
import { useEffect, useState } from "react";
import * as api from "../api/commands";
import { onMcpEvent, type KindEvent, type Unsubscribe } from "../api/subscriptions";
import { useI18n } from "../i18n";
import { AlertIcon } from "./icons";

export interface DamagedMcpFile {
  file: string;
  error: string;
}

/** Keeps only well-formed entries of the core's list. */
export function readDamaged(value: unknown): DamagedMcpFile[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((v): v is Record<string, unknown> => typeof v === "object" && v !== null && typeof v.file === "string" && v.file !== "")
    .map((v) => ({ file: v.file as string, error: typeof v.error === "string" ? v.error : "" }));
}

/** The damaged files after one "mcp-event"; other kinds leave them as they are. */
export function nextDamaged(list: DamagedMcpFile[], event: KindEvent): DamagedMcpFile[] {
  if (typeof event.file !== "string" || event.file === "") return list;
  const others = list.filter((f) => f.file !== event.file);
  if (event.kind === "damaged") return [...others, { file: event.file, error: typeof event.error === "string" ? event.error : "" }];
  if (event.kind === "readable") return others;
  return list;
}

// Where the sandbox keeps the code folders: a file below it belongs to one project, any other is
// the user's own.
const CODE_FOLDERS = "/home/velk/code/";

/** The user's own file (not a project's). */
export function isUserMcpFile(file: string): boolean {
  return !file.startsWith(CODE_FOLDERS);
}

/** The files that say something of the servers of this code folder: its own and the user's. */
export function concernsFolder(folder: string): (file: string) => boolean {
  return (file) => isUserMcpFile(file) || file.startsWith(CODE_FOLDERS + folder + "/");
}

interface Sources {
  load?: () => Promise<unknown>;
  listen?: (handler: (event: KindEvent) => void) => Unsubscribe;
}

/** The MCP files that do not read now, kept current by the core's events. */
export function useDamagedMcpFiles({ load = api.mcpDamagedFiles, listen = onMcpEvent }: Sources = {}): DamagedMcpFile[] {
  const [files, setFiles] = useState<DamagedMcpFile[]>([]);
  useEffect(() => {
    let live = true;
    let answered = false;
    // Events that arrive before the list are laid over it (each applies the same way twice).
    const early: KindEvent[] = [];
    const stop = listen((event) => {
      if (!answered) early.push(event);
      setFiles((now) => nextDamaged(now, event));
    });
    load().then(
      (value) => {
        answered = true;
        if (live) setFiles(early.reduce(nextDamaged, readDamaged(value)));
      },
      () => {
        answered = true;
      },
    );
    return () => {
      live = false;
      stop();
    };
  }, [load, listen]);
  return files;
}

/** Under the title bar in every view: one notice per file, until it reads again or is dismissed. */
export function McpDamageNotices(sources: Sources) {
  const { t } = useI18n();
  const files = useDamagedMcpFiles(sources);
  // A dismissed file shows again once it is told damaged after reading again.
  const [hidden, setHidden] = useState<string[]>([]);
  useEffect(() => {
    setHidden((now) => {
      const kept = now.filter((file) => files.some((f) => f.file === file));
      return kept.length === now.length ? now : kept;
    });
  }, [files]);
  const shown = files.filter((f) => !hidden.includes(f.file));
  if (shown.length === 0) return null;
  return (
    <ul className="store-notices" aria-label={t("notices.mcpList")} data-testid="mcp-damage-notices">
      {shown.map((f) => (
        <li key={f.file} className="banner store-notice" role="alert" data-testid="mcp-damage-notice" data-file={f.file}>
          <AlertIcon size={16} />
          <div className="store-notice-body">
            <strong>{t("notices.mcpTitle")}</strong>
            <span className="store-notice-text" title={f.error} data-testid="mcp-damage-text">
              {t("notices.mcpText", f.file)}
            </span>
          </div>
          <button type="button" className="link-btn store-notice-dismiss" data-testid="mcp-damage-dismiss" onClick={() => setHidden((now) => [...now, f.file])}>
            {t("notices.dismiss")}
          </button>
        </li>
      ))}
    </ul>
  );
}

/** Beside a list of servers: the files that do not read among those `concerns` names. */
export function McpDamageLines({ concerns, ...sources }: Sources & { concerns: (file: string) => boolean }) {
  const { t } = useI18n();
  const files = useDamagedMcpFiles(sources).filter((f) => concerns(f.file));
  if (files.length === 0) return null;
  return (
    <>
      {files.map((f) => (
        <p key={f.file} className="code-error" role="alert" title={f.error} data-testid="mcp-damaged-file" data-file={f.file}>
          {t("notices.mcpText", f.file)}
        </p>
      ))}
    </>
  );
}
