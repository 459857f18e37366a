// @vitest-environment jsdom
// Every "Settings → …" that a text of the program names is a real place of the settings window:
// the tab exists under that name in the text's language, and a further step names a section, a
// setting or a button that the tab shows. The texts are read from the core's sources and the
// window's own, in all six languages; each tab is drawn in the text's language to see what it
// shows.
import fs from "node:fs";
import path from "node:path";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeEvents, setEventSourceFactory } from "../api/events";
import { I18nContext, makeI18n, translate, type LangCode, type MessageKey } from "../i18n";
import { SettingsProvider } from "../state/settings";
import { CATALOGUE } from "./catalog/entries";
import { SettingsView, TAB_IDS, type TabId } from "./SettingsView";
import { FakeEventSource, fakeCore } from "./testCore";

const frontSrc = path.resolve(__dirname, "..");
const coreSrc = path.resolve(frontSrc, "..", "..", "src");

/** The word for the settings in each language, as the texts write it before the arrow. */
const SETTINGS_WORD: Record<string, LangCode> = {
  Settings: "en",
  Einstellungen: "de",
  Ajustes: "es",
  Paramètres: "fr",
  Impostazioni: "it",
  设置: "zh",
};

interface NamedPlace {
  lang: LangCode;
  /** What follows the first arrow, up to the end of the text. */
  rest: string;
  text: string;
  file: string;
}

/** The string literals of a source file: C++ neighbours ("a" "b") joined, comments left out. */
function literals(source: string, cpp: boolean): string[] {
  let code = source.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'\\])\/\/.*$/gm, "$1");
  if (cpp) code = code.replace(/R"(\w*)\(([\s\S]*?)\)\1"/g, (_, __, body: string) => JSON.stringify(body)).replace(/"\s+"/g, "");
  const out: string[] = [];
  for (const m of code.matchAll(/"((?:[^"\\\n]|\\.)*)"|`((?:[^`\\]|\\.)*)`/g)) out.push(m[1] ?? m[2] ?? "");
  return out;
}

/** Each "<settings word> → …" that a text names. */
function namedPlaces(text: string, file: string): NamedPlace[] {
  const out: NamedPlace[] = [];
  for (const m of text.matchAll(/(Settings|Einstellungen|Ajustes|Paramètres|Impostazioni|设置) ?→ ?/g)) {
    // "VELK → Settings → System" is the program's own menu path, the same place.
    out.push({ lang: SETTINGS_WORD[m[1]], rest: text.slice((m.index ?? 0) + m[0].length), text, file });
  }
  return out;
}

function sourceFiles(dir: string, exts: RegExp, skip: RegExp): string[] {
  const out: string[] = [];
  const walk = (d: string) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (exts.test(e.name) && !skip.test(e.name)) out.push(p);
    }
  };
  walk(dir);
  return out;
}

function allPlaces(): NamedPlace[] {
  const out: NamedPlace[] = [];
  for (const f of sourceFiles(coreSrc, /\.(cpp|hpp)$/, /_test\.cpp$|_bench\.cpp$|_fuzz\.cpp$/))
    for (const s of literals(fs.readFileSync(f, "utf8"), true)) out.push(...namedPlaces(s, path.relative(coreSrc, f)));
  for (const f of sourceFiles(frontSrc, /\.(ts|tsx)$/, /\.test\.tsx?$/))
    for (const s of literals(fs.readFileSync(f, "utf8"), false)) out.push(...namedPlaces(s, path.relative(frontSrc, f)));
  return out;
}

const tabKey = (tab: TabId) => `settings.tab.${tab}` as MessageKey;
const unquote = (s: string) => s.replace(/^[“”„"«»「」‘’' ]+/, "");

/** The tab that the text after the arrow begins with (the longest name that fits), and the rest. */
function tabOf(lang: LangCode, rest: string): { tab: TabId; after: string } | null {
  let best: { tab: TabId; after: string; len: number } | null = null;
  for (const tab of TAB_IDS) {
    const name = translate(lang, tabKey(tab));
    const r = unquote(rest);
    if (r.startsWith(name) && (!best || name.length > best.len)) best = { tab, after: r.slice(name.length), len: name.length };
  }
  return best && { tab: best.tab, after: best.after };
}

beforeEach(() => setEventSourceFactory(() => new FakeEventSource()));
afterEach(() => {
  closeEvents();
  cleanup();
});

/** The words a tab shows in a language: its headings, labels, buttons and fold. */
async function placesOn(tab: TabId, lang: LangCode): Promise<string[]> {
  const record: Record<string, unknown> = { language: lang, file_blacklist: [".exe"], api_keys: {} };
  for (const e of CATALOGUE) record[e.key] = e.default;
  fakeCore({
    get_settings: () => [200, record],
    get_language_info: () => [200, { system: lang, resolved: lang }],
    get_sandbox_status: () => [200, { state: "missing", provisioned: false, distro: "", workspace: "", message: "", security: null }],
    get_local_status: () => [200, { installed: false, running: false, version: "", base_url: "", executable: "", models: [], active_model: "", active_model_installed: false, enabled: true, loaded: [], progress: { active: false } }],
  });
  render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <SettingsProvider>
        <SettingsView tab={tab} onTab={() => undefined} onClose={() => undefined} />
      </SettingsProvider>
    </I18nContext.Provider>,
  );
  const root = await screen.findByTestId(`tab-${tab}`);
  // The tab's parts arrive one after the other; its words are complete when they stop changing.
  let before = "";
  await waitFor(
    () => {
      const now = root.textContent ?? "";
      const settled = now === before && !root.querySelector(".spinner");
      before = now;
      expect(settled).toBe(true);
    },
    { interval: 200 },
  );
  const words = Array.from(root.querySelectorAll("h2, h3, h4, label, button, summary, .field-label")).map((el) => (el.textContent ?? "").trim());
  cleanup();
  closeEvents();
  return words.filter(Boolean);
}

describe("places the texts name", () => {
  const places = allPlaces();

  it("finds the texts that name places, in the core and in the window, in all six languages", () => {
    expect(places.length).toBeGreaterThan(40);
    expect(new Set(places.map((p) => p.lang))).toEqual(new Set(["en", "de", "es", "fr", "it", "zh"]));
  });

  it("names a tab of the window in the text's language", () => {
    const wrong = places.filter((p) => !tabOf(p.lang, p.rest)).map((p) => `${p.file}: ${p.lang}: “${p.text.slice(0, 140)}”`);
    expect(wrong, "texts that name a settings tab that does not exist").toEqual([]);
  });

  it("names, after the tab, a section, setting or button that the tab shows", async () => {
    const deeper = places
      .map((p) => ({ p, found: tabOf(p.lang, p.rest) }))
      .filter((x): x is { p: NamedPlace; found: { tab: TabId; after: string } } => !!x.found && /^ ?→ ?/.test(x.found.after));
    const shown = new Map<string, string[]>();
    const wrong: string[] = [];
    for (const { p, found } of deeper) {
      const key = `${p.lang}/${found.tab}`;
      if (!shown.has(key)) shown.set(key, await placesOn(found.tab, p.lang));
      const next = unquote(found.after.replace(/^ ?→ ?/, ""));
      const words = shown.get(key) ?? [];
      if (!words.some((w) => next.startsWith(w) && w.length > 1)) wrong.push(`${p.file}: ${p.lang}: ${found.tab} → “${next.slice(0, 60)}” (${key} shows ${words.slice(0, 40).join(" | ")})`);
    }
    expect(wrong, "texts that name a place the tab does not show").toEqual([]);
  });

  it.each([
    ["Open Settings → Model & routing to fix this.", null],
    ["Raise it in Settings → AI → Paid models and costs.", "ai"],
    ["Bitte zuerst unter Einstellungen → VELK Cloud anmelden.", "cloud"],
    ["请先在 设置 → VELK Cloud 中登录。", "cloud"],
    ["Paramètres → Bureau", "desktop"],
  ])("reads the tab a text names: %s", (text, tab) => {
    const [p] = namedPlaces(text, "t");
    expect(tabOf(p.lang, p.rest)?.tab ?? null).toBe(tab);
  });
});
