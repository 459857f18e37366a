import { describe, expect, it } from "vitest";
import { DraftStore, isChanged } from "./drafts";
import type { StorageLike } from "./kept";

/** A page's session storage in memory; `refuse` makes every write fail as a full storage does. */
class MemoryStorage implements StorageLike {
  items = new Map<string, string>();
  refuse = false;
  get length() {
    return this.items.size;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.refuse) throw new DOMException("full", "QuotaExceededError");
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

const page = () => {
  const storage = new MemoryStorage();
  return { storage, store: new DraftStore(() => storage) };
};

describe("the code view's drafts", () => {
  it("are kept per project folder and file and outlive a reload of the page", () => {
    const { storage, store } = page();
    store.put("app", "src/main.py", { text: "print(2)", base: "print(1)" });
    store.put("app", "README.md", { text: "# same", base: "# same" });
    store.put("other", "src/main.py", { text: "x", base: "y" });
    // A reload: a new store over the same storage.
    const again = new DraftStore(() => storage);
    expect(again.get("app", "src/main.py")).toEqual({ text: "print(2)", base: "print(1)" });
    expect(again.get("other", "src/main.py")).toEqual({ text: "x", base: "y" });
    expect(again.get("app", "nothing.txt")).toBeNull();
    // A draft that holds what the file holds is no change.
    expect(again.changedPaths("app")).toEqual(["src/main.py"]);
    expect(isChanged(again.get("app", "README.md"))).toBe(false);
    expect(again.changedPaths("other")).toEqual(["src/main.py"]);
  });

  it("tell their listeners of every change, and are gone once dropped, from the storage too", () => {
    const { storage, store } = page();
    let told = 0;
    const off = store.subscribe(() => told++);
    store.put("app", "a.txt", { text: "1", base: "0" });
    store.put("app", "lib/b.txt", { text: "1", base: "0" });
    store.put("app", "lib/c/d.txt", { text: "1", base: "0" });
    store.put("app", "library.txt", { text: "1", base: "0" });
    store.put("web", "a.txt", { text: "1", base: "0" });
    expect(told).toBe(5);
    store.drop("app", "a.txt");
    expect(store.get("app", "a.txt")).toBeNull();
    // A deleted folder takes the drafts inside it, not those of a name that only starts alike.
    store.dropWithin("app", "lib");
    expect(store.changedPaths("app")).toEqual(["library.txt"]);
    store.dropFolder("app");
    expect(store.changedPaths("app")).toEqual([]);
    expect(new DraftStore(() => storage).changedPaths("web")).toEqual(["a.txt"]);
    expect(told).toBe(8);
    // Dropping what is not there tells nobody.
    store.drop("app", "a.txt");
    expect(told).toBe(8);
    off();
    store.put("app", "a.txt", { text: "2", base: "0" });
    expect(told).toBe(8);
  });

  it("follow a renamed file, folder or project folder", () => {
    const { storage, store } = page();
    store.put("app", "src/main.py", { text: "main", base: "" });
    store.put("app", "src/lib/util.py", { text: "util", base: "" });
    store.put("app", "srcs.txt", { text: "srcs", base: "" });
    store.put("app", "notes.md", { text: "notes", base: "" });
    store.move("app", "notes.md", "docs/notes.md");
    store.move("app", "src", "lib");
    const reloaded = new DraftStore(() => storage);
    expect(reloaded.changedPaths("app")).toEqual(["docs/notes.md", "lib/lib/util.py", "lib/main.py", "srcs.txt"]);
    expect(reloaded.get("app", "lib/main.py")?.text).toBe("main");
    reloaded.renameFolder("app", "app2");
    expect(reloaded.changedPaths("app")).toEqual([]);
    expect(new DraftStore(() => storage).get("app2", "lib/lib/util.py")?.text).toBe("util");
  });

  it("stay for the page's life when the storage refuses them, and say so", () => {
    const { storage, store } = page();
    expect(store.put("app", "a.txt", { text: "kept", base: "" })).toBe(true);
    storage.refuse = true;
    expect(store.put("app", "big.txt", { text: "x".repeat(1000), base: "" })).toBe(false);
    expect(store.kept("app", "big.txt")).toBe(false);
    expect(store.get("app", "big.txt")?.text).toBe("x".repeat(1000));
    expect(store.changedPaths("app")).toEqual(["a.txt", "big.txt"]);
    // A page with no storage at all still keeps them while it lives.
    const none = new DraftStore(() => null);
    expect(none.put("app", "a.txt", { text: "1", base: "0" })).toBe(false);
    expect(none.get("app", "a.txt")?.text).toBe("1");
    none.drop("app", "a.txt");
    expect(none.get("app", "a.txt")).toBeNull();
  });

  it("read past what is no draft of theirs in the storage", () => {
    const { storage, store } = page();
    storage.items.set("velk.surface", "code");
    storage.items.set('velk.code.draft:["app","bad.txt"]', "{not json");
    storage.items.set('velk.code.draft:["app","short.txt"]', JSON.stringify({ text: "no base" }));
    storage.items.set("velk.code.draft:app", JSON.stringify({ text: "a", base: "b" }));
    storage.items.set('velk.code.draft:["app","ok.txt"]', JSON.stringify({ text: "a", base: "b" }));
    expect(store.changedPaths("app")).toEqual(["ok.txt"]);
    expect(store.get("app", "bad.txt")).toBeNull();
    expect(store.get("app", "short.txt")).toBeNull();
  });
});

/** The program's keeper in memory: what it holds, and each call it was given, answered by hand. */
function keeper() {
  const held = new Map<string, { folder: string; path: string; text: string; base: string }>();
  const calls: { kind: "save" | "drop"; folder: string; path: string; text?: string; resolve: () => void; reject: (e: Error) => void }[] = [];
  const k = {
    list: async () => [...held.values()],
    save: (folder: string, path: string, d: { text: string; base: string }) =>
      new Promise<unknown>((resolve, reject) =>
        calls.push({ kind: "save", folder, path, text: d.text, reject, resolve: () => (held.set(`${folder}\0${path}`, { folder, path, ...d }), resolve(null)) }),
      ),
    drop: (folder: string, path: string) =>
      new Promise<unknown>((resolve, reject) => calls.push({ kind: "drop", folder, path, reject, resolve: () => (held.delete(`${folder}\0${path}`), resolve(null)) })),
  };
  return { held, calls, k };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe("the code view's drafts, kept by the program", () => {
  it("go to the program one call at a time per file, the last edit last, and a save or discard drops them there", async () => {
    const { storage } = page();
    const { held, calls, k } = keeper();
    const store = new DraftStore(() => storage, k);
    store.put("app", "a.py", { text: "1", base: "0" });
    store.put("app", "a.py", { text: "12", base: "0" });
    store.put("app", "a.py", { text: "123", base: "0" });
    expect(calls.map((c) => c.text)).toEqual(["1"]);
    expect(store.settled()).toBe(false);
    calls[0].resolve();
    await tick();
    // The edits in between are passed over: only the newest one is sent next.
    expect(calls.map((c) => c.text)).toEqual(["1", "123"]);
    calls[1].resolve();
    await tick();
    expect(store.settled()).toBe(true);
    expect(held.get("app\0a.py")?.text).toBe("123");
    store.drop("app", "a.py");
    expect(calls[2].kind).toBe("drop");
    calls[2].resolve();
    await tick();
    expect(held.size).toBe(0);
  });

  it("says when the program refused an edit, until a later one is kept", async () => {
    const { storage } = page();
    const { calls, k } = keeper();
    const store = new DraftStore(() => storage, k);
    store.put("app", "a.py", { text: "big", base: "" });
    calls[0].reject(new Error("draft_too_large"));
    await tick();
    expect(store.refusal("app", "a.py")).toBe("draft_too_large");
    store.put("app", "a.py", { text: "small", base: "" });
    calls[1].resolve();
    await tick();
    expect(store.refusal("app", "a.py")).toBeNull();
  });

  it("come back from the program after a restart, and the page's newer ones win and reach the program", async () => {
    const { k, held, calls } = keeper();
    held.set("app\0a.py", { folder: "app", path: "a.py", text: "kept", base: "old" });
    held.set("app\0b.py", { folder: "app", path: "b.py", text: "program's", base: "old" });
    // The page after a reload still holds its own b.py and a c.py the program never got.
    const { storage } = page();
    const before = new DraftStore(() => storage);
    before.put("app", "b.py", { text: "page's", base: "old" });
    before.put("app", "c.py", { text: "only here", base: "old" });
    const store = new DraftStore(() => storage, k);
    let changes = 0;
    store.subscribe(() => changes++);
    await store.restore();
    expect(store.get("app", "a.py")).toEqual({ text: "kept", base: "old" });
    expect(store.get("app", "b.py")).toEqual({ text: "page's", base: "old" });
    expect(store.changedPaths("app")).toEqual(["a.py", "b.py", "c.py"]);
    expect(changes).toBeGreaterThan(0);
    expect(calls.map((c) => [c.kind, c.path, c.text])).toEqual([
      ["save", "b.py", "page's"],
      ["save", "c.py", "only here"],
    ]);
  });
});
