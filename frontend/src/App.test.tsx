// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { configureBridge } from "./api/bridge";
import { closeEvents, setEventSourceFactory, type EventSourceLike } from "./api/events";
import { PushSource } from "./api/testEvents";

interface Call {
  name: string;
  args: Record<string, unknown>;
}

// A small in-memory core behind the bridge protocol.
function fakeCore(settings: Record<string, unknown>, opts: { noSetLanguage?: boolean } = {}) {
  const calls: Call[] = [];
  const answer = (name: string, args: Record<string, unknown>): [number, unknown] => {
    switch (name) {
      case "get_settings":
        return [200, settings];
      case "get_language_info":
        return [200, { system: "en", resolved: settings.language === "auto" ? "en" : settings.language }];
      case "set_language":
        if (opts.noSetLanguage) return [422, { error: "Command set_language is not available yet" }];
        settings.language = args.language;
        return [200, settings];
      case "set_ui_theme":
        settings.ui_theme = args.theme;
        return [200, settings];
      case "set_settings":
        Object.assign(settings, args.patch as object);
        return [200, settings];
      case "list_chats":
        return [200, []];
      default:
        return [422, { error: `Command ${name} is not available yet` }];
    }
  };
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
      calls.push({ name, args });
      const [status, body] = answer(name, args);
      return new Response(JSON.stringify(body), { status });
    },
  });
  return { calls, settings };
}

class QuietSource implements EventSourceLike {
  onmessage = null;
  onerror = null;
  onopen = null;
  close() {}
}

beforeEach(() => {
  localStorage.clear();
  setEventSourceFactory(() => new QuietSource());
});

afterEach(() => {
  cleanup();
  closeEvents();
});

async function openAppearance() {
  fireEvent.click(await screen.findByTestId("open-settings"));
  fireEvent.click(await screen.findByRole("tab", { name: /Darstellung|Appearance|Apparence/ }));
  return (await screen.findByTestId("language-select")) as HTMLSelectElement;
}

describe("the application", () => {
  it("speaks the language of the settings and follows the theme", async () => {
    fakeCore({ language: "de", ui_theme: "dark" });
    render(<App />);
    expect(await screen.findByText("Neuer Chat")).toBeTruthy();
    // The page's language and theme attributes follow in an effect after the render.
    await waitFor(() => expect(document.documentElement.lang).toBe("de"));
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe("dark"));
  });

  it("switches the language and the theme through the core", async () => {
    const core = fakeCore({ language: "de", ui_theme: "light" });
    render(<App />);
    const select = await openAppearance();
    await act(async () => {
      fireEvent.change(select, { target: { value: "fr" } });
    });
    await waitFor(() => expect(screen.getAllByText("Nouvelle discussion").length).toBeGreaterThan(0));
    expect(core.calls.find((c) => c.name === "set_language")?.args).toEqual({ language: "fr" });

    fireEvent.click(screen.getByRole("radio", { name: /Sombre/ }));
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe("dark"));
    expect(core.calls.find((c) => c.name === "set_ui_theme")?.args).toEqual({ theme: "dark" });
    expect(core.settings).toMatchObject({ language: "fr", ui_theme: "dark" });
  });

  it("falls back to a settings patch when the language command is not built", async () => {
    const core = fakeCore({ language: "en", ui_theme: "light" }, { noSetLanguage: true });
    render(<App />);
    const select = await openAppearance();
    await act(async () => {
      fireEvent.change(select, { target: { value: "it" } });
    });
    await waitFor(() => expect(screen.getAllByText("Nuova chat").length).toBeGreaterThan(0));
    expect(core.calls.find((c) => c.name === "set_settings")?.args).toEqual({ patch: { language: "it" } });
  });

  it("remembers the surface and shows a missing command as unavailable, not as a crash", async () => {
    fakeCore({ language: "en", ui_theme: "light" });
    render(<App />);
    fireEvent.click(await screen.findByRole("radio", { name: /Code/ }));
    expect(localStorage.getItem("velk.surface")).toBe("code");
    expect(await screen.findByText("Not available yet")).toBeTruthy();
    cleanup();
    render(<App />);
    expect(await screen.findByTestId("code-view")).toBeTruthy();
  });
});

// Two switches the whole window follows: "hover_help" (the controls' help texts show on hover)
// and "desktop_auto_show" (the live desktop opens as soon as the agent works on it).
describe("the window's own switches", () => {
  it.each([true, false])("hover_help %s: a control's help text is there to show while the pointer rests on it", async (on) => {
    fakeCore({ language: "en", ui_theme: "light", hover_help: on });
    render(<App />);
    const button = await screen.findByTestId("open-settings");
    // The first-run card shows once the settings are read.
    await screen.findByTestId("first-run");
    fireEvent.mouseOver(button);
    expect(button.getAttribute("title")).toBe(on ? "Settings" : null);
    fireEvent.mouseOut(button, { relatedTarget: document.body });
    expect(button.getAttribute("title")).toBe("Settings");
  });

  it.each([true, false])("desktop_auto_show %s: the agent's first click on the desktop opens its panel", async (on) => {
    const source = new PushSource();
    setEventSourceFactory(() => source);
    fakeCore({ language: "en", ui_theme: "light", desktop_auto_show: on });
    render(<App />);
    await screen.findByTestId("toggle-desktop");
    await screen.findByTestId("first-run");
    expect(screen.queryByTestId("desktop-panel")).toBeNull();
    // The desktop's own status alone opens nothing.
    act(() => source.push("desktop-event", { kind: "status", status: { state: "running" } }));
    expect(screen.queryByTestId("desktop-panel")).toBeNull();
    act(() => source.push("desktop-event", { kind: "action", action: "Click: OK", x: 1, y: 2 }));
    await waitFor(() => expect(!!screen.queryByTestId("desktop-panel")).toBe(on));
  });
});
