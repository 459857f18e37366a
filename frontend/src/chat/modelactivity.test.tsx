// @vitest-environment jsdom
import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { closeEvents, setEventSourceFactory } from "../api/events";
import { FakeEventSource } from "../settings/testCore";
import { ModelActivityLine, nextActivity } from "./ModelActivity";

let source: FakeEventSource;

beforeEach(() => {
  source = new FakeEventSource();
  setEventSourceFactory(() => source);
});
afterEach(() => {
  vi.useRealTimers();
  closeEvents();
  cleanup();
});

const line = () => screen.queryByTestId("model-activity")?.textContent ?? null;

describe("the model client's line under the chat input", () => {
  it("shows a call until its answer comes, a switch between free models, a rate wait and the model that answers", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    render(<ModelActivityLine />);
    expect(line()).toBeNull();

    act(() => source.push("llm-event", { kind: "call", model: "qwen/qwen3-coder:free", limit: 90 }));
    expect(line()).toBe("Asking qwen/qwen3-coder:free … (first answer within 90 s)");
    act(() => source.push("llm-event", { kind: "called" }));
    expect(line()).toBeNull();

    act(() =>
      source.push("llm-event", {
        kind: "failover",
        event: { timestamp: "t", from_model: "a/x:free", to_model: "b/y:free", reason: "RATE_LIMITED: slow" },
      }),
    );
    expect(line()).toBe("a/x:free did not answer (RATE_LIMITED: slow) – switching to b/y:free");
    act(() => source.push("llm-event", { kind: "call", model: "b/y:free", limit: 60 }));
    expect(line()).toBe("Asking b/y:free … (first answer within 60 s) – a/x:free did not answer (RATE_LIMITED: slow)");
    act(() => source.push("llm-event", { kind: "called" }));
    act(() => source.push("llm-event", { kind: "model", model: "b/y:free" }));
    expect(line()).toBe("The answers now come from b/y:free.");
    act(() => vi.advanceTimersByTime(6_001));
    expect(line()).toBeNull();

    act(() => source.push("llm-event", { kind: "limit_wait", model: "gemini:gemini-2.5-flash", secs: 12 }));
    expect(line()).toBe("gemini:gemini-2.5-flash: its per-minute limit is full – waiting 12 s");
    act(() => vi.advanceTimersByTime(12_001));
    expect(line()).toBeNull();

    // Kinds for other parts of the window leave the line as it is.
    act(() => source.push("llm-event", { kind: "call", model: "m", limit: 5 }));
    act(() => source.push("llm-event", { kind: "spend", spend: {} }));
    expect(line()).toBe("Asking m … (first answer within 5 s)");
  });

  it("reads only well-formed events", () => {
    expect(nextActivity(null, { kind: "call" }, 0)).toBeNull();
    expect(nextActivity(null, { kind: "limit_wait", model: "m", secs: -1 }, 0)).toBeNull();
    expect(nextActivity(null, { kind: "failover", event: "x" }, 0)).toBeNull();
    expect(nextActivity({ kind: "wait", model: "m", secs: 3, until: 3_000 }, { kind: "called" }, 0)).toEqual({
      kind: "wait",
      model: "m",
      secs: 3,
      until: 3_000,
    });
  });
});
