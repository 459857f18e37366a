// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeEvents, setEventSourceFactory, type EventSourceLike } from "../../../api/events";
import { I18nContext, LANGUAGES, makeI18n } from "../../../i18n";
import { SettingsProvider } from "../../../state/settings";
import { ProviderKeys } from "../ProviderKeys";
import { ClientStatus, OpenRouterConnect } from "./ClientPanel";
import LocalApiPanel from "./LocalApiPanel";
import { ModelLists, RateLimits } from "./ModelsPanel";
import { providerText, providerTextKeys } from "./texts";
import { fakeCore, type Answer, type Answers, type Call } from "../../testCore";

class Source implements EventSourceLike {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror = null;
  onopen = null;
  close() {}
  push(event: string, payload: unknown) {
    act(() => this.onmessage?.({ data: JSON.stringify({ event, payload }) } as MessageEvent));
  }
}

type Handler = (args: Record<string, unknown>) => unknown;

let calls: Call[];
let handlers: Record<string, Handler>;
let source: Source;

const check = (over: Record<string, unknown> = {}) => ({
  ok: true,
  status: 200,
  code: "OK",
  message: "The key works.",
  key_source: "settings",
  label: null,
  is_free_tier: null,
  usage: null,
  limit: null,
  latency_ms: 42,
  ...over,
});

beforeEach(() => {
  handlers = {};
  source = new Source();
  setEventSourceFactory(() => source);
  calls = fakeCore(
    new Proxy({} as Answers, {
      get: (_, name: string) =>
        handlers[name] &&
        ((args: Record<string, unknown>): Answer => {
          try {
            return [200, handlers[name](args) ?? null];
          } catch (err) {
            return [422, { error: (err as Error).message }];
          }
        }),
    }),
  );
});

afterEach(() => {
  cleanup();
  closeEvents();
});

const called = (name: string) => calls.filter((c) => c.name === name);

describe("key checks in the provider key rows", () => {
  const cases: { name: string; provider: string; typed: string; sent: unknown; reply: Record<string, unknown>; shows: string[] }[] = [
    { name: "a typed key is tested", provider: "openai", typed: "  sk-new  ", sent: "sk-new", reply: check(), shows: ["OK", "HTTP 200", "42 ms"] },
    {
      name: "nothing typed tests the stored key",
      provider: "anthropic",
      typed: "   ",
      sent: undefined,
      reply: check({ ok: false, status: 401, code: "AUTH_INVALID", message: "Key refused", latency_ms: 7 }),
      shows: ["AUTH_INVALID", "Key refused", "HTTP 401"],
    },
    {
      name: "a missing key is a record, not an error",
      provider: "gemini",
      typed: "",
      sent: undefined,
      reply: check({ ok: false, status: null, code: "NO_API_KEY", message: "No API key is stored for the selected provider.", latency_ms: 0 }),
      shows: ["NO_API_KEY", "No API key is stored"],
    },
    {
      name: "OpenRouter's account details are shown",
      provider: "openrouter",
      typed: "",
      sent: undefined,
      reply: check({ label: "velk-laptop", usage: 0.25, limit: 5, is_free_tier: true }),
      shows: ["Label: velk-laptop", "Usage: 0.25", "Limit: 5", "Free tier: yes"],
    },
  ];
  for (const c of cases)
    it(c.name, async () => {
      handlers.test_provider_key = () => c.reply;
      render(<ProviderKeys settings={{ api_keys: { anthropic: "••••abcd" } }} save={async () => undefined} />);
      if (c.typed) fireEvent.change(screen.getByTestId("key-" + c.provider), { target: { value: c.typed } });
      fireEvent.click(screen.getByTestId("key-check-" + c.provider));
      const out = await screen.findByTestId("key-check-result-" + c.provider);
      for (const s of c.shows) expect(out.textContent).toContain(s);
      expect(out.getAttribute("data-code")).toBe(c.reply.code);
      const sent = called("test_provider_key");
      expect(sent).toHaveLength(1);
      expect(sent[0].args.provider).toBe(c.provider);
      expect(sent[0].args.key).toBe(c.sent);
    });

  it("offers no check for a provider the core cannot check", () => {
    render(<ProviderKeys settings={{}} save={async () => undefined} />);
    expect(screen.queryByTestId("key-check-higgsfield")).toBeNull();
    expect(screen.getByTestId("key-check-xai")).toBeTruthy();
  });
});

describe("OpenRouter connection", () => {
  it("opens the sign-in and shows the connection when the core announces it", async () => {
    handlers.start_openrouter_oauth = () => "https://openrouter.ai/auth?callback_url=x";
    render(<OpenRouterConnect />);
    fireEvent.click(screen.getByTestId("openrouter-signin"));
    await screen.findByTestId("openrouter-opened");
    expect(screen.queryByTestId("openrouter-connected")).toBeNull();
    source.push("llm-event", { kind: "spend" });
    expect(screen.queryByTestId("openrouter-connected")).toBeNull();
    source.push("llm-event", { kind: "connected" });
    expect((await screen.findByTestId("openrouter-connected")).textContent).toBe("OpenRouter connected.");
  });

  it("shows the opener's failure and the key check", async () => {
    handlers.start_openrouter_oauth = () => {
      throw new Error("no browser to open");
    };
    handlers.test_openrouter_connection = () => check({ message: "The OpenRouter key is valid.", label: "mine" });
    render(<OpenRouterConnect />);
    fireEvent.click(screen.getByTestId("openrouter-signin"));
    expect((await screen.findByTestId("openrouter-error")).textContent).toBe("no browser to open");
    expect(screen.queryByTestId("openrouter-opened")).toBeNull();
    fireEvent.click(screen.getByTestId("openrouter-check"));
    const out = await screen.findByTestId("openrouter-check-result");
    expect(out.textContent).toContain("The OpenRouter key is valid.");
    expect(out.textContent).toContain("Label: mine");
  });
});

describe("client status", () => {
  it("shows the state and reloads after a new key arrived", async () => {
    let hint = "";
    handlers.get_llm_status = () => ({
      connected: hint !== "",
      routing_mode: "auto",
      configured_model: "qwen/qwen3-coder:free",
      active_model: "qwen/qwen3-coder:free",
      key_hint: hint,
      key_source: hint ? "settings" : "none",
      total_requests: 3,
      recent_failovers: [{ timestamp: 1, from_model: "a/x:free", to_model: "b/y:free", reason: "RATE_LIMITED" }],
    });
    render(<ClientStatus />);
    await waitFor(() => expect(screen.getByTestId("client-connected").getAttribute("data-connected")).toBe("no"));
    expect(screen.getByTestId("client-key-source").textContent).toBe("none");
    // The route in words, not the record's value.
    expect(screen.getByTestId("client-mode").textContent).toBe("Automatic");
    expect(screen.getByTestId("client-failovers").textContent).toContain("a/x:free → b/y:free (RATE_LIMITED)");
    hint = "••••6789";
    source.push("llm-event", { kind: "connected" });
    await waitFor(() => expect(screen.getByTestId("client-key-hint").textContent).toBe("••••6789"));
    expect(screen.getByTestId("client-key-source").textContent).toBe("settings");
    expect(screen.getByTestId("client-connected").getAttribute("data-connected")).toBe("yes");
  });

  it("reloads when another free model answers", async () => {
    let active = "a/x:free";
    handlers.get_llm_status = () => ({
      connected: true,
      routing_mode: "auto",
      configured_model: "a/x:free",
      active_model: active,
      key_hint: "",
      key_source: "none",
      total_requests: 1,
      recent_failovers: [],
    });
    render(<ClientStatus />);
    await waitFor(() => expect(screen.getByTestId("client-active-model").textContent).toBe("a/x:free"));
    active = "b/y:free";
    source.push("llm-event", { kind: "model", model: "b/y:free" });
    await waitFor(() => expect(screen.getByTestId("client-active-model").textContent).toBe("b/y:free"));
  });
});

describe("model lists and card", () => {
  beforeEach(() => {
    handlers.list_free_models = () => [
      { id: "qwen/qwen3-coder:free", name: "Qwen3 Coder", context_length: 262144, vision: false, cooldown_secs: 0, cooldown_reason: "", provider: "openrouter", tier: "" },
      { id: "gemini:gemini-2.5-flash", name: "Gemini 2.5 Flash", context_length: 1048576, vision: true, cooldown_secs: 30, cooldown_reason: "RATE_LIMITED", provider: "gemini", tier: "" },
    ];
    handlers.list_paid_models = (a) =>
      a.provider === "anthropic"
        ? [{ id: "anthropic/claude-sonnet-4", name: "Claude Sonnet 4", context_length: 200000, prompt_usd_per_m: 3, completion_usd_per_m: 15, created: 1 }]
        : [{ id: "openai/gpt-4.1", name: "GPT-4.1", context_length: 1047576, prompt_usd_per_m: 2, completion_usd_per_m: null, created: 1 }];
    handlers.get_model_card = (a) => ({
      id: a.id,
      name: "card of " + String(a.id),
      provider: String(a.id).startsWith("gemini:") ? "gemini" : "openrouter",
      context_length: 0,
      vision: false,
      tools: true,
      price_in: 0,
      price_out: 0,
      free: true,
      trains: String(a.id).startsWith("gemini:"),
      tokens_per_sec: null,
    });
  });

  it("lists free models with cool-downs, filters them and shows the picked model's card", async () => {
    render(<ModelLists />);
    const list = await screen.findByTestId("free-model-list");
    expect(list.textContent).toContain("cooling down 30 s");
    fireEvent.change(screen.getByTestId("models-filter"), { target: { value: "GEMINI" } });
    expect(screen.getByTestId("free-model-list").querySelectorAll("button")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("free-model-list").querySelector('[data-model="gemini:gemini-2.5-flash"]')!);
    const card = await screen.findByTestId("model-card");
    expect(card.getAttribute("data-model")).toBe("gemini:gemini-2.5-flash");
    expect(screen.getByTestId("model-card-trains").textContent).toBe("yes");
    expect(called("get_model_card").map((c) => c.args.id)).toEqual(["gemini:gemini-2.5-flash"]);
    expect(called("list_free_models")[0].args.refresh).toBe(false);
  });

  it("lists a paid provider's models with prices and asks the catalogue anew on refresh", async () => {
    render(<ModelLists />);
    fireEvent.click(screen.getByTestId("models-paid"));
    expect((await screen.findByTestId("paid-model-list")).textContent).toContain("2 / — USD per million tokens");
    fireEvent.change(screen.getByTestId("models-provider"), { target: { value: "anthropic" } });
    await waitFor(() => expect(screen.getByTestId("paid-model-list").textContent).toContain("Claude Sonnet 4"));
    expect(called("list_paid_models").map((c) => c.args.provider)).toEqual(["openrouter", "anthropic"]);
    fireEvent.click(screen.getByTestId("models-refresh"));
    await waitFor(() => expect(called("list_paid_models").at(-1)?.args.refresh).toBe(true));
  });

  it("refreshes once: later changes read what is known, and a list that comes reloads both", async () => {
    render(<ModelLists />);
    fireEvent.click(screen.getByTestId("models-paid"));
    await screen.findByTestId("paid-model-list");
    fireEvent.click(screen.getByTestId("models-refresh"));
    await waitFor(() => expect(called("list_paid_models").at(-1)?.args).toEqual({ provider: "openrouter", refresh: true }));
    fireEvent.change(screen.getByTestId("models-provider"), { target: { value: "anthropic" } });
    await waitFor(() => expect(called("list_paid_models").at(-1)?.args).toEqual({ provider: "anthropic", refresh: false }));
    fireEvent.click(screen.getByTestId("models-free"));
    fireEvent.click(screen.getByTestId("models-refresh"));
    await waitFor(() => expect(called("list_free_models").at(-1)?.args.refresh).toBe(true));
    fireEvent.click(screen.getByTestId("models-paid"));
    await waitFor(() => expect(called("list_paid_models").at(-1)?.args).toEqual({ provider: "anthropic", refresh: false }));
    const free = called("list_free_models").length;
    const paid = called("list_paid_models").length;
    source.push("llm-event", { kind: "model_lists" });
    await waitFor(() => expect(called("list_free_models").length).toBe(free + 1));
    await waitFor(() => expect(called("list_paid_models").length).toBe(paid + 1));
    expect(called("list_free_models").at(-1)?.args.refresh).toBe(false);
    expect(called("list_paid_models").at(-1)?.args.refresh).toBe(false);
  });
});

describe("rate limits", () => {
  const row = (key: string, usage: Record<string, unknown>, custom = false) => ({
    key,
    tier: 2,
    provider: "openrouter",
    model: key,
    limit: { rpm: 20, tpm: 0, rpd: 50, tpd: 0 },
    default_limit: { rpm: 20, tpm: 0, rpd: 50, tpd: 0 },
    custom,
    usage: { minute_requests: 1, minute_tokens: 0, today: 4, tokens_today: 0, blocked_secs: 0, blocked_daily: false, reset_in_secs: 0, ...usage },
  });

  it("shows the buckets in use with their state, and the whole catalogue on request", async () => {
    handlers.get_rate_limits = () => [row("open", {}), row("busy", { blocked_secs: 12 }, true), row("done", { blocked_daily: true })];
    handlers.get_limit_catalog = () => [row("every", {})];
    render(<RateLimits />);
    const table = await screen.findByTestId("rate-limit-table");
    const text = (key: string) => table.querySelector(`[data-key="${key}"]`)?.textContent ?? "";
    expect(text("open")).toContain("20 · ∞ · 50");
    expect(text("open")).toContain("1 · 4");
    expect(text("busy")).toContain("blocked 12 s");
    expect(text("busy")).toContain("own limit");
    expect(text("done")).toContain("daily limit reached");
    fireEvent.click(screen.getByTestId("limits-all"));
    await waitFor(() => expect(screen.getByTestId("rate-limit-table").querySelector('[data-key="every"]')).toBeTruthy());
    expect(called("get_limit_catalog")).toHaveLength(1);
  });

  it("says so when no bucket is in use", async () => {
    handlers.get_rate_limits = () => [];
    render(<RateLimits />);
    // The panel is there while it still loads: wait for the answer's text itself.
    await waitFor(() => expect(screen.getByTestId("rate-limits").textContent).toContain("No rate-limit buckets in use yet."));
  });
});

describe("local API", () => {
  it("hides the token until asked, renews it and switches the API", async () => {
    let token = "a".repeat(64);
    let settings: Record<string, unknown> = { local_api: false };
    handlers.get_settings = () => settings;
    handlers.get_language_info = () => null;
    handlers.get_local_api_token = () => token;
    handlers.renew_local_api_token = () => {
      token = "b".repeat(64);
      return token;
    };
    handlers.set_settings = (a) => {
      settings = { ...settings, ...(a.patch as object) };
      return settings;
    };
    render(
      <SettingsProvider>
        <LocalApiPanel />
      </SettingsProvider>,
    );
    const shown = await screen.findByTestId("local-api-token");
    expect(shown.textContent).not.toContain("a");
    fireEvent.click(screen.getByTestId("local-api-show"));
    expect(screen.getByTestId("local-api-token").textContent).toBe(token);
    fireEvent.click(screen.getByTestId("local-api-renew"));
    await waitFor(() => expect(screen.getByTestId("local-api-token").textContent).toBe("b".repeat(64)));
    expect(screen.getByTestId("local-api-notice").textContent).toContain("new token");

    const box = (await screen.findByTestId("local-api-switch")) as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.click(box);
    await waitFor(() => expect((screen.getByTestId("local-api-switch") as HTMLInputElement).checked).toBe(true));
    expect(called("set_settings")[0].args.patch).toEqual({ local_api: true });
  });
});

describe("local API state", () => {
  // The panel with the local API switched on (or as `on` says), reading its state from `state` on every look.
  function showPanel(state: () => unknown, on = true) {
    handlers.get_settings = () => ({ local_api: on });
    handlers.get_language_info = () => null;
    handlers.get_local_api_token = () => "a".repeat(64);
    handlers.get_llm_status = () => ({ connected: false, local_api: state() });
    render(
      <SettingsProvider>
        <LocalApiPanel />
      </SettingsProvider>,
    );
  }

  it("shows a taken port as the error it is, and the address once the core got the port", async () => {
    let local = { state: "port_taken", port: 18493, address: "http://127.0.0.1:18493/v1", error: "Proxy-Port 18493 belegt: Address already in use" };
    showPanel(() => local);
    const line = await screen.findByTestId("local-api-state");
    expect(line.dataset.state).toBe("port_taken");
    expect(line.textContent).toContain("port 18493 is taken by another program");
    expect(line.className).toContain("notice-error");
    expect(line.textContent).toContain("Close that program or free the port");
    // An address shown now would lead programs to whatever holds the port.
    expect(screen.getByTestId("local-api").textContent).not.toContain("127.0.0.1");
    local = { state: "running", port: 18493, address: "http://127.0.0.1:18493/v1", error: "" };
    // The panel looks again by itself while the API is not running.
    await waitFor(() => expect(screen.getByTestId("local-api-state").dataset.state).toBe("running"), { timeout: 10000 });
    expect(screen.getByTestId("local-api-state").textContent).toBe("Running at http://127.0.0.1:18493/v1.");
    expect(screen.getByTestId("local-api").textContent).toContain("OpenAI-compatible interface at http://127.0.0.1:18493/v1,");
  }, 30000);

  // Switched off, the server that listens turns every client away: no "Running at" and no address.
  it("says the API is switched off while its server listens but the switch is off", async () => {
    showPanel(() => ({ state: "running", port: 18493, address: "http://127.0.0.1:18493/v1", error: "" }), false);
    await waitFor(() => expect(screen.getByTestId("local-api-state").dataset.state).toBe("switched_off"));
    expect(screen.getByTestId("local-api-state").textContent).toMatch(/^Switched off: programs that call it are turned away/);
    expect(screen.getByTestId("local-api").textContent).not.toContain("127.0.0.1");
  });

  it("names no address when the API failed to start, only the error and what happens next", async () => {
    const local = { state: "failed", port: 18493, address: "http://127.0.0.1:18493/v1", error: "Proxy-Port 18493: Permission denied" };
    showPanel(() => local);
    const line = await screen.findByTestId("local-api-state");
    expect(line.dataset.state).toBe("failed");
    expect(line.textContent).toBe("Not running: Proxy-Port 18493: Permission denied. VELK tries again by itself.");
    expect(screen.getByTestId("local-api").textContent).not.toContain("http://127.0.0.1:18493/v1");
  });
});

describe("texts", () => {
  it("has every text in all six languages with the same placeholders", () => {
    const keys = providerTextKeys("en").sort();
    const holes = (s: string) => (s.match(/\{\d+\}/g) ?? []).sort().join();
    for (const l of LANGUAGES) {
      expect(providerTextKeys(l.code).sort()).toEqual(keys);
      for (const k of keys) {
        const text = providerText(l.code, k as never);
        expect(text.length).toBeGreaterThan(0);
        expect(holes(text)).toBe(holes(providerText("en", k as never)));
      }
    }
  });

  it("speaks the interface language", async () => {
    handlers.start_openrouter_oauth = () => "x";
    render(
      <I18nContext.Provider value={makeI18n("de")}>
        <OpenRouterConnect />
      </I18nContext.Provider>,
    );
    expect(screen.getByTestId("openrouter-signin").textContent).toBe("OpenRouter verbinden");
  });
});
