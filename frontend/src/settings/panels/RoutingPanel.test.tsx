// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../../api/bridge";
import { closeEvents, setEventSourceFactory, type EventSourceLike } from "../../api/events";
import { I18nContext, LANGUAGES, makeI18n } from "../../i18n";
import RoutingPanel from "./RoutingPanel";
import { routingText, routingTextKeys } from "./routingTexts";

class Source implements EventSourceLike {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror = null;
  onopen = null;
  close() {}
  push(event: string, payload: unknown) {
    act(() => this.onmessage?.({ data: JSON.stringify({ event, payload }) } as MessageEvent));
  }
}

let calls: string[];
let spent: number;
let source: Source;

const decision = {
  mode: "auto",
  evaluated: true,
  requested_tier: 2,
  tier: 2,
  target_tier: 2,
  model: "qwen/qwen3-coder:free",
  reason: "Rules: programming → coding model",
  kind: "code",
  evaluator_model: "Regeln",
  notice: "Complex task – using free model",
  max_tier: 0,
  pin_model: "",
  effort: "",
  complexity: 5,
  task_type: "code_debug",
};

beforeEach(() => {
  calls = [];
  spent = 1.25;
  source = new Source();
  setEventSourceFactory(() => source);
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      calls.push(name);
      const ok = (v: unknown) => new Response(JSON.stringify(v), { status: 200 });
      const args = JSON.parse(String(init?.body ?? "{}")) as { prompt?: string };
      switch (name) {
        case "get_tier_availability":
          return ok({
            local: false,
            local_model: "",
            local_reason: "No local model selected",
            free: true,
            free_reason: "",
            paid: false,
            paid_reason: "Monthly budget of 10.00 USD reached",
          });
        case "get_spend_status":
          return ok({
            month: "2025-10",
            spent_usd: spent,
            budget_usd: 10,
            remaining_usd: Math.max(10 - spent, 0),
            exceeded: spent >= 10,
            requests: 3,
            prompt_tokens: 100,
            completion_tokens: 50,
          });
        case "test_routing":
          if (!args.prompt?.trim()) return new Response(JSON.stringify({ error: "The task is empty." }), { status: 422 });
          return ok(decision);
        default:
          return new Response(JSON.stringify({ error: `Command ${name} is not available yet` }), { status: 422 });
      }
    },
  });
});

afterEach(() => {
  cleanup();
  closeEvents();
});

describe("RoutingPanel", () => {
  it("shows the tiers, the spend and the decision for a prompt", async () => {
    render(<RoutingPanel />);
    await waitFor(() => expect(screen.getByTestId("routing-tiers")).toBeTruthy());
    const free = screen.getByTestId("routing-tiers").querySelector('[data-tier="free"]');
    expect(free?.getAttribute("data-ready")).toBe("yes");
    const paid = screen.getByTestId("routing-tiers").querySelector('[data-tier="paid"]');
    expect(paid?.textContent).toContain("Monthly budget of 10.00 USD reached");
    await waitFor(() => expect(screen.getByTestId("routing-spend").textContent).toContain("1.25 USD spent"));
    expect(screen.getByTestId("routing-spend").textContent).toContain("8.75 USD left");

    fireEvent.click(screen.getByTestId("routing-run"));
    await waitFor(() => expect(screen.getByTestId("routing-error").textContent).toBe("The task is empty."));

    fireEvent.change(screen.getByTestId("routing-prompt"), { target: { value: "Fix the bug in my script" } });
    fireEvent.click(screen.getByTestId("routing-run"));
    await waitFor(() => expect(screen.getByTestId("routing-decision")).toBeTruthy());
    expect(screen.queryByTestId("routing-error")).toBeNull();
    expect(screen.getByTestId("routing-tier").textContent).toBe("Free");
    const text = screen.getByTestId("routing-decision").textContent ?? "";
    expect(text).toContain("qwen/qwen3-coder:free");
    expect(text).toContain("Complex task – using free model");
    expect(text).toContain("code_debug");
  });

  it("reloads the spend when a paid call reports it", async () => {
    render(<RoutingPanel />);
    await waitFor(() => expect(screen.getByTestId("routing-spend").textContent).toContain("1.25 USD spent"));
    spent = 10;
    source.push("llm-event", { kind: "spend", spend: {} });
    await waitFor(() => expect(screen.getByTestId("routing-spend").textContent).toContain("Budget used up"));
    expect(calls.filter((c) => c === "get_spend_status").length).toBe(2);
  });

  it("speaks the interface language", async () => {
    render(
      <I18nContext.Provider value={makeI18n("de")}>
        <RoutingPanel />
      </I18nContext.Provider>,
    );
    await waitFor(() => expect(screen.getByTestId("routing-spend").textContent).toContain("1,25 USD ausgegeben"));
    expect(screen.getByTestId("routing-run").textContent).toBe("Routen");
  });

  it("has every text in all six languages", () => {
    const keys = routingTextKeys("en").sort();
    for (const l of LANGUAGES) {
      expect(routingTextKeys(l.code).sort()).toEqual(keys);
      for (const k of keys) expect(routingText(l.code, k as never).length).toBeGreaterThan(0);
    }
    expect(routingText("fr", "spent", "2.00")).toBe("2.00 USD dépensés");
  });
});
