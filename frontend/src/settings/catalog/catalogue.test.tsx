// @vitest-environment jsdom
// The settings window is drawn from the core's settings catalogue: the window's copy is what the
// generator writes from the core's own document; every setting of it has one control on its tab
// (a catalogue control or the one its panel draws) or, for the chat's own, in the chat's model
// menu, of its kind, and a change made through that control is what the core's settings then
// hold. The core here keeps a settings record the way the program's does: set_settings merges a
// patch, set_local_enabled sets its switch, set_chat_choice stores the chat's model and effort.
import fs from "node:fs";
import path from "node:path";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { parseCatalogue, renderCatalogue } from "../../../scripts/gen-catalogue.mjs";
import * as api from "../../api/commands";
import { closeEvents, setEventSourceFactory } from "../../api/events";
import { I18nContext, LANGUAGES, makeI18n, type LangCode } from "../../i18n";
import { ModelMenu } from "../../models/ModelMenu";
import { resetPhonePaired } from "../../state/phone";
import { SettingsProvider } from "../../state/settings";
import { SettingsView, TAB_IDS, type TabId } from "../SettingsView";
import { FakeEventSource, fakeCore, type Answers } from "../testCore";
import { CATALOGUE } from "./entries";
import { ALL_ENTRIES, DRAWN_BY_PANEL, chatOwned, windowTabOf } from "./layout";
import { CATALOGUE_TEXTS } from "./texts";
import type { CatalogueEntry } from "./types";

const coreFile = path.resolve(__dirname, "..", "..", "..", "..", "src", "settings", "catalogue.cpp");

beforeEach(() => setEventSourceFactory(() => new FakeEventSource()));
afterEach(() => {
  closeEvents();
  cleanup();
  resetPhonePaired();
});

/** A settings record that starts at the catalogue's defaults, as a fresh program's does. */
function settingsCore(extra: Answers = {}) {
  const record: Record<string, unknown> = { language: "en", ui_theme: "light", file_blacklist: [".exe", ".sh"], api_keys: {} };
  for (const e of ALL_ENTRIES) if (!(e.key in record)) record[e.key] = e.default;
  const localStatus = () => ({
    installed: true,
    running: true,
    version: "0.9.0",
    base_url: "http://localhost:11434",
    executable: "/usr/bin/ollama",
    models: [],
    active_model: "",
    active_model_installed: false,
    enabled: record.local_enabled === true,
    loaded: [],
    progress: { active: false },
    ready: false,
  });
  const meshStatus = {
    host: { offering: false, reason: "off", detail: "", models: [], chats: 0, answers: 0, earned: 0, pending_receipts: 0, download: "", download_pct: 0 },
    id: "ab".repeat(32),
    models: [],
    signed_in: false,
    spent: 0,
    tokens: null,
  };
  const calls = fakeCore({
    get_settings: () => [200, { ...record }],
    get_language_info: () => [200, { system: "en", resolved: "en" }],
    set_settings: (a) => {
      Object.assign(record, a.patch as object);
      return [200, { ...record }];
    },
    set_local_enabled: (a) => {
      record.local_enabled = a.enabled === true;
      return [200, { ...record }];
    },
    chat_models: () => [200, { models: [{ id: "", label: "Automatic", tier: 0 }], routing: "auto", paid: false, source: "own" }],
    set_chat_choice: (a) => {
      record.chat_model = a.model;
      record.chat_effort = a.effort;
      return [200, { ...record }];
    },
    get_local_status: () => [200, localStatus()],
    mesh_status: () => [200, meshStatus],
    list_styles: () => [
      200,
      [
        { id: "normal", name: "Normal", description: "Fits the question.", builtin: true },
        { id: "short", name: "Short", description: "Just the result.", builtin: true },
        { id: "detailed", name: "Detailed", description: "Everything.", builtin: true },
      ],
    ],
    get_local_api_token: () => [200, "t".repeat(64)],
    ...extra,
  });
  return { record, calls };
}

const chatKeys = CATALOGUE.filter(chatOwned);

function show(tab: TabId, lang: LangCode = "en") {
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <SettingsProvider>
        <SettingsView tab={tab} onTab={() => undefined} onClose={() => undefined} />
      </SettingsProvider>
    </I18nContext.Provider>,
  );
}

/** A value of the setting's kind that differs from the one it holds. */
function another(e: CatalogueEntry, now: unknown): unknown {
  switch (e.kind) {
    case "switch":
      return now !== true;
    case "choice": {
      const pick = (e.options ?? []).find((o) => o !== String(now)) ?? "";
      return typeof e.default === "number" ? Number(pick) : pick;
    }
    case "number": {
      const min = e.min ?? 0;
      const step = e.step ?? 1;
      return now === min ? Math.round((min + step) * 1000) / 1000 : min;
    }
    case "text":
      return e.key === "ollama_base_url" ? "http://127.0.0.1:11500" : `set-${e.key}`;
    case "list":
      return [...(Array.isArray(now) ? now : []), e.key === "stop_shortcuts" ? "Ctrl+Alt+Shift+K" : ".walk"];
  }
}

/** Changes the setting through whatever control its field holds, as a person would. */
async function change(field: HTMLElement, e: CatalogueEntry, next: unknown) {
  const q = within(field);
  const sw = q.queryByRole("switch") ?? q.queryByRole("checkbox");
  const select = field.querySelector("select");
  const radio = field.querySelector(`[role=radio][data-value="${String(next)}"]`);
  const number = field.querySelector("input[type=number]");
  if (e.kind === "switch" && sw) fireEvent.click(sw);
  else if (e.kind === "choice" && select) fireEvent.change(select, { target: { value: String(next) } });
  else if (e.kind === "choice" && radio) fireEvent.click(radio);
  else if (e.kind === "number" && number) {
    fireEvent.change(number, { target: { value: String(next) } });
    fireEvent.blur(number);
  } else if (e.kind === "text") {
    const input = field.querySelector("textarea, input[type=text]") as HTMLElement;
    fireEvent.change(input, { target: { value: String(next) } });
    fireEvent.blur(input);
  } else if (e.kind === "list") {
    const added = (next as string[]).at(-1) ?? "";
    fireEvent.change(field.querySelector("input[type=text]") as HTMLElement, { target: { value: added } });
    fireEvent.click(q.getByRole("button", { name: CATALOGUE_TEXTS.en.listAdd }));
  } else throw new Error(`${e.key}: no control of kind ${e.kind} in its field`);
  if (e.guarded) {
    const ask = await within(field).findByRole("alertdialog");
    fireEvent.click(within(ask).getByRole("button", { name: CATALOGUE_TEXTS.en.guardChange }));
  }
}

describe("the settings catalogue in the window", () => {
  it("is the core's own document, as the generator writes it", () => {
    const core = parseCatalogue(fs.readFileSync(coreFile, "utf8"));
    expect(core).toHaveLength(86);
    const file = fs.readFileSync(path.resolve(__dirname, "entries.ts"), "utf8");
    expect(file).toBe(renderCatalogue(core));
  });

  it("places every setting on a tab of the window, and every panel's key in the catalogue", () => {
    for (const e of ALL_ENTRIES) expect(TAB_IDS, e.key).toContain(windowTabOf(e));
    for (const key of Object.keys(DRAWN_BY_PANEL)) expect(CATALOGUE.map((e) => e.key), key).toContain(key);
    // The phone's settings page holds the chat's own, which the window leaves to the chat.
    expect(chatKeys.map((e) => e.key)).toContain("chat_effort");
  });

  it("leaves the chat's own settings to the chat: not drawn in their settings tab", async () => {
    settingsCore();
    show("ai");
    const settings = await screen.findByTestId("settings");
    await waitFor(() => expect(settings.querySelector('[data-setting="routing_mode"]')).toBeTruthy());
    for (const e of chatKeys) expect(settings.querySelector(`[data-setting="${e.key}"]`), e.key).toBeNull();
  });

  it.each(chatKeys.map((e) => [e.key, e] as const))("draws the chat's %s once in its model menu, with a control that reaches get_settings", async (key, e) => {
    const { record } = settingsCore();
    render(
      <I18nContext.Provider value={makeI18n("en")}>
        <SettingsProvider>
          <ModelMenu />
        </SettingsProvider>
      </I18nContext.Provider>,
    );
    fireEvent.click(await screen.findByTestId("model-menu"));
    const pop = await screen.findByTestId("model-menu-pop");
    expect(pop.querySelectorAll(`[data-setting="${key}"]`)).toHaveLength(1);
    const next = another(e, record[key]);
    await act(async () => change(pop.querySelector(`[data-setting="${key}"]`) as HTMLElement, e, next));
    await waitFor(async () => expect((await api.getSettings())[key], `${key} through its control`).toEqual(next));
  });

  it("names every drawn setting, and every choice it offers, in the six languages", () => {
    for (const { code } of LANGUAGES) {
      const texts = CATALOGUE_TEXTS[code];
      for (const e of ALL_ENTRIES) {
        if (e.key in DRAWN_BY_PANEL || chatOwned(e)) continue;
        const t = texts.keys[e.key];
        expect(t?.label.trim(), `${code}:${e.key}`).toBeTruthy();
        expect(t?.hint.trim(), `${code}:${e.key}`).toBeTruthy();
        for (const o of e.options ?? []) expect(t?.options?.[o]?.trim(), `${code}:${e.key}=${o}`).toBeTruthy();
      }
      for (const key of Object.keys(texts.keys)) expect(ALL_ENTRIES.some((e) => e.key === key), `${code}: ${key} is no setting`).toBe(true);
    }
  });

  // One tab at a time: its settings each have exactly one control, and a change made through it
  // reaches the settings record that get_settings answers.
  const tabs = [...new Set(ALL_ENTRIES.map(windowTabOf))];
  it.each(tabs)("draws every setting of the %s tab with a control that reaches get_settings", async (tab) => {
    const { record } = settingsCore();
    show(tab);
    const entries = ALL_ENTRIES.filter((e) => windowTabOf(e) === tab && !chatOwned(e));
    const fold = await screen.findByTestId("settings");
    for (const e of entries) {
      await waitFor(() => expect(fold.querySelectorAll(`[data-setting="${e.key}"]`), `${e.key} on ${tab}`).toHaveLength(1));
      const field = fold.querySelector(`[data-setting="${e.key}"]`) as HTMLElement;
      const next = another(e, record[e.key]);
      await act(async () => change(field, e, next));
      await waitFor(async () => expect((await api.getSettings())[e.key], `${e.key} through its control`).toEqual(next));
    }
  });

  it("asks before a protected setting changes, and keeps it when told to", async () => {
    const { record, calls } = settingsCore();
    show("ai");
    const settings = await screen.findByTestId("settings");
    await waitFor(() => expect(settings.querySelector('[data-setting="paid_enabled"]')).toBeTruthy());
    const field = settings.querySelector('[data-setting="paid_enabled"]') as HTMLElement;
    fireEvent.click(within(field).getByRole("switch"));
    const ask = await within(field).findByRole("alertdialog");
    expect(ask.textContent).toContain("“Paid models” is a protected setting");
    expect(ask.textContent).toContain("Change it to On?");
    fireEvent.click(within(ask).getByRole("button", { name: "Keep" }));
    expect(within(field).queryByRole("alertdialog")).toBeNull();
    // A later change of another setting shows that the refused one never went out.
    fireEvent.click(within(settings.querySelector('[data-setting="auto_model_updates"]') as HTMLElement).getByRole("switch"));
    await waitFor(() => expect(record.auto_model_updates).toBe(false));
    expect(calls.filter((c) => c.name === "set_settings").map((c) => c.args.patch)).toEqual([{ auto_model_updates: false }]);
    expect(record.paid_enabled).toBe(false);
  });

  it.each([
    ["no phone paired", 0, false],
    ["a phone paired", 1, true],
  ])("talks about the phone in a protected setting's question only with %s", async (_, phones, aboutPhone) => {
    const { calls } = settingsCore({ cloud_status: () => [200, { logged_in: phones > 0, phones }] });
    show("ai");
    const settings = await screen.findByTestId("settings");
    await waitFor(() => expect(settings.querySelector('[data-setting="paid_enabled"]')).toBeTruthy());
    const field = settings.querySelector('[data-setting="paid_enabled"]') as HTMLElement;
    await waitFor(() => expect(calls.some((c) => c.name === "cloud_status")).toBe(true));
    fireEvent.click(within(field).getByRole("switch"));
    const ask = await within(field).findByRole("alertdialog");
    await waitFor(() => expect(/phone/.test(ask.textContent ?? "")).toBe(aboutPhone));
    expect(ask.textContent).toContain("“Paid models” is a protected setting");
    expect(ask.textContent).toContain("Change it to On?");
  });

  it("names the protected settings a restore of defaults would reset before it does", async () => {
    const { record, calls } = settingsCore({
      default_settings: () => [200, { swarm_enabled: false, max_steps: 200 }],
      save_settings: (a) => [200, a.newSettings],
    });
    record.swarm_enabled = true;
    show("agent");
    const settings = await screen.findByTestId("settings");
    fireEvent.click(await within(settings).findByTestId("restore-defaults"));
    expect((await within(settings).findByTestId("restore-guarded")).textContent).toContain("Team mode");
    expect(calls.some((c) => c.name === "save_settings")).toBe(false);
  });

  it.each([
    ["paid_budget_usd", "-1", "Enter a whole number from 0 to 100000."],
    ["paid_budget_usd", "2.5", "Enter a whole number from 0 to 100000."],
    ["temperature", "2.5", "Enter a number from 0 to 2."],
    ["temperature", "warm", "Enter a number from 0 to 2."],
  ])("refuses %s = %s with the range it takes", async (key, typed, why) => {
    const { calls } = settingsCore();
    show("ai");
    const settings = await screen.findByTestId("settings");
    await waitFor(() => expect(settings.querySelector(`[data-setting="${key}"] input`)).toBeTruthy());
    const before = (settings.querySelector(`[data-setting="${key}"] input`) as HTMLInputElement).value;
    // The tab may draw its fields again once the core's answers are in (a busy machine brings
    // them late): the value is typed into the field as it stands until that field refuses it.
    let input = null as HTMLInputElement | null;
    await waitFor(() => {
      const field = settings.querySelector(`[data-setting="${key}"]`) as HTMLElement;
      input = field.querySelector("input") as HTMLInputElement;
      fireEvent.change(input, { target: { value: typed } });
      fireEvent.blur(input);
      expect(within(field).getByRole("alert").textContent).toBe(`Not saved: ${why}`);
    });
    expect(input!.value).toBe(before);
    expect(calls.some((c) => c.name === "set_settings")).toBe(false);
  });

  it("restores every setting of the tab, also those its panels draw", async () => {
    const { record, calls } = settingsCore({
      default_settings: () => [200, { local_api: false, allow_lan: false }],
      save_settings: (a) => [200, a.newSettings],
      get_llm_status: () => [200, { local_api: { running: true, port: 11435 } }],
    });
    record.local_api = true;
    show("security");
    const settings = await screen.findByTestId("settings");
    fireEvent.click(await within(settings).findByTestId("restore-defaults"));
    fireEvent.click(await within(settings).findByTestId("restore-yes"));
    await waitFor(() => expect(calls.some((c) => c.name === "save_settings")).toBe(true));
    const saved = calls.find((c) => c.name === "save_settings")?.args.newSettings as Record<string, unknown>;
    expect(saved.local_api).toBe(false);
  });

  it("on Appearance restores the language, the theme and the shortcuts too, and says so", async () => {
    const { record, calls } = settingsCore({
      default_settings: () => [200, { language: "auto", ui_theme: "system", hotkeys: {}, hover_help: true, user_name: "" }],
      save_settings: (a) => [200, a.newSettings],
    });
    Object.assign(record, { language: "de", ui_theme: "dark", hotkeys: { new_chat: "Ctrl+Alt+N" }, hover_help: false });
    show("appearance");
    const settings = await screen.findByTestId("settings");
    fireEvent.click(await within(settings).findByTestId("restore-defaults"));
    fireEvent.click(await within(settings).findByTestId("restore-yes"));
    await waitFor(() => expect(calls.some((c) => c.name === "save_settings")).toBe(true));
    const saved = calls.find((c) => c.name === "save_settings")?.args.newSettings as Record<string, unknown>;
    expect([saved.language, saved.ui_theme, saved.hotkeys, saved.hover_help]).toEqual(["auto", "system", {}, true]);
    expect((await within(settings).findByRole("status")).textContent).toBe("Every setting of this tab is back at its default.");
  });

  it("names what a change did not keep instead of saying only “Saved”", async () => {
    // The core's answer as the program gives it: the free providers it knows, in lower case.
    const free = ["openrouter", "gemini", "cerebras", "mistral", "github"];
    const { record } = settingsCore({
      set_settings: (a) => {
        const patch = a.patch as Record<string, unknown>;
        if (Array.isArray(patch.free_providers_off))
          patch.free_providers_off = patch.free_providers_off.map((v) => String(v).trim().toLowerCase()).filter((v) => free.includes(v));
        Object.assign(record, patch);
        return [200, { ...record }];
      },
    });
    const entry = ALL_ENTRIES.find((e) => e.key === "free_providers_off")!;
    show(windowTabOf(entry));
    const settings = await screen.findByTestId("settings");
    await waitFor(() => expect(settings.querySelector('[data-setting="free_providers_off"]')).toBeTruthy());
    const field = () => settings.querySelector('[data-setting="free_providers_off"]') as HTMLElement;
    await change(field(), entry, ["Mistral"]);
    await waitFor(() => expect(record.free_providers_off).toEqual(["mistral"]));
    await waitFor(() => expect(within(field()).getByRole("status").textContent).toBe("Saved"));
    await change(field(), entry, ["mistral", "nonsense"]);
    await waitFor(() => expect(within(field()).getByRole("status").textContent).toBe("Saved, but not kept: nonsense (not a valid entry here)"));
    expect(record.free_providers_off).toEqual(["mistral"]);
  });

  it("restores a tab's defaults from the core's default record, keeping everything else", async () => {
    const { record, calls } = settingsCore({
      default_settings: () => [200, { max_steps: 200, system_prompt: "", temperature: 0.3, user_name: "" }],
      save_settings: (a) => [200, a.newSettings],
    });
    record.max_steps = 40;
    record.system_prompt = "Be brief.";
    record.user_name = "Ada";
    show("agent");
    const settings = await screen.findByTestId("settings");
    fireEvent.click(await within(settings).findByTestId("restore-defaults"));
    fireEvent.click(await within(settings).findByTestId("restore-yes"));
    await waitFor(() => expect(calls.some((c) => c.name === "save_settings")).toBe(true));
    const saved = calls.find((c) => c.name === "save_settings")?.args.newSettings as Record<string, unknown>;
    expect(saved.max_steps).toBe(200);
    expect(saved.system_prompt).toBe("");
    // Not on the agent tab: left as it was.
    expect(saved.user_name).toBe("Ada");
  });

  // The program asks before a project folder's own hooks, permission rules and MCP servers run,
  // whatever the record's trust_prompt_projects holds: the window offers no switch that would
  // claim otherwise, and says what happens in the user's language.
  it.each(LANGUAGES.map((l) => l.code))("says in %s that a project's own tools wait for the user, with no switch for it", async (lang) => {
    settingsCore();
    show("security", lang);
    const note = await screen.findByTestId("project-tools");
    const i18n = makeI18n(lang);
    expect(note.textContent).toBe(i18n.t("security.projectToolsNote"));
    expect(note.textContent?.trim()).toBeTruthy();
    const settings = await screen.findByTestId("settings");
    await waitFor(() => expect(settings.querySelector('[data-setting="autonomy"]')).toBeTruthy());
    expect(settings.querySelector('[data-setting="trust_prompt_projects"]')).toBeNull();
  });
});
