// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../../api/bridge";
import { I18nContext, makeI18n, type LangCode } from "../../i18n";
import { baseFolder, copyPath, FilesPane, movedPath } from "./FilesPane";

// A project folder held in memory, answering tree, read_text and fs as the core does (a rename or
// copy onto something that exists, or a new file where one is, fails with the core's text).
let entries: Map<string, "dir" | "file">;
let calls: Record<string, unknown>[];

function parent(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash > 0 ? path.slice(0, slash) : "";
}

function answer(method: string, p: Record<string, unknown>): unknown {
  const path = String(p.path ?? "");
  if (method === "tree") {
    return [...entries]
      .filter(([e]) => parent(e) === path)
      .map(([e, kind]) => ({ name: e.slice(e.lastIndexOf("/") + 1), path: e, dir: kind === "dir", ignored: false }));
  }
  if (method === "read_text") return { path, size: 2, content: `# ${path}` };
  if (method !== "fs") throw new Error(`Not available yet: ${method}.`);
  calls.push(p);
  const to = String(p.to ?? "");
  const exists = (e: string) => entries.has(e);
  const taken = (e: string) => new Error(`"${e.slice(e.lastIndexOf("/") + 1)}" already exists. Choose another name.`);
  const under = (root: string) => [...entries.keys()].filter((e) => e === root || e.startsWith(`${root}/`));
  const parents = (e: string) => {
    for (let d = parent(e); d; d = parent(d)) entries.set(d, "dir");
  };
  switch (p.op) {
    case "touch":
      if (exists(path)) throw taken(path);
      parents(path);
      entries.set(path, "file");
      break;
    case "mkdir":
      parents(path);
      entries.set(path, "dir");
      break;
    case "rename":
    case "copy": {
      if (exists(to)) throw taken(to);
      parents(to);
      for (const e of under(path)) {
        const kind = entries.get(e)!;
        if (p.op === "rename") entries.delete(e);
        entries.set(to + e.slice(path.length), kind);
      }
      break;
    }
    case "delete":
      for (const e of under(path)) entries.delete(e);
      break;
    default:
      throw new Error("unknown op");
  }
  return { ok: true };
}

// The pane as the folder view holds it: each change bumps the tree's refresh, as the files event does.
function Pane() {
  const [refresh, setRefresh] = useState(0);
  return <FilesPane folder="app" refresh={refresh} onChanged={() => setRefresh((n) => n + 1)} />;
}

const ui = (lang: LangCode = "en") => render(<I18nContext.Provider value={makeI18n(lang)}>{<Pane />}</I18nContext.Provider>);
const item = (path: string) => document.querySelector(`[data-testid=files-pane] [data-path='${path}']`) as HTMLElement | null;
const shown = (path: string) => waitFor(() => expect(item(path)).not.toBeNull());
const gone = (path: string) => waitFor(() => expect(item(path)).toBeNull());
const typePath = (value: string) => {
  fireEvent.change(screen.getByTestId("fs-path"), { target: { value } });
  fireEvent.click(screen.getByTestId("fs-apply"));
};

beforeEach(() => {
  entries = new Map([
    ["src", "dir"],
    ["src/main.py", "file"],
    ["README.md", "file"],
  ]);
  calls = [];
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (_url, init) => {
      const body = JSON.parse(String(init?.body ?? "{}")) as { method: string; params: Record<string, unknown> };
      try {
        return new Response(JSON.stringify(answer(body.method, body.params ?? {})), { status: 200 });
      } catch (e) {
        return new Response(JSON.stringify({ error: (e as Error).message }), { status: 422 });
      }
    },
  });
});

afterEach(cleanup);

describe("the file pane's paths", () => {
  it("put new things into the picked folder or beside the picked file, and name copies beside the original", () => {
    expect(baseFolder(null)).toBe("");
    expect(baseFolder({ path: "src", dir: true })).toBe("src");
    expect(baseFolder({ path: "src/lib/a.py", dir: false })).toBe("src/lib");
    expect(baseFolder({ path: "README.md", dir: false })).toBe("");
    expect(copyPath("src/main.py")).toBe("src/main-copy.py");
    expect(copyPath("src")).toBe("src-copy");
    expect(copyPath("a.b/Makefile")).toBe("a.b/Makefile-copy");
    expect(copyPath(".env")).toBe(".env-copy");
    expect(movedPath("src/main.py", "src", "lib")).toBe("lib/main.py");
    expect(movedPath("src2/x", "src", "lib")).toBe("src2/x");
    expect(movedPath("src", "src", "lib")).toBe("lib");
  });
});

describe("the file pane changes the tree", () => {
  it("makes a folder and a file in it, each through fs, and opens the new file", async () => {
    ui();
    await shown("src");
    fireEvent.click(screen.getByTestId("new-dir"));
    typePath("docs");
    await shown("docs");
    fireEvent.click(item("docs")!);
    fireEvent.click(screen.getByTestId("new-file"));
    // The new file's path starts in the picked folder.
    expect((screen.getByTestId("fs-path") as HTMLInputElement).value).toBe("docs/");
    typePath("docs/guide.md");
    await shown("docs/guide.md");
    await waitFor(() => expect(screen.getByTestId("file-viewer").textContent).toContain("docs/guide.md"));
    expect(calls).toEqual([
      { folder: "app", path: "docs", op: "mkdir" },
      { folder: "app", path: "docs/guide.md", op: "touch" },
    ]);
  });

  it("renames the picked file, and the open viewer follows it", async () => {
    ui();
    await shown("README.md");
    fireEvent.click(item("README.md")!);
    await screen.findByTestId("file-viewer");
    fireEvent.click(screen.getByTestId("rename-entry"));
    expect((screen.getByTestId("fs-path") as HTMLInputElement).value).toBe("README.md");
    typePath("docs/README.md");
    await shown("docs");
    await gone("README.md");
    expect(calls).toEqual([{ folder: "app", path: "README.md", op: "rename", to: "docs/README.md" }]);
    await waitFor(() => expect(screen.getByTestId("file-viewer").textContent).toContain("docs/README.md"));
  });

  it("copies a folder under the offered name and keeps the original", async () => {
    ui();
    await shown("src");
    fireEvent.click(item("src")!);
    fireEvent.click(screen.getByTestId("copy-entry"));
    fireEvent.click(screen.getByTestId("fs-apply"));
    await shown("src-copy");
    expect(item("src")).not.toBeNull();
    expect(calls).toEqual([{ folder: "app", path: "src", op: "copy", to: "src-copy" }]);
    expect(entries.get("src-copy/main.py")).toBe("file");
  });

  it("deletes only after the question is answered, and closes a viewer inside what went", async () => {
    ui();
    await shown("src");
    fireEvent.click(item("src")!);
    await shown("src/main.py");
    fireEvent.click(item("src/main.py")!);
    await screen.findByTestId("file-viewer");
    fireEvent.click(item("src")!);
    fireEvent.click(screen.getByTestId("delete-entry"));
    // A folder's question says that everything in it goes.
    expect(screen.getByText("Delete the folder “src” with everything in it?")).toBeTruthy();
    expect(calls).toEqual([]);
    fireEvent.click(screen.getByText("Cancel"));
    expect(calls).toEqual([]);
    fireEvent.click(screen.getByTestId("delete-entry"));
    fireEvent.click(screen.getByTestId("delete-entry-yes"));
    await gone("src");
    expect(calls).toEqual([{ folder: "app", path: "src", op: "delete" }]);
    expect(screen.queryByTestId("file-viewer")).toBeNull();
    expect(screen.queryByTestId("file-actions")).toBeNull();
  });

  it("shows the core's refusal, keeps the form for another name and changes nothing", async () => {
    ui();
    await shown("README.md");
    fireEvent.click(item("README.md")!);
    fireEvent.click(screen.getByTestId("rename-entry"));
    typePath("src");
    expect((await screen.findByTestId("fs-error")).textContent).toBe('"src" already exists. Choose another name.');
    expect(screen.getByTestId("fs-form")).toBeTruthy();
    expect(entries.has("README.md")).toBe(true);
    // Escape leaves the form, from its button too; the next change starts without the old error.
    fireEvent.keyDown(screen.getByTestId("fs-apply"), { key: "Escape" });
    fireEvent.click(screen.getByTestId("new-file"));
    expect(screen.queryByTestId("fs-error")).toBeNull();
  });

  it("asks in the user's language", async () => {
    ui("de");
    await shown("README.md");
    fireEvent.click(item("README.md")!);
    fireEvent.click(screen.getByTestId("delete-entry"));
    expect(screen.getByText("„README.md“ löschen?")).toBeTruthy();
    expect(screen.getByTestId("rename-entry").textContent).toBe("Umbenennen");
  });
});
