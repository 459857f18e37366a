// @vitest-environment jsdom
// Settings → Security: the crash-report switch; Settings → About: a problem report that is
// previewed before it is sent; the sound pages of the agent tab; the window's own failures handed
// to the crash reporter.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { closeEvents, setEventSourceFactory } from "../../api/events";
import { installErrorReporting } from "../../api/errorReports";
import { SettingsProvider } from "../../state/settings";
import { FakeEventSource, fakeCore } from "../testCore";
import { CatalogueSections } from "../catalog/Sections";
import AgentTab from "./AgentTab";
import ReportSection from "./ReportSection";

beforeEach(() => setEventSourceFactory(() => new FakeEventSource()));
afterEach(() => {
  closeEvents();
  cleanup();
});

const preview = { text: "It fails with ***", details: "=== velk.log (last 300 lines) ===\n[VELK] <email>\n" };

describe("problem reports", () => {
  it("switches crash reports on in the security settings", async () => {
    const calls = fakeCore({
      get_settings: () => [200, { crash_reports: false }],
      get_language_info: () => [200, null],
      set_settings: (a) => [200, a.patch],
    });
    render(
      <SettingsProvider>
        <CatalogueSections tab="security" />
      </SettingsProvider>,
    );
    fireEvent.click(await screen.findByRole("switch", { name: "Send crash reports" }));
    await waitFor(() => expect(calls.find((c) => c.name === "set_settings")?.args).toEqual({ patch: { crash_reports: true } }));
  });

  it("previews exactly what the core built, then sends it and shows the number", async () => {
    const calls = fakeCore({
      get_settings: () => [200, { crash_reports: false }],
      get_language_info: () => [200, null],
      problem_report_preview: () => [200, preview],
      problem_report_send: () => [200, 4711],
    });
    render(
      <SettingsProvider>
        <ReportSection />
      </SettingsProvider>,
    );
    fireEvent.change(await screen.findByLabelText("Report a problem"), { target: { value: "It fails with sk-secret" } });
    // Nothing can be sent before the preview.
    expect(screen.queryByRole("button", { name: "Send report" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show what will be sent" }));
    expect((await screen.findByTestId("problem-preview-text")).textContent).toBe(preview.text);
    expect(screen.getByTestId("problem-preview-details").textContent).toBe(preview.details);
    fireEvent.click(screen.getByRole("button", { name: "Send report" }));
    expect((await screen.findByTestId("problem-sent")).textContent).toBe("Thank you. Your report was sent as number 4711.");
    expect(calls.filter((c) => c.name.startsWith("problem_report")).map((c) => [c.name, c.args])).toEqual([
      ["problem_report_preview", { text: "It fails with sk-secret" }],
      ["problem_report_send", { text: "It fails with sk-secret" }],
    ]);
  });

  it("shows the core's refusal and drops a preview once the text changes", async () => {
    fakeCore({
      get_settings: () => [200, {}],
      get_language_info: () => [200, null],
      problem_report_preview: () => [200, preview],
      problem_report_send: () => [422, { error: "Please sign in under Settings → VELK Cloud first." }],
    });
    render(
      <SettingsProvider>
        <ReportSection />
      </SettingsProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Show what will be sent" }));
    fireEvent.click(await screen.findByRole("button", { name: "Send report" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Please sign in under Settings → VELK Cloud first.");
    fireEvent.change(screen.getByLabelText("Report a problem"), { target: { value: "more" } });
    expect(screen.queryByTestId("problem-preview")).toBeNull();
  });
});

describe("sound pages", () => {
  it("asks the core for the sound and microphone pages and shows a failure", async () => {
    const calls = fakeCore({
      get_settings: () => [200, {}],
      get_language_info: () => [200, null],
      list_styles: () => [200, []],
      open_system_settings: (a) => (a.kind === "sound" ? [200, null] : [422, { error: "pavucontrol is not installed" }]),
    });
    render(
      <SettingsProvider>
        <AgentTab />
      </SettingsProvider>,
    );
    fireEvent.click(await screen.findByRole("button", { name: "Sound settings" }));
    fireEvent.click(screen.getByRole("button", { name: "Microphone settings" }));
    expect((await screen.findByRole("alert")).textContent).toBe("pavucontrol is not installed");
    expect(calls.filter((c) => c.name === "open_system_settings").map((c) => c.args.kind)).toEqual(["sound", "microphone"]);
  });
});

describe("the window's own failures", () => {
  it("hands errors and rejected promises to report_error and never fails itself", async () => {
    const listeners: Record<string, (e: unknown) => void> = {};
    const target = { addEventListener: (type: string, l: (e: unknown) => void) => (listeners[type] = l) };
    const report = vi.fn().mockRejectedValue(new Error("core gone"));
    installErrorReporting(target as never, report);
    const boom = new TypeError("x is undefined");
    listeners.error({ error: boom, message: "Uncaught TypeError: x is undefined" });
    listeners.unhandledrejection({ reason: "plain text" });
    listeners.error({ error: null, message: "Script error." });
    await Promise.resolve();
    expect(report.mock.calls.map((c) => c[0])).toEqual([
      { message: "TypeError: x is undefined", stack: boom.stack },
      { message: "plain text", stack: "" },
      { message: "Script error.", stack: "" },
    ]);
  });
});
