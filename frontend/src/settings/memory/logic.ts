// What the memory tab computes from the core's answers, kept apart from the views for tests.

export interface MemoryNote {
  id: string;
  title: string;
  kind: string;
  status: string;
  updated: string;
  tags: string[];
  web: boolean;
}

export interface MemoryOverview {
  vault_path: string;
  core: MemoryNote[];
  lessons: MemoryNote[];
  tasks: MemoryNote[];
  notes: MemoryNote[];
  playbook: MemoryNote[];
}

export type SectionKey = "core" | "playbook" | "lessons" | "tasks" | "notes";
/** The vault's reading order. */
export const SECTION_ORDER: readonly SectionKey[] = ["core", "playbook", "lessons", "tasks", "notes"];

export interface UpkeepReport {
  finished: string;
  model: string;
  merged: number;
  improved: number;
  removed: number;
  notes_merged: number;
  notes_condensed: number;
  notes_removed: number;
  recipes: number;
  archived_tasks: number;
  summary: string;
  backup: string;
  created: string[];
  undone: boolean;
}

export interface UpkeepStatus {
  running: boolean;
  vault: string;
  last_run: string | null;
  report: UpkeepReport | null;
  error: string;
}

/** A proposal (a recipe learned from web content) waits for the user's yes. */
export function isProposal(note: MemoryNote): boolean {
  return note.status === "vorschlag";
}

/** The counters of a report in the order the tab shows them. */
export function reportCounts(r: UpkeepReport): number[] {
  return [r.merged, r.improved, r.removed, r.notes_merged, r.notes_condensed, r.notes_removed, r.recipes, r.archived_tasks];
}

/** Whether the undo button makes sense: a report that is not undone yet and changed something. */
export function canUndo(status: UpkeepStatus | null): boolean {
  if (!status || status.running || !status.report || status.report.undone || status.report.backup === "") return false;
  return reportCounts(status.report).some((n) => n > 0) || status.report.created.length > 0;
}

/** The status carried by a "memory-event" for this vault, if it is one. */
export function statusFromEvent(payload: unknown, vault: string | null): UpkeepStatus | null {
  if (!payload || typeof payload !== "object") return null;
  const e = payload as { kind?: unknown; status?: unknown };
  if (e.kind !== "upkeep" || !e.status || typeof e.status !== "object") return null;
  const s = e.status as UpkeepStatus;
  if (typeof s.running !== "boolean") return null;
  if (vault !== null && s.vault !== vault) return null;
  return s;
}

/** A time text of the core shown in the user's locale; the text itself when it does not read. */
export function formatTime(text: string | null, locale: string): string | null {
  if (!text) return null;
  const t = Date.parse(text);
  if (Number.isNaN(t)) return text;
  return new Date(t).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}
