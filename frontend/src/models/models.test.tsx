// @vitest-environment jsdom
// The model choice in the window: the chat's model menu (routes in words, a pick stored with
// set_chat_choice), the code view's Model field with the same list, the AI tab's paid and free
// pickers from the providers' lists, the model watch and the learned routes, the first-run card,
// a project's model, and the texts in every language.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { I18nContext, makeI18n, type LangCode } from "../i18n";
import { fakeCore, useFakeEvents, type Answers } from "../settings/testCore";
import { SettingsProvider } from "../state/settings";
import { SessionPane } from "../views/code/SessionPane";
import type { OpenSession } from "../views/code/model";
import { currentLabel, modelOf, readChoices, tierOf } from "./choices";
import { FirstRunCard } from "./FirstRunCard";
import { ModelMenu } from "./ModelMenu";
import { LearnedRoutesPanel, ModelWatchPanel } from "./ModelWatchPanel";
import { PaidModelsPanel } from "./PaidModelsPanel";
import { ProjectModelEditor } from "./ProjectModel";
import { MODEL_TEXT_KEYS, MODEL_TEXT_LANGS, modelText } from "./texts";

const events = useFakeEvents();

const CHOICES = {
  models: [
    { id: "", label: "Automatic (fitting model)", tier: 0 },
    { id: "fast", label: "Automatic (fast)", tier: 0 },
    { id: "2:qwen/qwen3-coder:free", label: "Qwen3 Coder", tier: 2, context: 262144 },
    { id: "3:openai/gpt-4.1", label: "GPT-4.1", tier: 3, context: 1047576, price_in: 2, price_out: 8 },
    { id: "3:mesh:offer-1", label: "Llama on a peer", tier: 4, context: 8192, tokens_in: 2.5, tokens_out: 3 },
  ],
  routing: "auto",
  paid: true,
  source: "own",
};

/** A core whose settings follow the writes, with the answers given on top. */
function core(extra: Answers = {}, start: Record<string, unknown> = {}) {
  const settings: Record<string, unknown> = {
    language: "en",
    chat_model: "",
    chat_effort: "high",
    paid_enabled: false,
    paid_provider: "openrouter",
    paid_model: "",
    paid_budget_usd: 0,
    paid_daily_budget_usd: 0,
    free_model: "auto",
    api_keys: { openrouter: "", openai: "••••abcd" },
    onboarding_completed: false,
    ...start,
  };
  const answers: Answers = {
    get_settings: () => [200, settings],
    get_language_info: () => [200, { system: "en", resolved: "en" }],
    chat_models: () => [200, CHOICES],
    set_chat_choice: (a) => {
      // The core's rule: a tier digit, ":" and a model, or "fast"; anything else is automatic.
      const m = String(a.model);
      settings.chat_model = /^[123]:./.test(m) || m === "fast" ? m : "";
      settings.chat_effort = a.effort;
      return [200, settings];
    },
    set_settings: (a) => {
      Object.assign(settings, a.patch as object);
      return [200, settings];
    },
    get_tier_availability: () => [200, { local: false, local_model: "", local_reason: "No local model selected", free: false, free_reason: "No free provider connected", paid: settings.paid_enabled === true && settings.paid_model !== "", paid_reason: "Paid is disabled" }],
    ...extra,
  };
  const calls = fakeCore(answers);
  return { calls, settings };
}

/** The field of a catalogue setting on the page. */
function field(key: string): HTMLElement {
  const el = document.querySelector(`[data-setting="${key}"]`);
  if (!el) throw new Error(`no control for ${key}`);
  return el as HTMLElement;
}

function inLanguage(lang: LangCode, node: ReactNode) {
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <SettingsProvider>{node}</SettingsProvider>
    </I18nContext.Provider>,
  );
}

describe("reading the choices", () => {
  it.each([
    ["", 0, ""],
    ["fast", 0, "fast"],
    ["1:llama3", 1, "llama3"],
    ["2:qwen/qwen3-coder:free", 2, "qwen/qwen3-coder:free"],
    ["3:openai/gpt-4.1", 3, "openai/gpt-4.1"],
    ["3:mesh:offer-1", 4, "mesh:offer-1"],
  ])("%j is tier %i, model %j", (id, tier, model) => {
    expect(tierOf(id)).toBe(tier);
    expect(modelOf(id)).toBe(model);
  });

  it("keeps the prices, leaves out entries without an id and names a model the list lost by its route", () => {
    const list = readChoices({ models: [...CHOICES.models, { label: "no id" }, null], routing: "paid", paid: true, source: "own" });
    expect(list.models.map((c) => c.id)).toEqual(CHOICES.models.map((c) => c.id));
    expect(list.models[3]).toMatchObject({ priceIn: 2, priceOut: 8, context: 1047576 });
    const mt = (k: Parameters<typeof modelText>[1], ...p: (string | number)[]) => modelText("en", k, ...p);
    expect(currentLabel(mt, list.models, "3:openai/gpt-4.1")).toBe("GPT-4.1 · Paid");
    expect(currentLabel(mt, list.models, "")).toBe("Automatic (fitting model)");
    expect(currentLabel(mt, list.models, "3:x-ai/grok-4")).toBe("x-ai/grok-4 · Paid");
    expect(currentLabel(mt, list.models, "3:mesh:gone")).toBe("mesh:gone · Shared network");
  });
});

describe("the chat's model menu", () => {
  it("lists each route's models under the route's name, never a tier prefix, and stores a pick with the effort", async () => {
    const { calls, settings } = core();
    inLanguage("en", <ModelMenu />);
    const button = await screen.findByTestId("model-menu");
    await waitFor(() => expect(button.textContent).toContain("Automatic (fitting model)"));
    fireEvent.click(button);
    const list = await screen.findByTestId("model-menu-list");
    await within(list).findByText("GPT-4.1");
    const groups = [...list.querySelectorAll("[data-tier]")].map((g) => [g.getAttribute("aria-label"), [...g.querySelectorAll("[role=option]")].map((o) => o.getAttribute("data-choice"))]);
    expect(groups).toEqual([
      ["Automatic", ["", "fast"]],
      ["Free", ["2:qwen/qwen3-coder:free"]],
      ["Shared network", ["3:mesh:offer-1"]],
      ["Paid", ["3:openai/gpt-4.1"]],
    ]);
    expect(list.textContent).not.toMatch(/\b[1-4]:/);
    expect(within(list).getByText("1,047,576 tokens · $2 / $8 per million tokens")).toBeTruthy();

    fireEvent.click(within(list).getByText("GPT-4.1"));
    await waitFor(() => expect(calls.filter((c) => c.name === "set_chat_choice").map((c) => c.args)).toEqual([{ model: "3:openai/gpt-4.1", effort: "high" }]));
    expect(settings.chat_model).toBe("3:openai/gpt-4.1");
    await waitFor(() => expect(screen.getByTestId("model-menu").textContent).toBe("GPT-4.1 · PaidHigh"));
    expect(screen.queryByTestId("model-menu-list")).toBeNull();

    // The effort changes alone; the model stays.
    fireEvent.click(screen.getByTestId("model-menu"));
    fireEvent.click(await screen.findByRole("radio", { name: "Very high" }));
    await waitFor(() => expect(calls.filter((c) => c.name === "set_chat_choice").at(-1)?.args).toEqual({ model: "3:openai/gpt-4.1", effort: "xhigh" }));
  });

  it.each([
    ["a project with its own model and effort", { name: "Mini", model: "2:qwen/qwen3-coder:free", effort: "low" }, "Qwen3 Coder · FreeLow", true],
    ["a project without a model of its own", { name: "Plain", model: "" }, "GPT-4.1 · PaidHigh", false],
    ["no project", null, "GPT-4.1 · PaidHigh", false],
  ])("names on its button the model that answers in %s", async (_, project, label, note) => {
    core({}, { chat_model: "3:openai/gpt-4.1" });
    inLanguage("en", <ModelMenu project={project} />);
    const button = await screen.findByTestId("model-menu");
    await waitFor(() => expect(button.textContent).toBe(label));
    // The chat's own pick stays what the menu stores.
    expect(button.getAttribute("data-choice")).toBe("3:openai/gpt-4.1");
    fireEvent.click(button);
    await screen.findByTestId("model-menu-list");
    expect(screen.queryByTestId("model-menu-project") !== null).toBe(note);
  });

  it("with only the automatic entries says no model can answer and leads to the AI settings", async () => {
    core({ chat_models: () => [200, { models: CHOICES.models.slice(0, 2), routing: "auto", paid: false, source: "own" }] });
    let opened = 0;
    inLanguage("de", <ModelMenu onSetUp={() => opened++} />);
    fireEvent.click(await screen.findByTestId("model-menu"));
    const empty = await screen.findByTestId("model-menu-empty");
    expect(empty.textContent).toContain("Noch kann kein Modell antworten.");
    fireEvent.click(within(empty).getByRole("button", { name: "Modelle einrichten" }));
    expect(opened).toBe(1);
  });

  it("shows the core's refusal next to the menu and keeps it open", async () => {
    core({ set_chat_choice: () => [422, { error: "unknown effort" }] });
    inLanguage("en", <ModelMenu />);
    fireEvent.click(await screen.findByTestId("model-menu"));
    fireEvent.click(await screen.findByText("Qwen3 Coder"));
    expect((await screen.findByRole("alert")).textContent).toBe("Not saved: unknown effort");
    expect(screen.getByTestId("model-menu-list")).toBeTruthy();
  });
});

describe("the code view's Model field", () => {
  const open: OpenSession = {
    thought: "",
    session: {
      id: "s1",
      folder: "app",
      title: "Session",
      created: 1,
      updated: 1,
      mode: "ask",
      model: "",
      effort: "medium",
      todos: [],
      status: "idle",
      can_undo_rewind: false,
      parent: "",
      messages: [],
      checkpoints: [],
    },
  };

  it("offers Automatic and the routes' models, and stores the pick or a typed model", async () => {
    const coding = { ...CHOICES, models: [{ id: "", label: "Automatic (best coding model)", tier: 0 }, ...CHOICES.models.slice(2)] };
    const { calls } = core({
      code_call: (a) => {
        if (a.method === "models") return [200, coding];
        if (a.method === "set_model") return String((a.params as { model: string }).model) === "gpt-9" ? [422, { error: "No route of yours serves “gpt-9”." }] : [200, { ok: true }];
        return [200, []];
      },
    });
    inLanguage("en", <SessionPane open={open} filesRefresh={0} onFilesChanged={() => undefined} onDeleted={() => undefined} />);
    const field = (await screen.findByTestId("session-model")) as HTMLSelectElement;
    await waitFor(() => expect(field.options.length).toBe(4));
    expect(field.selectedOptions[0].textContent).toBe("Automatic (best coding model)");
    expect([...field.querySelectorAll("optgroup")].map((g) => g.label)).toEqual(["Automatic", "Free", "Shared network", "Paid"]);
    fireEvent.change(field, { target: { value: "3:openai/gpt-4.1" } });
    await waitFor(() => expect(calls.some((c) => c.name === "code_call" && (c.args.params as { model?: string }).model === "3:openai/gpt-4.1")).toBe(true));

    const typed = screen.getByTestId("session-model-typed");
    fireEvent.change(typed, { target: { value: "gpt-9" } });
    fireEvent.submit(typed.closest("form")!);
    expect((await screen.findByTestId("session-error")).textContent).toBe("No route of yours serves “gpt-9”.");
  });
});

describe("the AI tab's paid and free models", () => {
  it("turns paid models on, takes the provider's list, empties the model on a new provider and saves the budgets", async () => {
    const { calls, settings } = core({
      list_paid_models: (a) => [200, a.provider === "openai" ? [{ id: "openai/gpt-4.1", name: "OpenAI: GPT-4.1", context_length: 1047576, prompt_usd_per_m: 2, completion_usd_per_m: 8, created: 5 }] : []],
      list_free_models: () => [200, [{ id: "qwen/qwen3-coder:free", name: "Qwen3 Coder", provider: "openrouter", context_length: 1, vision: false, cooldown_secs: 0, cooldown_reason: "", tier: "" }]],
    });
    inLanguage("en", <PaidModelsPanel />);
    // The switch is the catalogue's protected one: it asks first.
    const paidSwitch = await waitFor(() => field("paid_enabled"));
    fireEvent.click(within(paidSwitch).getByRole("switch"));
    fireEvent.click(within(await within(paidSwitch).findByRole("alertdialog")).getByRole("button", { name: "Change" }));
    await waitFor(() => expect(settings.paid_enabled).toBe(true));
    fireEvent.change(screen.getByTestId("paid-provider"), { target: { value: "openai" } });
    await waitFor(() => expect(settings.paid_provider).toBe("openai"));
    expect(calls.find((c) => c.name === "set_settings" && (c.args.patch as Record<string, unknown>).paid_provider === "openai")?.args.patch).toEqual({ paid_provider: "openai", paid_model: "" });
    // OpenAI has a key, so no hint about a missing one (once the panel has the new provider).
    await waitFor(() => expect(screen.queryByTestId("paid-no-key")).toBeNull());
    const model = (await screen.findByTestId("paid-model")) as HTMLSelectElement;
    await waitFor(() => expect([...model.options].map((o) => o.value)).toEqual(["", "openai/gpt-4.1"]));
    expect(model.options[1].textContent).toBe("OpenAI: GPT-4.1 — $2 / $8 per million tokens");
    fireEvent.change(model, { target: { value: "openai/gpt-4.1" } });
    await waitFor(() => expect(settings.paid_model).toBe("openai/gpt-4.1"));
    await waitFor(() => expect(screen.getByTestId("route-paid").getAttribute("data-ready")).toBe("true"));

    // The budgets take the catalogue's range: whole dollars a month, halves a day.
    const month = field("paid_budget_usd");
    const monthInput = month.querySelector("input") as HTMLInputElement;
    fireEvent.change(monthInput, { target: { value: "-5" } });
    fireEvent.blur(monthInput);
    expect((await within(month).findByRole("alert")).textContent).toBe("Not saved: Enter a whole number from 0 to 100000.");
    fireEvent.change(monthInput, { target: { value: "25" } });
    fireEvent.blur(monthInput);
    fireEvent.click(within(await within(month).findByRole("alertdialog")).getByRole("button", { name: "Change" }));
    await waitFor(() => expect(settings.paid_budget_usd).toBe(25));
    const day = field("paid_daily_budget_usd");
    const dayInput = day.querySelector("input") as HTMLInputElement;
    fireEvent.change(dayInput, { target: { value: "2.5" } });
    fireEvent.keyDown(dayInput, { key: "Enter" });
    fireEvent.click(within(await within(day).findByRole("alertdialog")).getByRole("button", { name: "Change" }));
    await waitFor(() => expect(settings.paid_daily_budget_usd).toBe(2.5));
    expect(calls.filter((c) => c.name === "set_settings").map((c) => c.args.patch)).toContainEqual({ paid_budget_usd: 25 });

    fireEvent.change(screen.getByTestId("free-model"), { target: { value: "qwen/qwen3-coder:free" } });
    await waitFor(() => expect(settings.free_model).toBe("qwen/qwen3-coder:free"));
  });

  it("says which provider still lacks a key", async () => {
    core({ list_paid_models: () => [200, []], list_free_models: () => [200, []] }, { paid_provider: "anthropic" });
    inLanguage("de", <PaidModelsPanel />);
    // Until the settings have come, the panel shows the default provider's hint.
    await waitFor(() =>
      expect(screen.getByTestId("paid-no-key").textContent).toBe("Noch kein API-Schlüssel für Anthropic: trage ihn unter Anbieter-Schlüssel ein."),
    );
  });

});

describe("a price the program only assumes", () => {
  const own = { id: "openai/gpt-own-only", name: "gpt-own-only", context_length: 0, prompt_usd_per_m: 15, completion_usd_per_m: 75, created: 0, price_assumed: true };
  const listed = { id: "openai/gpt-4.1", name: "GPT-4.1", context_length: 0, prompt_usd_per_m: 2, completion_usd_per_m: 8, created: 5 };

  it("is marked as assumed in the menu and the AI tab, which read the lists again when the core says they changed", async () => {
    // The provider's own list arrives after the first look: the core says so with "models".
    let arrived = false;
    core(
      {
        chat_models: () => [200, { ...CHOICES, models: arrived ? [...CHOICES.models, { id: "3:" + own.id, label: own.name, tier: 3, price_in: 15, price_out: 75, price_assumed: true }] : CHOICES.models }],
        list_paid_models: () => [200, arrived ? [listed, own] : [listed]],
        list_free_models: () => [200, []],
      },
      { paid_enabled: true, paid_provider: "openai", paid_model: "openai/gpt-4.1" },
    );
    inLanguage(
      "en",
      <>
        <ModelMenu />
        <PaidModelsPanel />
      </>,
    );
    fireEvent.click(await screen.findByTestId("model-menu"));
    const list = await screen.findByTestId("model-menu-list");
    await within(list).findByText("GPT-4.1");
    const picker = (await screen.findByTestId("paid-model")) as HTMLSelectElement;
    await waitFor(() => expect([...picker.options].map((o) => o.value)).toEqual(["", "openai/gpt-4.1"]));
    expect(within(list).queryByText("gpt-own-only")).toBeNull();

    arrived = true;
    act(() => events.source.push("llm-event", { kind: "model_lists" }));
    await within(list).findByText("gpt-own-only");
    const detail = within(list).getByText("gpt-own-only").parentElement?.textContent ?? "";
    expect(detail).toContain("price unknown (counted as $15 / $75 per million tokens)");
    expect(within(list).getByText("1,047,576 tokens · $2 / $8 per million tokens")).toBeTruthy();
    await waitFor(() => expect([...picker.options].map((o) => o.value)).toEqual(["", "openai/gpt-4.1", "openai/gpt-own-only"]));
    expect(picker.options[2].textContent).toBe("gpt-own-only — price unknown (counted as $15 / $75 per million tokens)");
    expect(picker.options[1].textContent).toBe("GPT-4.1 — $2 / $8 per million tokens");
  });

  it.each(MODEL_TEXT_LANGS)("has its words in %s", (lang) => {
    const text = modelText(lang, "priceAssumed", 15, 75);
    expect(text).toContain("15");
    expect(text).toContain("75");
    if (lang !== "en") expect(text).not.toBe(modelText("en", "priceAssumed", 15, 75));
  });
});

describe("the model watch and the learned routes", () => {
  it("shows the last check, the upgrades and the found models, checks on demand and forgets the learned outcomes", async () => {
    let learned = 12;
    const { calls } = core({
      get_model_watch: () => [200, { last_check: "", known: {}, found: [], upgrades: [], next_check: "" }],
      check_models_now: () => [200, { last_check: "2025-03-01T10:00:00+00:00", known: {}, found: [{ provider: "openrouter", id: "new/model-x", found_at: "2025-03-01T10:00:00+00:00" }], upgrades: [{ kind: "paid", from: "openai/gpt-4.1", to: "openai/gpt-5", at: "2025-03-01T10:00:00+00:00" }, { kind: "local", from: "qwen3:8b", to: "qwen3.5:9b", at: "2025-03-01T09:00:00+00:00" }], next_check: "2025-03-08T10:00:00+00:00" }],
      route_learned: () => [200, learned],
      forget_route_learned: () => {
        const n = learned;
        learned = 0;
        return [200, n];
      },
    });
    inLanguage("en", (
      <>
        <ModelWatchPanel />
        <LearnedRoutesPanel />
      </>
    ));
    expect((await screen.findByTestId("watch-last")).textContent).toBe("No check has run yet.");
    fireEvent.click(screen.getByTestId("check-models-now"));
    // The local server's own upgrade is recorded as "local", the catalogue check's as "ollama": both are the local model.
    expect((await screen.findByTestId("watch-upgrades")).textContent).toBe(
      "Paid model: openai/gpt-4.1 → openai/gpt-5" + "Local model: qwen3:8b → qwen3.5:9b",
    );
    expect(screen.getByTestId("watch-found").textContent).toContain("new/model-x");
    expect(screen.getByTestId("watch-last").textContent).toMatch(/^Last check: .* · Next check: /);

    expect((await screen.findByTestId("learned-count")).textContent).toBe("Outcomes learned from earlier tasks: 12");
    fireEvent.click(screen.getByTestId("forget-learned"));
    expect((await screen.findByRole("status")).textContent).toBe("Forgotten: 12 outcomes.");
    await waitFor(() => expect(screen.getByTestId("learned-count").textContent).toBe("Outcomes learned from earlier tasks: 0"));
    expect(calls.filter((c) => c.name === "forget_route_learned")).toHaveLength(1);
  });
});

describe("the first-run card", () => {
  it("says what is missing, leads to the AI settings, and completes the introduction once a route is there", async () => {
    const { calls, settings } = core({
      complete_onboarding: () => {
        settings.onboarding_completed = true;
        return [200, settings];
      },
    });
    let opened = 0;
    const view = inLanguage("en", <FirstRunCard onSetUp={() => opened++} />);
    expect((await screen.findByTestId("first-run-state")).textContent).toBe("No model can answer yet. Connect a provider key (paid or free) or a local model to begin.");
    expect(screen.queryByTestId("first-run-done")).toBeNull();
    fireEvent.click(screen.getByTestId("first-run-setup"));
    expect(opened).toBe(1);

    // The user sets up the paid route elsewhere; the card hears of it through the settings.
    settings.paid_enabled = true;
    settings.paid_model = "openai/gpt-4.1";
    const { useSettings } = await import("../state/settings");
    let reload: () => void = () => undefined;
    function Grab() {
      reload = useSettings().reload;
      return null;
    }
    view.rerender(
      <I18nContext.Provider value={makeI18n("en")}>
        <SettingsProvider>
          <FirstRunCard onSetUp={() => opened++} />
          <Grab />
        </SettingsProvider>
      </I18nContext.Provider>,
    );
    act(() => reload());
    await waitFor(() => expect(screen.getByTestId("first-run-state").textContent).toBe("Ready to answer with: Paid models."));
    fireEvent.click(screen.getByTestId("first-run-done"));
    await waitFor(() => expect(screen.queryByTestId("first-run")).toBeNull());
    expect(calls.filter((c) => c.name === "complete_onboarding")).toHaveLength(1);
  });

  it("is gone once the introduction is completed", async () => {
    const { calls } = core({}, { onboarding_completed: true });
    inLanguage("en", <FirstRunCard onSetUp={() => undefined} />);
    await waitFor(() => expect(calls.some((c) => c.name === "get_settings")).toBe(true));
    expect(screen.queryByTestId("first-run")).toBeNull();
    expect(calls.some((c) => c.name === "get_tier_availability")).toBe(false);
  });
});

describe("a project's model", () => {
  it("offers the chat's list and stores model, effort and privacy with set_project_model", async () => {
    const { calls } = core({ set_project_model: () => [200, []] });
    let saved = 0;
    inLanguage("en", <ProjectModelEditor project={{ id: "p1", name: "Garden", model: "", effort: "" }} onSaved={async () => saved++} />);
    const select = (await screen.findByTestId("project-model-select")) as HTMLSelectElement;
    await waitFor(() => expect(select.options.length).toBe(5));
    expect(select.options[0].textContent).toBe("As in the chat");
    fireEvent.change(select, { target: { value: "3:openai/gpt-4.1" } });
    fireEvent.change(screen.getByTestId("project-effort-select"), { target: { value: "low" } });
    fireEvent.click(screen.getByTestId("project-private"));
    fireEvent.click(screen.getByTestId("project-model-save"));
    await waitFor(() => expect(saved).toBe(1));
    expect(calls.find((c) => c.name === "set_project_model")?.args).toEqual({ id: "p1", model: "3:openai/gpt-4.1", effort: "low", private: true });
  });
});

describe("the texts", () => {
  it("have every key in all six languages, none left empty", () => {
    for (const lang of MODEL_TEXT_LANGS) for (const key of MODEL_TEXT_KEYS) expect(modelText(lang, key).trim(), `${lang}/${key}`).not.toBe("");
    expect(MODEL_TEXT_LANGS).toEqual(["en", "de", "es", "fr", "it", "zh"]);
  });
});
