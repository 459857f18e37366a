// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../../api/bridge";
import { I18nContext, makeI18n, type LangCode } from "../../i18n";
import { drafts } from "./drafts";
import { FilesPane } from "./FilesPane";

// A project folder in memory that answers tree, read_text and save_text as the core does.
let files: Map<string, string>;
let saved: { path: string; content: string }[];

beforeEach(() => {
  files = new Map([
    ["a.py", "print('a')\n"],
    ["b.py", "print('b')\n"],
  ]);
  saved = [];
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (_url, init) => {
      const { method, params } = JSON.parse(String(init?.body ?? "{}")) as { method: string; params: { path?: string; content?: string } };
      const ok = (v: unknown) => new Response(JSON.stringify(v), { status: 200 });
      if (method === "tree") return ok([...files.keys()].map((p) => ({ name: p, path: p, dir: false, ignored: false })));
      if (method === "read_text") {
        const content = files.get(params.path ?? "");
        if (content === undefined) return new Response(JSON.stringify({ error: "no such file" }), { status: 422 });
        return ok({ path: params.path, size: content.length, content });
      }
      if (method === "save_text") {
        files.set(params.path!, params.content!);
        saved.push({ path: params.path!, content: params.content! });
        return ok({ ok: true });
      }
      return new Response(JSON.stringify({ error: `Not available yet: ${method}.` }), { status: 422 });
    },
  });
});

afterEach(cleanup);

// The pane as a view shows it; unmounting it is what a change of tab, view or surface does.
const pane = (lang: LangCode = "en") =>
  render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <FilesPane folder="app" refresh={0} onChanged={() => undefined} />
    </I18nContext.Provider>,
  );
const item = async (path: string) => {
  await waitFor(() => expect(document.querySelector(`[data-path='${path}']`)).not.toBeNull());
  return document.querySelector(`[data-path='${path}']`) as HTMLElement;
};
const editor = () => screen.findByTestId("file-editor") as Promise<HTMLTextAreaElement>;

async function typeInto(path: string, text: string) {
  fireEvent.click(await item(path));
  fireEvent.click(await screen.findByTestId("edit-file"));
  fireEvent.change(await editor(), { target: { value: text } });
}

describe("an unsaved edit in the file pane", () => {
  it("stays through another file, the pane's going and coming back, and marks the file as changed", async () => {
    const view = pane();
    await typeInto("a.py", "print('edited')\n");
    expect(screen.getByTestId("draft-mark").textContent).toBe("Unsaved changes");
    // Another file shows as it is, not in the editor.
    fireEvent.click(await item("b.py"));
    await waitFor(() => expect(screen.getByTestId("file-content").textContent).toContain("print('b')"));
    expect(screen.queryByTestId("file-editor")).toBeNull();
    // The tree marks the changed file, and only it.
    expect((await item("a.py")).querySelector("[data-testid=draft-dot]")?.textContent).toContain("Unsaved changes");
    expect((await item("b.py")).querySelector("[data-testid=draft-dot]")).toBeNull();
    fireEvent.click(await item("a.py"));
    expect((await editor()).value).toBe("print('edited')\n");
    // The pane goes (the user opens the chat) and comes back on the same file with the edit.
    view.unmount();
    pane();
    expect((await editor()).value).toBe("print('edited')\n");
    expect(saved).toEqual([]);
    expect(files.get("a.py")).toBe("print('a')\n");
  });

  it("asks before closing or cancelling throws it away, and goes without asking when nothing changed", async () => {
    pane();
    await typeInto("a.py", "changed");
    fireEvent.click(screen.getByTestId("close-file"));
    expect(screen.getByTestId("close-file-ask").textContent).toContain("Close “a.py” and throw away its unsaved changes?");
    // Keeping it leaves everything as it was.
    fireEvent.click(screen.getByTestId("close-file-no"));
    expect((await editor()).value).toBe("changed");
    fireEvent.click(screen.getByTestId("discard-draft"));
    expect(screen.getByTestId("discard-draft-ask").textContent).toContain("Throw away your unsaved changes to “a.py”?");
    fireEvent.click(screen.getByTestId("discard-draft-no"));
    fireEvent.click(screen.getByTestId("close-file"));
    fireEvent.click(screen.getByTestId("close-file-yes"));
    await waitFor(() => expect(screen.queryByTestId("file-viewer")).toBeNull());
    expect(drafts.get("app", "a.py")).toBeNull();
    // Opened again, it is the file as it is; an edit that changed nothing is left without a question.
    fireEvent.click(await item("a.py"));
    fireEvent.click(await screen.findByTestId("edit-file"));
    expect((await editor()).value).toBe("print('a')\n");
    fireEvent.click(screen.getByTestId("discard-draft"));
    await screen.findByTestId("file-content");
    expect(screen.queryByTestId("discard-draft-ask")).toBeNull();
  });

  it("is saved and then gone; a file changed meanwhile is written over only when the user says so", async () => {
    pane();
    await typeInto("a.py", "mine");
    fireEvent.click(screen.getByTestId("save-file"));
    await screen.findByTestId("file-content");
    expect(saved).toEqual([{ path: "a.py", content: "mine" }]);
    expect(drafts.get("app", "a.py")).toBeNull();
    expect(screen.queryByTestId("draft-mark")).toBeNull();

    fireEvent.click(screen.getByTestId("edit-file"));
    fireEvent.change(await editor(), { target: { value: "mine again" } });
    // The agent writes the file while the edit waits.
    files.set("a.py", "the agent's\n");
    fireEvent.click(screen.getByTestId("save-file"));
    const ask = await screen.findByTestId("save-over-ask");
    expect(ask.textContent).toContain("“a.py” has changed since you began editing it. Save your version over it?");
    expect(saved).toHaveLength(1);
    fireEvent.click(screen.getByText("Keep editing"));
    expect(screen.getByTestId("draft-stale").textContent).toContain("has changed since you began editing it");
    expect(files.get("a.py")).toBe("the agent's\n");
    fireEvent.click(screen.getByTestId("save-file"));
    fireEvent.click(await screen.findByTestId("save-over-yes"));
    await screen.findByTestId("file-content");
    expect(saved.at(-1)).toEqual({ path: "a.py", content: "mine again" });
  });

  it("of a file gone meanwhile still shows, with the failure, and a save writes the file anew", async () => {
    const view = pane();
    await typeInto("b.py", "kept anyway");
    view.unmount();
    files.delete("b.py");
    pane();
    expect((await editor()).value).toBe("kept anyway");
    expect((await screen.findByRole("alert")).textContent).toBe("no such file");
    fireEvent.click(screen.getByTestId("save-file"));
    await screen.findByTestId("file-content");
    expect(saved).toEqual([{ path: "b.py", content: "kept anyway" }]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("says so when the page's storage refuses it, and still keeps it while the page lives", async () => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (this: Storage, key: string, value: string) {
      if (key.startsWith("velk.code.draft:")) throw new DOMException("full", "QuotaExceededError");
      return setItem.call(this, key, value);
    };
    try {
      const view = pane("de");
      await typeInto("a.py", "zu groß");
      expect(screen.getByTestId("draft-unkept").textContent).toBe("Der Speicher der Seite hat diese Bearbeitung abgelehnt: Sie bleibt nur, bis die Seite neu geladen wird.");
      view.unmount();
      pane("de");
      expect((await editor()).value).toBe("zu groß");
    } finally {
      Storage.prototype.setItem = setItem;
      act(() => drafts.drop("app", "a.py"));
    }
  });
});
