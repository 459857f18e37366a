// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { SURFACE_KEY, loadSurface, saveSurface } from "./surface";
import { applyTheme, effectiveTheme, normalizeTheme } from "./theme";

function memoryStorage(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
  };
}

const broken = {
  getItem: () => {
    throw new Error("denied");
  },
  setItem: () => {
    throw new Error("denied");
  },
};

describe("surface", () => {
  it("is kept under velk.surface", () => {
    expect(SURFACE_KEY).toBe("velk.surface");
    const s = memoryStorage();
    saveSurface(s, "code");
    expect(s.data.get("velk.surface")).toBe("code");
    expect(loadSurface(s)).toBe("code");
    saveSurface(s, "chat");
    expect(loadSurface(s)).toBe("chat");
  });

  const values: [string | undefined, string][] = [
    ["code", "code"],
    ["chat", "chat"],
    ["Code", "chat"],
    ["code ", "chat"],
    ["", "chat"],
    [undefined, "chat"],
  ];
  for (const [stored, want] of values) {
    it(`reads ${JSON.stringify(stored)} as ${want}`, () => {
      expect(loadSurface(memoryStorage(stored === undefined ? {} : { [SURFACE_KEY]: stored }))).toBe(want);
    });
  }

  it("falls back to chat when storage refuses access", () => {
    expect(loadSurface(broken)).toBe("chat");
    expect(() => saveSurface(broken, "code")).not.toThrow();
    expect(loadSurface(null)).toBe("chat");
  });
});

describe("theme", () => {
  const cases: [unknown, boolean, string, string][] = [
    ["dark", false, "dark", "dark"],
    ["light", true, "light", "light"],
    ["system", true, "system", "dark"],
    ["system", false, "system", "light"],
    ["Dark", true, "system", "dark"],
    ["Dark", false, "system", "light"],
    ["", false, "system", "light"],
    [undefined, true, "system", "dark"],
    [42, false, "system", "light"],
  ];
  for (const [setting, sysDark, norm, eff] of cases) {
    it(`ui_theme ${JSON.stringify(setting)} with a ${sysDark ? "dark" : "light"} system → ${eff}`, () => {
      expect(normalizeTheme(setting)).toBe(norm);
      expect(effectiveTheme(setting, sysDark)).toBe(eff);
    });
  }

  it("marks the document with the theme", () => {
    const el = document.createElement("html");
    applyTheme(el, "dark");
    expect(el.dataset.theme).toBe("dark");
    expect(el.style.colorScheme).toBe("dark");
    applyTheme(el, "light");
    expect(el.dataset.theme).toBe("light");
  });
});
