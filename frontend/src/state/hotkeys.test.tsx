// @vitest-environment jsdom
// The window's keyboard shortcuts: the combinations a user may type, the record keeping only the
// changed ones, and the panel that sets them.
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeEvents, setEventSourceFactory } from "../api/events";
import { I18nContext, makeI18n } from "../i18n";
import { HotkeysPanel } from "../settings/panels/HotkeysPanel";
import { FakeEventSource, fakeCore } from "../settings/testCore";
import { effectiveShortcuts, normalizeCombo, pressed, withShortcut } from "./hotkeys";
import { SettingsProvider } from "./settings";

beforeEach(() => setEventSourceFactory(() => new FakeEventSource()));
afterEach(() => {
  closeEvents();
  cleanup();
});

describe("the window's keyboard shortcuts", () => {
  it.each([
    ["ctrl+shift+k", "Ctrl+Shift+K"],
    ["Alt + N", "Alt+N"],
    ["Cmd+,", "Ctrl+,"],
    ["Shift+K", null],
    ["Ctrl+", null],
    ["Ctrl+Ctrl+K", null],
    ["Ctrl+Shift", null],
    ["K", null],
  ])("reads %s as %s", (typed, want) => {
    expect(normalizeCombo(typed)).toBe(want);
  });

  it("matches a key press to a combination, Cmd standing in for Ctrl", () => {
    const key = (k: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "altKey" | "shiftKey", boolean>> = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods });
    expect(pressed("Ctrl+N", key("n", { ctrlKey: true }))).toBe(true);
    expect(pressed("Ctrl+N", key("n", { metaKey: true }))).toBe(true);
    expect(pressed("Ctrl+N", key("n", { ctrlKey: true, altKey: true }))).toBe(false);
    expect(pressed("Ctrl+Shift+K", key("K", { ctrlKey: true, shiftKey: true }))).toBe(true);
    expect(pressed("Ctrl+Shift+K", key("k", { ctrlKey: true }))).toBe(false);
    expect(pressed("Ctrl+,", key(",", { ctrlKey: true }))).toBe(true);
  });

  it("keeps only the changed combinations, and a bad stored one falls back to the built-in", () => {
    expect(withShortcut({ open_settings: "Alt+S" }, "new_chat", "Ctrl+Shift+N")).toEqual({ open_settings: "Alt+S", new_chat: "Ctrl+Shift+N" });
    expect(withShortcut({ new_chat: "Ctrl+Shift+N" }, "new_chat", "Ctrl+N")).toEqual({});
    expect(effectiveShortcuts({ new_chat: "N", open_settings: "alt+s" })).toEqual({ new_chat: "Ctrl+N", open_settings: "Alt+S" });
  });

  it("stores a typed combination in the record and refuses one that is none", async () => {
    const record: Record<string, unknown> = { language: "en", hotkeys: {} };
    const calls = fakeCore({
      get_settings: () => [200, { ...record }],
      get_language_info: () => [200, { system: "en", resolved: "en" }],
      set_settings: (a) => {
        Object.assign(record, a.patch as object);
        return [200, { ...record }];
      },
    });
    render(
      <I18nContext.Provider value={makeI18n("en")}>
        <SettingsProvider>
          <HotkeysPanel />
        </SettingsProvider>
      </I18nContext.Provider>,
    );
    const panel = await screen.findByTestId("hotkeys");
    const input = within(panel).getByLabelText("New chat") as HTMLInputElement;
    expect(input.value).toBe("Ctrl+N");
    fireEvent.change(input, { target: { value: "K" } });
    fireEvent.blur(input);
    expect(within(panel).getByRole("alert").textContent).toContain("“K” is no combination");
    expect(calls.some((c) => c.name === "set_settings")).toBe(false);
    fireEvent.change(input, { target: { value: "ctrl+shift+n" } });
    fireEvent.blur(input);
    await waitFor(() => expect(record.hotkeys).toEqual({ new_chat: "Ctrl+Shift+N" }));
    fireEvent.click(await within(panel).findByRole("button", { name: "Built-in" }));
    await waitFor(() => expect(record.hotkeys).toEqual({}));
  });
});
