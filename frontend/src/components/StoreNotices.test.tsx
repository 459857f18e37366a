// @vitest-environment jsdom
// Files a store could not read, as the window shows them: what the core says could not be read and
// where the copy is, under a title in the page's language; read again when the core reports a new
// one and when the language changes; dismissed one at a time, in the core too.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { closeEvents, hasSubscribers, setEventSourceFactory } from "../api/events";
import { PushSource } from "../api/testEvents";
import type { StoreNotice } from "../api/types";
import { I18nContext, makeI18n, type LangCode } from "../i18n";
import { fakeCore, type Call } from "../settings/testCore";
import { StoreNotices } from "./StoreNotices";

// What the core answers, worded in the language it was last set to, as the real one does.
const TEXTS: Record<string, Record<string, string>> = {
  en: {
    settings: "The settings could not be read (vault.enc). VELK started with its default settings. A copy of the file is kept at /h/.velk/vault.enc.unreadable.",
    chat: "A chat could not be read and is missing from the list (c-1.json). A copy of the file is kept at /h/.velk/damaged/chats/c-1.json.",
  },
  de: {
    settings: "Die Einstellungen konnten nicht gelesen werden (vault.enc). VELK hat mit den Standardeinstellungen begonnen. Eine Kopie der Datei liegt unter /h/.velk/vault.enc.unreadable.",
    chat: "Ein Chat konnte nicht gelesen werden und fehlt in der Liste (c-1.json). Eine Kopie der Datei liegt unter /h/.velk/damaged/chats/c-1.json.",
  },
};

let source: PushSource;
let calls: Call[];
let open: string[];
let coreLang: string;
let marked: boolean;
let copied: boolean;

function notice(store: string): StoreNotice {
  const copy = copied ? `/h/.velk/${store}.copy` : "";
  return { id: store + "-1", store, file: `/h/.velk/${store}`, copy, error: "", at: 1, text: TEXTS[coreLang][store], marked };
}

beforeEach(() => {
  source = new PushSource();
  setEventSourceFactory(() => source);
  open = ["settings"];
  coreLang = "en";
  marked = false;
  copied = true;
  calls = fakeCore({
    list_notices: () => [200, open.map(notice)],
    dismiss_notice: (args) => {
      open = open.filter((s) => s + "-1" !== args.id);
      return [200, null];
    },
    open_notice_folder: () => [200, null],
  });
});
afterEach(() => {
  cleanup();
  closeEvents();
  vi.restoreAllMocks();
});

function shown(lang: LangCode) {
  return render(
    <I18nContext.Provider value={makeI18n(lang)}>
      <StoreNotices />
    </I18nContext.Provider>,
  );
}

describe("notices of files a store could not read", () => {
  it("say what could not be read and where the copy is, in English and in German", async () => {
    const view = shown("en");
    const text = await screen.findByTestId("store-notice-text");
    expect(text.textContent).toBe(TEXTS.en.settings);
    expect(screen.getByTestId("store-notice").textContent).toContain("VELK could not read a file");
    expect(screen.getByText("Show the copy")).toBeTruthy();
    expect(screen.getByText("Dismiss")).toBeTruthy();

    // The user switches to German: the core words its notices anew, the page asks again.
    coreLang = "de";
    view.rerender(
      <I18nContext.Provider value={makeI18n("de")}>
        <StoreNotices />
      </I18nContext.Provider>,
    );
    await waitFor(() => expect(screen.getByTestId("store-notice-text").textContent).toBe(TEXTS.de.settings));
    expect(screen.getByTestId("store-notice").textContent).toContain("VELK konnte eine Datei nicht lesen");
    expect(screen.getByText("Kopie zeigen")).toBeTruthy();
    expect(screen.getByText("Ausblenden")).toBeTruthy();
  });

  it("shows a notice the core reports while the window is open, opens its copy's folder and dismisses it", async () => {
    shown("en");
    await screen.findByTestId("store-notice");
    await waitFor(() => expect(hasSubscribers("notice-event")).toBe(true));
    open = ["settings", "chat"];
    await act(async () => source.push("notice-event", { kind: "damaged", id: "chat-1" }));
    await waitFor(() => expect(screen.getAllByTestId("store-notice")).toHaveLength(2));
    const chat = screen.getAllByTestId("store-notice").find((e) => e.getAttribute("data-store") === "chat")!;
    expect(chat.textContent).toContain(TEXTS.en.chat);

    fireEvent.click(chat.querySelector("button.link-btn")!);
    await waitFor(() => expect(calls.filter((c) => c.name === "open_notice_folder").map((c) => c.args)).toEqual([{ id: "chat-1" }]));

    fireEvent.click(chat.querySelector("[data-testid=store-notice-dismiss]")!);
    await waitFor(() => expect(screen.getAllByTestId("store-notice")).toHaveLength(1));
    expect(calls.filter((c) => c.name === "dismiss_notice").map((c) => c.args)).toEqual([{ id: "chat-1" }]);
    expect(screen.getByTestId("store-notice").getAttribute("data-store")).toBe("settings");

    fireEvent.click(screen.getByTestId("store-notice-dismiss"));
    await waitFor(() => expect(screen.queryByTestId("store-notices")).toBeNull());
  });

  it("offers the file's folder, not a copy, where no copy could be made", async () => {
    copied = false;
    shown("en");
    await screen.findByTestId("store-notice-text");
    expect(screen.queryByText("Show the copy")).toBeNull();
    expect(screen.getByText("Show the file's folder")).toBeTruthy();
  });

  it("shows nothing while no file failed to read", async () => {
    open = [];
    shown("en");
    await waitFor(() => expect(calls.some((c) => c.name === "list_notices")).toBe(true));
    expect(screen.queryByTestId("store-notices")).toBeNull();
  });

  it("names both ways for a file held back: dismissing only hides, sending this version asks first", async () => {
    marked = true;
    open = ["chat"];
    shown("en");
    const held = await screen.findByTestId("store-notice-held");
    expect(held.textContent).toBe("Until the good copy is back from the cloud, VELK sends nothing of this file. Dismissing only hides this notice.");
    const ask = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(screen.getByText("Send this computer's version"));
    expect(ask).toHaveBeenCalledTimes(1);
    expect(ask.mock.calls[0][0]).toContain("Send this computer's version of chat over the one in your account?");
    expect(calls.some((c) => c.name === "dismiss_notice")).toBe(false);
    expect(screen.getByTestId("store-notice")).toBeTruthy();
    ask.mockReturnValue(true);
    fireEvent.click(screen.getByText("Send this computer's version"));
    await waitFor(() => expect(screen.queryByTestId("store-notices")).toBeNull());
    expect(calls.filter((c) => c.name === "dismiss_notice").map((c) => c.args)).toEqual([{ id: "chat-1", sendThisVersion: true }]);
  });

  it("offers no choice for a notice whose file is not held back", async () => {
    shown("en");
    await screen.findByTestId("store-notice");
    expect(screen.queryByTestId("store-notice-keep")).toBeNull();
    expect(screen.queryByTestId("store-notice-held")).toBeNull();
  });
  it.each([
    ["en", "sandbox_moved_aside", "VELK moved an entry aside", "Show the moved entry"],
    ["de", "sandbox_moved_aside", "VELK hat einen Eintrag beiseitegelegt", "Beiseitegelegten Eintrag zeigen"],
    ["fr", "sandbox_git_settings", "VELK a mis une entrée de côté", "Afficher l’entrée mise de côté"],
    ["de", "settings", "VELK konnte eine Datei nicht lesen", "Kopie zeigen"],
  ] as const)("titles a notice in %s by what happened to its entry (%s)", async (lang, store, title, button) => {
    TEXTS.en[store] ??= "moved";
    TEXTS.de[store] ??= "verschoben";
    coreLang = lang === "fr" ? "en" : lang;
    open = [store];
    shown(lang);
    const notice = await screen.findByTestId("store-notice");
    expect(notice.querySelector("strong")!.textContent).toBe(title);
    expect(notice.querySelector("button")!.textContent).toBe(button);
  });
});
