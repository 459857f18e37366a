// @vitest-environment jsdom
// A quit that waits for the user's word while code files hold unsaved changes: the question names
// the files the core listed, in the page's language; Cancel keeps the program, "Quit anyway" asks
// the core to quit past it.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { closeEvents, hasSubscribers, setEventSourceFactory } from "../api/events";
import { PushSource } from "../api/testEvents";
import { I18nContext, makeI18n, LANGUAGES, type LangCode } from "../i18n";
import { fakeCore, type Call } from "../settings/testCore";
import { QuitQuestion } from "./QuitQuestion";
import { QUIT_TEXTS } from "./quitTexts";

let source: PushSource;
let calls: Call[];

beforeEach(() => {
  source = new PushSource();
  setEventSourceFactory(() => source);
  calls = fakeCore({ confirm_quit: () => [200, null] });
});
afterEach(() => {
  cleanup();
  closeEvents();
});

const FILES = [
  { folder: "app", path: "main.py" },
  { folder: "app", path: "docs/notes.md" },
];

async function asked(lang: LangCode) {
  render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <QuitQuestion />
    </I18nContext.Provider>,
  );
  await waitFor(() => expect(hasSubscribers("quit-event")).toBe(true));
  expect(screen.queryByTestId("quit-ask")).toBeNull();
  await act(async () => source.push("quit-event", { kind: "held", reason: "tray", files: FILES }));
  return screen.getByTestId("quit-ask");
}

describe("the question before a quit with unsaved changes", () => {
  it("names the files; Cancel closes it and quits nothing", async () => {
    const ask = await asked("en");
    expect(screen.getAllByTestId("quit-ask-file").map((f) => f.textContent)).toEqual(["app/main.py", "app/docs/notes.md"]);
    expect(ask.textContent).toContain("Quit VELK with unsaved changes?");
    fireEvent.click(screen.getByTestId("quit-ask-no"));
    expect(screen.queryByTestId("quit-ask")).toBeNull();
    expect(calls.filter((c) => c.name === "confirm_quit")).toHaveLength(0);
  });

  it("goes with Escape, and Cancel has the focus, so a stray Enter quits nothing", async () => {
    const ask = await asked("en");
    expect(document.activeElement).toBe(screen.getByTestId("quit-ask-no"));
    fireEvent.keyDown(ask, { key: "Escape" });
    expect(screen.queryByTestId("quit-ask")).toBeNull();
    expect(calls.filter((c) => c.name === "confirm_quit")).toHaveLength(0);
  });

  it("quits anyway when the user says so", async () => {
    await asked("en");
    fireEvent.click(screen.getByTestId("quit-ask-yes"));
    await waitFor(() => expect(calls.filter((c) => c.name === "confirm_quit")).toHaveLength(1));
  });

  it.each([
    ["de", "Trotzdem beenden", /die du nicht gespeichert hast/],
    ["fr", "Quitter quand même", /que vous n’avez pas enregistrées/],
    ["zh", "仍然退出", /未保存/],
  ] as const)("speaks %s", async (lang, quit, body) => {
    const ask = await asked(lang);
    expect(screen.getByTestId("quit-ask-yes").textContent).toBe(quit);
    expect(ask.textContent).toMatch(body);
  });

  it("has every text in each of the window's languages", () => {
    for (const { code } of LANGUAGES) {
      for (const [key, en] of Object.entries(QUIT_TEXTS.en)) {
        const text = QUIT_TEXTS[code][key as keyof typeof QUIT_TEXTS.en];
        expect(text, `${code} ${key}`).toBeTruthy();
        if (code !== "en") expect(text, `${code} ${key}`).not.toBe(en);
      }
    }
  });
});
