// The unsaved edits of the code view's files, one per project folder and file. They outlive the
// editor: a change of file, tab, view or surface, a reload of the page, a quit and a crash keep
// them, until the user saves or discards one. The program keeps them (a private file of its data
// folder that no sync takes along), so they are back after a restart; the page's session storage
// holds them too, for the page's own quick reads and a reload. The browser itself never writes a
// file's text (which may hold a secret) to disk.
import { useSyncExternalStore } from "react";
import { safeSessionStorage, type StorageLike } from "./kept";

/** Where the program keeps the drafts: each change goes there, and a start reads them back. */
export type DraftKeeper = {
  list: () => Promise<{ folder: string; path: string; text: string; base: string }[]>;
  save: (folder: string, path: string, d: Draft) => Promise<unknown>;
  drop: (folder: string, path: string) => Promise<unknown>;
};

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

  // The program's copy: per draft the value still to send, and which ones are on their way (one
  // call per draft at a time, so the last edit is the one that stays).
  private pending = new Map<string, { folder: string; path: string; d: Draft | null }>();
  private sending = new Set<string>();
  // The drafts whose last change the program refused, with its reason.
  private refused = new Map<string, string>();

  constructor(
    private storage: () => StorageLike | null = safeSessionStorage,
    private keeper: DraftKeeper | null = null,
  ) {}

  /** Hands every later change to the program's keeper (the page's drafts get it at start). */
  keepWith(keeper: DraftKeeper | null) {
    this.keeper = keeper;
  }

  /** Sends the latest value of one draft; a call already on its way sends it after itself. */
  private send(folder: string, path: string, d: Draft | null) {
    const keeper = this.keeper;
    if (!keeper) return;
    const key = keyOf(folder, path);
    this.pending.set(key, { folder, path, d });
    if (this.sending.has(key)) return;
    const next = () => {
      const job = this.pending.get(key);
      if (!job) {
        this.sending.delete(key);
        return;
      }
      this.pending.delete(key);
      this.sending.add(key);
      const call = job.d ? keeper.save(job.folder, job.path, job.d) : keeper.drop(job.folder, job.path);
      call.then(
        () => {
          if (this.refused.delete(key)) this.changed();
        },
        (err: unknown) => {
          this.refused.set(key, err instanceof Error ? err.message : String(err));
          this.changed();
        },
      ).finally(next);
    };
    next();
  }

  /** Whether every change went to the program (none is on its way). */
  settled(): boolean {
    return this.sending.size === 0 && this.pending.size === 0;
  }

  /** The program's reason for not keeping the draft's last change, or null. */
  refusal(folder: string, path: string): string | null {
    return this.refused.get(keyOf(folder, path)) ?? null;
  }

  /**
   * Takes the drafts the program kept (from before a quit or a crash) that the page does not hold,
   * and gives the program the ones only the page holds. A draft the page holds is the newer one.
   */
  async restore(): Promise<void> {
    const keeper = this.keeper;
    if (!keeper) return;
    let kept: Awaited<ReturnType<DraftKeeper["list"]>>;
    try {
      kept = await keeper.list();
    } catch {
      return;
    }
    if (!Array.isArray(kept)) return;
    const known = new Map<string, Draft>();
    let added = false;
    for (const k of kept) {
      if (!k || typeof k.folder !== "string" || typeof k.path !== "string" || typeof k.text !== "string" || typeof k.base !== "string") continue;
      known.set(keyOf(k.folder, k.path), { text: k.text, base: k.base });
      if (this.get(k.folder, k.path) || this.pending.has(keyOf(k.folder, k.path))) continue;
      this.store(k.folder, k.path, { text: k.text, base: k.base });
      added = true;
    }
    for (const [f, p, d] of this.entries()) {
      const there = known.get(keyOf(f, p));
      if (!there || there.text !== d.text || there.base !== d.base) this.send(f, p, d);
    }
    if (added) this.changed();
  }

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

  /** Writes one draft (null removes it) here and in the program; false when the page's storage
   * refused it. */
  private write(folder: string, path: string, d: Draft | null): boolean {
    this.send(folder, path, d);
    return this.store(folder, path, d);
  }

  /** Writes one draft in the page only. */
  private store(folder: string, path: string, d: Draft | null): boolean {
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
