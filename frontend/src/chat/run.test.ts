import { describe, expect, it } from "vitest";
import type { AgentEvent } from "../api/subscriptions";
import { applyAgentEvent, idleRun, isBusy, isEnd, startRun, stopOutcome, type RunState } from "./run";

const status = (over: Record<string, unknown>): AgentEvent => ({
  kind: "status",
  data: { status: "running", run: "r1", task: "t", step: 0, max_steps: 40, last_thought: "", answer: "", model: "m", chat: "c1", ...over } as never,
});
const step = (n: number, over: Record<string, unknown> = {}): AgentEvent => ({
  kind: "step",
  data: { step: n, kind: "tool", thought: `s${n}`, tool: "read", input: "", output: "", ok: true, model: "m", timestamp: "", run: "r1", ...over } as never,
});
const fold = (events: AgentEvent[], from: RunState = startRun("c1")) => events.reduce(applyAgentEvent, from);

describe("agent run folding", () => {
  it("follows a whole run: status, steps, streamed answer, final answer, end, suggestions", () => {
    const r = fold([
      status({ last_thought: "reading_memory" }),
      { kind: "begin", data: { run: "r1", step: 1, tool: "list_files", input: "/", class: "read" } },
      step(1),
      { kind: "delta", data: { answer: "Hel" } },
      { kind: "delta", data: { answer: "Hello" } },
      { kind: "answer", data: { answer: "Hello world" } },
      status({ status: "completed", answer: "Hello world" }),
      { kind: "suggestions", data: { chat: "c1", run: "r1", suggestions: ["a", "", "b", "c", "d"] } },
    ]);
    expect(r.run).toBe("r1");
    expect(r.status).toBe("completed");
    expect(r.answer).toBe("Hello world");
    expect(r.final).toBe(true);
    expect(r.steps.map((s) => s.step)).toEqual([1]);
    expect(r.tool).toBe("");
    expect(r.suggestions).toEqual(["a", "b", "c"]);
  });

  it("ignores a streamed delta that arrives after the final answer", () => {
    const r = fold([status({}), { kind: "answer", data: { answer: "Final" } }, { kind: "delta", data: { answer: "Fin" } }]);
    expect(r.answer).toBe("Final");
  });

  it("replaces a step that is sent again and keeps steps in order", () => {
    const r = fold([status({}), step(2), step(1), step(2, { ok: false, thought: "again" })]);
    expect(r.steps.map((s) => [s.step, s.ok])).toEqual([
      [1, true],
      [2, false],
    ]);
  });

  it("ignores status, steps and suggestions of another chat or run", () => {
    const r = fold([
      status({}),
      status({ chat: "other", status: "failed" }),
      step(1, { run: "r0" }),
      { kind: "suggestions", data: { chat: "other", run: "r9", suggestions: ["x"] } },
    ]);
    expect(r.status).toBe("running");
    expect(r.steps).toEqual([]);
    expect(r.suggestions).toEqual([]);
  });

  it("starts clean when a new run of the same chat begins", () => {
    const r = fold([status({}), step(1), { kind: "answer", data: { answer: "old" } }, status({ run: "r2", status: "running" })]);
    expect(r.run).toBe("r2");
    expect(r.steps).toEqual([]);
    expect(r.answer).toBe("");
    expect(r.final).toBe(false);
  });

  it("keeps the guidance of a failed run and the open question", () => {
    const asking = fold([status({ status: "asking", question: "Delete the file?", question_kind: "yesno" })]);
    expect(asking.question).toBe("Delete the file?");
    expect(asking.questionKind).toBe("yesno");
    expect(isBusy(asking.status)).toBe(true);
    const failed = fold([status({ status: "failed", guidance: "No model is reachable." })]);
    expect(failed.guidance).toBe("No model is reachable.");
    expect(isEnd(failed.status)).toBe(true);
    expect(isBusy("idle") || isEnd("idle")).toBe(false);
  });

  it("leaves the state alone for unknown kinds and malformed data", () => {
    const s = fold([status({})]);
    expect(applyAgentEvent(s, { kind: "announce", data: { what: "x" } })).toBe(s);
    expect(applyAgentEvent(s, { kind: "step", data: { step: "1" } as never })).toBe(s);
    expect(applyAgentEvent(s, { kind: "delta", data: null as never })).toBe(s);
  });
});

describe("helpers in the status", () => {
  it("follows the helper list of a team run and drops it when the status no longer has one", () => {
    const withHelpers = applyAgentEvent(idleRun(), {
      kind: "status",
      data: { status: "running", run: "r1", chat: "c1", helpers: [{ task: "1. Part one", state: "working", line: "run_command: ls", step: 2 }, { task: "2. Part two", state: "waiting", line: "" }, "junk"] },
    });
    expect(withHelpers.helpers).toEqual([
      { task: "1. Part one", state: "working", line: "run_command: ls" },
      { task: "2. Part two", state: "waiting", line: "" },
    ]);
    const after = applyAgentEvent(withHelpers, { kind: "status", data: { status: "running", run: "r1", chat: "c1" } });
    expect(after.helpers).toEqual([]);
  });
});

describe("the emergency stop's report", () => {
  it.each([
    ["the start", { phase: "start" }, null],
    ["done with what it stopped", { phase: "done", stopped: { task: true, code: 1, processes: 3, survivors: 0 } }, { task: true, code: 1, processes: 3, survivors: 0, session: false }],
    ["done with survivors", { phase: "done", stopped: { task: true, code: 0, processes: 3, survivors: 2 } }, { task: true, code: 0, processes: 3, survivors: 2, session: false }],
    ["done with the desktop session", { phase: "done", stopped: { task: false, code: 0, processes: 9, survivors: 0, session: true } }, { task: false, code: 0, processes: 9, survivors: 0, session: true }],
    ["done without a result", { phase: "done" }, null],
    ["done with odd counts", { phase: "done", stopped: { task: "yes", code: -2, processes: "4", survivors: -1, session: "yes" } }, { task: false, code: 0, processes: 0, survivors: 0, session: false }],
    ["no object", "done", null],
    ["nothing", null, null],
  ])("%s", (_name, payload, expected) => {
    expect(stopOutcome(payload)).toEqual(expected);
  });
});
