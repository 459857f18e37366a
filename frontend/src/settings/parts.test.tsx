// @vitest-environment jsdom
// The record views of the settings (the sandbox's engine on the desktop tab among them) name each
// field and the sandbox's engine in the window's language, as it runs on this system: the core's
// word "wsl" is the bubblewrap sandbox here.
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { I18nContext, LANGUAGES, makeI18n } from "../i18n";
import { ValueView } from "./parts";

afterEach(cleanup);

const shown: Record<string, [string, string]> = {
  en: ["Sandbox runtime", "Linux sandbox (bubblewrap)"],
  de: ["Sandbox-Laufzeit", "Linux-Sandbox (bubblewrap)"],
  es: ["Entorno de la sandbox", "Sandbox de Linux (bubblewrap)"],
  fr: ["Environnement du bac à sable", "Bac à sable Linux (bubblewrap)"],
  it: ["Ambiente della sandbox", "Sandbox Linux (bubblewrap)"],
  zh: ["沙盒运行环境", "Linux 沙盒（bubblewrap）"],
};

describe("a record view of the settings", () => {
  it.each(LANGUAGES.map((l) => l.code))("names the sandbox's engine in %s as it runs here", (lang) => {
    const { container } = render(
      <I18nContext.Provider value={makeI18n(lang)}>
        <ValueView value={{ engine: "wsl", vm_possible: false, nvenc: false }} />
      </I18nContext.Provider>,
    );
    const [field, value] = shown[lang];
    expect(screen.getByText(field)).toBeTruthy();
    expect(screen.getByText(value)).toBeTruthy();
    expect(container.textContent).not.toMatch(/\bwsl\b|WSL/);
    expect(container.querySelector("[data-raw-field]")).toBeNull();
  });
});
