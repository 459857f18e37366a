// @vitest-environment jsdom
// Side questions and the run's own checks as the chat view shows them.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nContext, makeI18n, type LangCode } from "../i18n";
import { applyAgentEvent, startRun, type Verification } from "./run";
import { CheckLine, SideQuestion } from "./SideQuestion";

afterEach(cleanup);

function wrap(node: React.ReactNode, lang: LangCode = "en") {
  return render(<I18nContext.Provider value={makeI18n(lang)}>{node}</I18nContext.Provider>);
}

describe("side question", () => {
  it("sends the trimmed question and shows the answer, then an error text", async () => {
    const ask = vi.fn().mockResolvedValueOnce("It is reading the file.").mockRejectedValueOnce(new Error("No task is running."));
    wrap(<SideQuestion ask={ask} />);
    const input = screen.getByTestId("side-input");
    expect((screen.getByTestId("side-ask") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(input, { target: { value: "  what now?  " } });
    fireEvent.click(screen.getByTestId("side-ask"));
    await waitFor(() => expect(screen.getAllByTestId("side-answer")).toHaveLength(1));
    expect(ask).toHaveBeenCalledWith({ text: "what now?" });
    expect(screen.getByTestId("side-answer").textContent).toContain("It is reading the file.");
    fireEvent.change(input, { target: { value: "and?" } });
    fireEvent.click(screen.getByTestId("side-ask"));
    await waitFor(() => expect(screen.getAllByTestId("side-answer")).toHaveLength(2));
    const failed = screen.getAllByTestId("side-answer")[1];
    expect(failed.className).toContain("is-error");
    expect(failed.textContent).toContain("No task is running.");
  });
});

describe("check line", () => {
  const cases: [Verification | null, LangCode, string | null][] = [
    [{ cycle: 1, total: 2, state: "passed", note: "ran it" }, "en", "Verified (check 1 of 2)"],
    [{ cycle: 2, total: 2, state: "checking", note: "" }, "de", "Prüft ihre Arbeit (Prüfzyklus 2 von 2)"],
    [{ cycle: 1, total: 1, state: "unconfirmed", note: "not tested" }, "es", "No confirmado: not tested"],
    [{ cycle: 1, total: 1, state: "odd", note: "" }, "en", null],
    [null, "en", null],
  ];
  it.each(cases)("%o in %s", (v, lang, want) => {
    wrap(<CheckLine verification={v} />, lang);
    if (want === null) expect(screen.queryByTestId("check-line")).toBeNull();
    else expect(screen.getByTestId("check-line").textContent).toBe(want);
  });
});

describe("folding checks into the run", () => {
  it("keeps the verification of the status and every review step of one step number", () => {
    let run = startRun("c1");
    run = applyAgentEvent(run, {
      kind: "status",
      data: { status: "running", run: "1-1", chat: "c1", verification: { cycle: 1, total: 1, state: "checking", note: "" } },
    });
    expect(run.verification?.state).toBe("checking");
    const review = (output: string, ok: boolean) => ({
      kind: "step",
      data: { step: 4, kind: "verify", tool: "review", output, ok, thought: "", input: "", model: "m", timestamp: "", run: "1-1" },
    });
    run = applyAgentEvent(run, review("Self-check 1/1: m reviews the result independently.", true));
    run = applyAgentEvent(run, review("m found problems: x", false));
    run = applyAgentEvent(run, review("m found problems: x", false));
    expect(run.steps.map((s) => s.output)).toEqual(["Self-check 1/1: m reviews the result independently.", "m found problems: x"]);
    run = applyAgentEvent(run, { kind: "status", data: { status: "completed", run: "1-1", chat: "c1", verification: null } });
    expect(run.verification).toBeNull();
  });
});
