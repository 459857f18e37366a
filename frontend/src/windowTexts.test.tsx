// @vitest-environment jsdom
// What the window says is said in the user's language and drawn with the fonts it has: a note
// follows a language switch, failures the core names by a bare word are put into words, a
// session the core titled in another language is named in the window's own, the code search's
// options say what they do, and no control depends on an emoji font the computer lacks.
import fs from "node:fs";
import path from "node:path";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { configureBridge } from "./api/bridge";
import { closeEvents, setEventSourceFactory } from "./api/events";
import { ErrorNote } from "./components/States";
import { I18nContext, makeI18n, type LangCode } from "./i18n";
import { FilesPane } from "./views/code/FilesPane";
import { sessionTitle } from "./views/code/sessionTitle";
import { FakeEventSource, fakeCore } from "./settings/testCore";

beforeEach(() => {
  localStorage.clear();
  setEventSourceFactory(() => new FakeEventSource());
});
afterEach(() => {
  closeEvents();
  cleanup();
});

/** A core that keeps the settings record and the language the window sets. */
function core() {
  const settings: Record<string, unknown> = { language: "en", ui_theme: "light", api_keys: {} };
  fakeCore({
    get_settings: () => [200, settings],
    get_language_info: () => [200, { system: "en", resolved: settings.language }],
    set_language: (a) => [200, Object.assign(settings, { language: a.language })],
    list_chats: () => [200, []],
    list_projects: () => [200, [{ id: "default", name: "General", active: true, is_default: true, notes: 0 }]],
  });
}

describe("the window's words", () => {
  it("says “Saved” in the language the user just switched to", async () => {
    core();
    render(<App />);
    fireEvent.click(await screen.findByTestId("open-settings"));
    fireEvent.click(await screen.findByRole("tab", { name: "Appearance" }));
    fireEvent.change(await screen.findByTestId("language-select"), { target: { value: "de" } });
    const tab = await screen.findByTestId("tab-appearance");
    await waitFor(() => expect(within(tab).getByRole("status").textContent).toBe("Gespeichert"));
    fireEvent.change(screen.getByTestId("language-select"), { target: { value: "en" } });
    await waitFor(() => expect(within(tab).getByRole("status").textContent).toBe("Saved"));
    expect(tab.textContent).not.toContain("Gespeichert");
  });

  it.each([
    ["de", "not signed in", "Bitte zuerst unter Einstellungen → VELK Cloud anmelden."],
    ["en", "not signed in", "Please sign in under Settings → VELK Cloud first."],
    ["zh", "not signed in", "请先在 设置 → VELK Cloud 中登录。"],
    ["de", "http_503", "http_503"],
  ])("puts the core's bare failure into words: %s %s", (lang, failure, shown) => {
    render(
      <I18nContext.Provider value={makeI18n(lang as LangCode)}>
        <ErrorNote message={failure} />
      </I18nContext.Provider>,
    );
    expect(screen.getByRole("alert").textContent).toContain(shown);
  });

  it.each([
    ["de", "New session", "Neue Sitzung"],
    ["en", "Neue Sitzung", "New session"],
    ["fr", "Nueva sesión", "Nouvelle session"],
    ["de", "Fix the login", "Fix the login"],
  ])("names an untitled session in the window's language: %s %s", (lang, title, shown) => {
    expect(sessionTitle(makeI18n(lang as LangCode).t, title, "s1")).toBe(shown);
  });

  it("labels the code search's options in words the user can read and a screen reader can name", () => {
    configureBridge({ baseUrl: "", token: "t", fetch: async () => new Response(JSON.stringify([]), { status: 200 }) });
    render(
      <I18nContext.Provider value={makeI18n("de")}>
        <FilesPane folder="app" refresh={0} onChanged={() => undefined} />
      </I18nContext.Provider>,
    );
    expect(screen.getByRole("checkbox", { name: "Regulärer Ausdruck" })).toBeTruthy();
    expect(screen.getByRole("checkbox", { name: "Groß-/Kleinschreibung" })).toBeTruthy();
    expect(screen.getByTestId("files-pane").textContent).not.toMatch(/\.\*|Aa/);
  });

  // Debian's fonts (DejaVu) draw the symbols the window uses; pictographs need an emoji font it
  // does not have, so the window draws those as icons.
  it("uses no pictograph that needs an emoji font", () => {
    const root = path.resolve(__dirname);
    const found: string[] = [];
    const walk = (dir: string) => {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) walk(p);
        else if (/\.(ts|tsx)$/.test(e.name) && !/\.test\.tsx?$/.test(e.name)) {
          const text = fs.readFileSync(p, "utf8");
          for (const m of text.matchAll(/[\u{1F000}-\u{1FAFF}]/gu)) found.push(`${path.relative(root, p)}: ${m[0]}`);
        }
      }
    };
    walk(root);
    expect(found).toEqual([]);
  });
});
