// The code view's records and the pure steps that apply "code-event" payloads to what the view
// holds. The core sends messages one by one ("msg"), session summaries ("session"), deletions
// ("removed"), file changes ("files"), task lists ("todos") and whole reloads ("reload").
import { codeCall } from "../../api/commands";
import type { Said } from "./stepTexts";

export interface Todo {
  text: string;
  status: string;
}

/** What a session summary and a whole session share. */
interface SessionHead {
  id: string;
  folder: string;
  title: string;
  created: number;
  updated: number;
  mode: string;
  model: string;
  effort: string;
  todos: Todo[];
  status: string;
  can_undo_rewind: boolean;
  parent: string;
  stats?: Stats;
}

export interface SessionSummary extends SessionHead {
  messages: number;
  thought?: string;
}

export interface Stats {
  requests: number;
  turns: number;
  tokens: number;
  cost_usd: number | null;
  last_model: string;
}

export interface Msg {
  id: string;
  kind: string;
  text: string;
  tool: string;
  input: unknown;
  output: string;
  diff: string;
  state: string;
  model: string;
  ts: number;
  image?: string;
  /** The core's own words in `text` (a tool step's: `output`), by key, for the window to say. */
  said?: Said | null;
}

export interface Change {
  path: string;
  status: string;
  add: number;
  del: number;
}

export interface Checkpoint {
  id: string;
  msg_index: number;
  hist_index: number;
  label: string;
  ts: number;
  snap: string;
  snap_after: string;
  changed: Change[];
}

export interface Session extends SessionHead {
  messages: Msg[];
  checkpoints: Checkpoint[];
}

export interface Folder {
  name: string;
  path: string;
  branch: string;
  git: boolean;
  changes: number;
  updated: number;
  sessions: number;
}

export interface TreeEntry {
  name: string;
  path: string;
  dir: boolean;
  link: boolean;
  size: number;
  mtime: number;
  ignored: boolean;
}

export type ViewedFile =
  | { path: string; size: number; content: string }
  | { path: string; size: number; image: string; mime: string }
  | { path: string; size: number; binary: true };

export interface SearchHit {
  path: string;
  line: number;
  text: string;
}

export interface Damaged {
  file: string;
  error: string;
  copy: string;
}

export interface StagedFile {
  id: string;
  filename: string;
  size_bytes: number;
  is_blocked: boolean;
  block_reason: string | null;
}

/** One code operation through the single command `code_call`. */
export function call<T>(method: string, params: Record<string, unknown> = {}): Promise<T> {
  return codeCall({ method, params }) as Promise<T>;
}

export const TEMPLATES = ["", "python", "node", "web"] as const;
export const MODES = ["ask", "edits", "plan", "auto"] as const;
export const EFFORTS = ["low", "medium", "high", "xhigh", "ultra"] as const;

/** What the open session view keeps, changed by events. */
export interface OpenSession {
  session: Session;
  thought: string;
  /** The address the agent last opened in the sandbox browser during this view. */
  preview?: string;
}

export type CodeEvent = { kind?: string; [key: string]: unknown };

/** Applies one event to the list of session summaries. */
export function applyToList(list: SessionSummary[], ev: CodeEvent): SessionSummary[] {
  if (ev.kind === "session" && ev.session && typeof ev.session === "object") {
    const s = ev.session as SessionSummary;
    if (typeof s.id !== "string") return list;
    const rest = list.filter((x) => x.id !== s.id);
    return [s, ...rest].sort((a, b) => (b.updated ?? 0) - (a.updated ?? 0));
  }
  if (ev.kind === "removed" && typeof ev.session === "string") return list.filter((x) => x.id !== ev.session);
  return list;
}

const isBusyStatus = (status: string | undefined) => !!status && status !== "idle";

/** Applies one event to the open session; null when the event asks for a reload from the core. */
export function applyToOpen(open: OpenSession, ev: CodeEvent): OpenSession | null {
  const id = open.session.id;
  switch (ev.kind) {
    case "msg": {
      if (ev.session !== id || !ev.msg || typeof ev.msg !== "object") return open;
      const msg = ev.msg as Msg;
      const messages = [...open.session.messages];
      const at = messages.findIndex((m) => m.id === msg.id);
      if (at >= 0) messages[at] = msg;
      else messages.push(msg);
      return { ...open, session: { ...open.session, messages } };
    }
    case "msg_removed":
      if (ev.session !== id) return open;
      return { ...open, session: { ...open.session, messages: open.session.messages.filter((m) => m.id !== ev.id) } };
    case "session": {
      const s = ev.session as SessionSummary | undefined;
      if (!s || s.id !== id) return open;
      // A turn that ended has finished its checkpoint (and may have changed more than the
      // summary carries): the whole session is read again.
      if (isBusyStatus(open.session.status) && !isBusyStatus(s.status)) return null;
      return {
        ...open,
        thought: typeof s.thought === "string" ? s.thought : open.thought,
        session: {
          ...open.session,
          title: s.title,
          folder: s.folder,
          mode: s.mode,
          model: s.model,
          effort: s.effort,
          status: s.status,
          todos: Array.isArray(s.todos) ? s.todos : open.session.todos,
          can_undo_rewind: s.can_undo_rewind,
          stats: s.stats ?? open.session.stats,
          updated: s.updated,
        },
      };
    }
    case "todos":
      if (ev.session !== id || !Array.isArray(ev.todos)) return open;
      return { ...open, session: { ...open.session, todos: ev.todos as Todo[] } };
    case "preview":
      if (ev.session !== id || typeof ev.url !== "string" || !ev.url.trim()) return open;
      return { ...open, preview: ev.url.trim() };
    case "reload":
      return ev.session === id ? null : open;
    default:
      return open;
  }
}

/** The language highlight.js should use for a file, from its name. */
export function languageOf(path: string): string {
  const name = path.split("/").pop()?.toLowerCase() ?? "";
  if (name === "makefile") return "makefile";
  if (name === "dockerfile") return "dockerfile";
  const ext = name.includes(".") ? name.slice(name.lastIndexOf(".") + 1) : "";
  const map: Record<string, string> = {
    js: "javascript", mjs: "javascript", cjs: "javascript", jsx: "javascript",
    ts: "typescript", tsx: "typescript", py: "python", json: "json", sh: "bash", bash: "bash",
    c: "cpp", h: "cpp", cc: "cpp", cpp: "cpp", hpp: "cpp", cxx: "cpp", css: "css", scss: "scss",
    html: "xml", htm: "xml", xml: "xml", svg: "xml", md: "markdown", markdown: "markdown",
    rs: "rust", go: "go", java: "java", kt: "kotlin", rb: "ruby", php: "php", sql: "sql",
    yml: "yaml", yaml: "yaml", toml: "ini", ini: "ini", diff: "diff", patch: "diff", cs: "csharp",
  };
  return map[ext] ?? "plaintext";
}

