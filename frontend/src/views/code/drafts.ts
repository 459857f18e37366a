// The unsaved edits of the code view's files, one per project folder and file. They outlive the
// editor: a change of file, tab, view or surface and a reload of the page keep them, until the user
// saves or discards one. They live in the page's session storage, which a reload keeps and the end
// of the window's session clears, so a file's text (which may hold a secret) is never written to
// disk by the browser on its own.
import { useSyncExternalStore } from "react";
import { safeSessionStorage, type StorageLike } from "./kept";

/** An edit of one file: the text as the user left it, and the file's text it began from. */
export type Draft = { text: string; base: string };

const PREFIX = "velk.code.draft:";

function keyOf(folder: string, path: string): string {
  return PREFIX + JSON.stringify([folder, path]);
}

function entryOf(key: string, raw: string | null): [string, string, Draft] | null {
  if (!key.startsWith(PREFIX) || raw === null) return null;
  try {
    const where = JSON.parse(key.slice(PREFIX.length)) as unknown;
    const d = JSON.parse(raw) as Partial<Draft> | null;
    if (!Array.isArray(where) || where.length !== 2 || typeof where[0] !== "string" || typeof where[1] !== "string") return null;
    if (!d || typeof d.text !== "string" || typeof d.base !== "string") return null;
    return [where[0], where[1], { text: d.text, base: d.base }];
  } catch {
    return null;
  }
}

/** Whether a draft holds something the file does not. */
export function isChanged(d: Draft | null | undefined): boolean {
  return !!d && d.text !== d.base;
}

/** `path` is `root` or lies inside it. */
function within(path: string, root: string): boolean {
  return path === root || path.startsWith(`${root}/`);
}

export class DraftStore {
  // The storage holds the drafts; a draft it refused (full, or not allowed) lives here instead,
  // for as long as the page does.
  private unkept = new Map<string, Draft>();
  private listeners = new Set<() => void>();
  private version = 0;

  constructor(private storage: () => StorageLike | null = safeSessionStorage) {}

  /** Every draft: [folder, path, draft]. */
  private entries(): [string, string, Draft][] {
    const out = new Map<string, [string, string, Draft]>();
    const s = this.storage();
    try {
      for (let i = 0; s && i < s.length; i++) {
        const key = s.key(i);
        const e = key ? entryOf(key, s.getItem(key)) : null;
        if (e && key) out.set(key, e);
      }
    } catch {
      // A storage that refuses to be read holds no drafts for us.
    }
    for (const [key, d] of this.unkept) {
      const e = entryOf(key, JSON.stringify(d));
      if (e) out.set(key, e);
    }
    return [...out.values()];
  }

  private changed() {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  /** Writes one draft (null removes it); false when the storage refused it. */
  private write(folder: string, path: string, d: Draft | null): boolean {
    const key = keyOf(folder, path);
    this.unkept.delete(key);
    try {
      const s = this.storage();
      if (!s) throw new Error("no storage");
      if (d) s.setItem(key, JSON.stringify(d));
      else s.removeItem(key);
      return true;
    } catch {
      if (d) this.unkept.set(key, { text: d.text, base: d.base });
      return false;
    }
  }

  get(folder: string, path: string): Draft | null {
    const key = keyOf(folder, path);
    const kept = this.unkept.get(key);
    if (kept) return kept;
    try {
      return entryOf(key, this.storage()?.getItem(key) ?? null)?.[2] ?? null;
    } catch {
      return null;
    }
  }

  /** Keeps the draft; false when it lasts only as long as this page (the storage refused it). */
  put(folder: string, path: string, d: Draft): boolean {
    const kept = this.write(folder, path, d);
    this.changed();
    return kept;
  }

  /** Whether the draft of the file survives a reload of the page. */
  kept(folder: string, path: string): boolean {
    return !this.unkept.has(keyOf(folder, path));
  }

  /** Throws the draft of one file away. */
  drop(folder: string, path: string): void {
    this.dropWhere(folder, (p) => p === path);
  }

  /** Throws away the drafts of a deleted file or folder and everything in it. */
  dropWithin(folder: string, root: string): void {
    this.dropWhere(folder, (p) => within(p, root));
  }

  /** Throws away every draft of a deleted project folder. */
  dropFolder(folder: string): void {
    this.dropWhere(folder, () => true);
  }

  private dropWhere(folder: string, hit: (path: string) => boolean) {
    const gone = this.entries().filter(([f, p]) => f === folder && hit(p));
    for (const [, p] of gone) this.write(folder, p, null);
    if (gone.length > 0) this.changed();
  }

  /** The drafts follow a file or folder that was renamed from `from` to `to`. */
  move(folder: string, from: string, to: string): void {
    if (from === to) return;
    this.relocate((f, p) => (f === folder && within(p, from) ? [f, to + p.slice(from.length)] : null));
  }

  /** The drafts follow a project folder that was renamed. */
  renameFolder(from: string, to: string): void {
    if (from === to) return;
    this.relocate((f, p) => (f === from ? [to, p] : null));
  }

  /** Moves every draft that `where` gives a new place: all are taken away first, so one that moves
   * onto the old place of another is not lost. */
  private relocate(where: (folder: string, path: string) => [string, string] | null) {
    const moving = this.entries().flatMap(([f, p, d]) => {
      const next = where(f, p);
      return next ? [{ f, p, d, next }] : [];
    });
    for (const m of moving) this.write(m.f, m.p, null);
    for (const m of moving) this.write(m.next[0], m.next[1], m.d);
    if (moving.length > 0) this.changed();
  }

  /** The files of the folder whose drafts hold unsaved changes, sorted. */
  changedPaths(folder: string): string[] {
    return this.entries()
      .filter(([f, , d]) => f === folder && isChanged(d))
      .map(([, p]) => p)
      .sort();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): number => this.version;
}

/** The page's drafts. */
export const drafts = new DraftStore();

/** The draft of one file, current with every change of the store. */
export function useDraft(folder: string, path: string, store: DraftStore = drafts): Draft | null {
  useSyncExternalStore(store.subscribe, store.snapshot);
  return store.get(folder, path);
}

/** The files of a folder with unsaved changes. */
export function useChangedPaths(folder: string, store: DraftStore = drafts): string[] {
  useSyncExternalStore(store.subscribe, store.snapshot);
  return store.changedPaths(folder);
}
