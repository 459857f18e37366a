// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../../api/bridge";
import { I18nContext, makeI18n, type LangCode } from "../../i18n";
import { JobsPane, type BackgroundJob } from "./JobsPane";
import { jobsText, LANGS_WITH_JOBS_TEXTS } from "./jobsTexts";

let calls: { method: string; params: Record<string, unknown> }[];
let jobs: BackgroundJob[];
let killAnswer: { status: number; body: unknown };

const job = (id: string, running: boolean, exit_code: number | null = null): BackgroundJob => ({
  id,
  session: "s1",
  running,
  started: 1_700_000_000_000,
  exit_code,
  command: `npm run dev # ${id}`,
});

function renderPane(lang: LangCode = "en") {
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <JobsPane session="s1" />
    </I18nContext.Provider>,
  );
}

beforeEach(() => {
  calls = [];
  jobs = [];
  killAnswer = { status: 200, body: { output: "" } };
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (_url, init) => {
      const body = JSON.parse(String(init?.body ?? "{}")) as { method: string; params: Record<string, unknown> };
      calls.push(body);
      if (body.method === "processes") return new Response(JSON.stringify(jobs), { status: 200 });
      if (body.method === "kill_process") {
        if (killAnswer.status === 200) jobs = jobs.map((j) => (j.id === body.params.id ? { ...j, running: false, exit_code: 143 } : j));
        return new Response(JSON.stringify(killAnswer.body), { status: killAnswer.status });
      }
      return new Response(JSON.stringify({ error: "unexpected" }), { status: 422 });
    },
  });
});

afterEach(() => cleanup());

describe("the background processes panel", () => {
  it("lists the session's processes and stops a running one", async () => {
    jobs = [job("bg1", true), job("bg2", false, 0)];
    killAnswer = { status: 200, body: { output: "Process bg1: stopped" } };
    renderPane();
    expect(await screen.findByText("npm run dev # bg1")).toBeTruthy();
    expect(calls[0]).toEqual({ method: "processes", params: { session: "s1" } });
    expect(screen.getByText(/bg2 · exited \(0\)/)).toBeTruthy();
    const stops = screen.getAllByRole("button", { name: "Stop" });
    expect(stops).toHaveLength(1);
    await act(async () => {
      fireEvent.click(stops[0]);
    });
    expect(calls.find((c) => c.method === "kill_process")?.params).toEqual({ id: "bg1" });
    expect((await screen.findByTestId("job-report")).textContent).toBe("Process bg1: stopped");
    expect(await screen.findByText(/bg1 · exited \(143\)/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Stop" })).toBeNull();
  });

  it("shows a failed stop as an error, never as done", async () => {
    jobs = [job("bg1", true)];
    killAnswer = { status: 422, body: { error: "Unknown process id: bg1" } };
    renderPane("de");
    const stop = await screen.findByRole("button", { name: "Beenden" });
    await act(async () => {
      fireEvent.click(stop);
    });
    expect((await screen.findByRole("alert")).textContent).toBe("Unknown process id: bg1");
    expect(screen.queryByTestId("job-report")).toBeNull();
  });

  it("says when there is nothing running, in all six languages", async () => {
    renderPane("fr");
    expect(await screen.findByText("Aucun processus en arrière-plan dans cette session.")).toBeTruthy();
    expect(LANGS_WITH_JOBS_TEXTS.sort()).toEqual(["de", "en", "es", "fr", "it", "zh"]);
    for (const lang of LANGS_WITH_JOBS_TEXTS) expect(jobsText(lang, "exited", 2)).toContain("2");
  });
});
