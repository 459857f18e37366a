import { describe, expect, it } from "vitest";
import { LANGS_WITH_STEP_TEXTS, saidText, STEP_TEXT_KEYS, stepState } from "./stepTexts";

describe("a code turn's words", () => {
  it("names every step state in every language, and an unknown one as it came", () => {
    expect(LANGS_WITH_STEP_TEXTS.sort()).toEqual(["de", "en", "es", "fr", "it", "zh"]);
    const cases: [Parameters<typeof stepState>[0], string, string][] = [
      ["de", "done", "erledigt"],
      ["de", "error", "Fehler"],
      ["de", "denied", "abgelehnt"],
      ["fr", "pending", "vous attend"],
      ["es", "running", "en curso"],
      ["it", "done", "fatto"],
      ["zh", "error", "出错"],
      ["en", "done", "done"],
      ["de", "later-state", "later-state"],
    ];
    for (const [lang, state, text] of cases) expect(stepState(lang, state), `${lang} ${state}`).toBe(text);
  });

  it("says the core's words by key with their values, and the English it sent for a key it does not know", () => {
    expect(saidText("de", { key: "code_deny_rule", args: ["Bash(rm:*)"] }, "Blocked …")).toBe(
      "Gesperrt durch die Sperrregel „Bash(rm:*)“ des Projekts (.velk/settings.json oder .claude/settings.json).",
    );
    expect(saidText("fr", { key: "mcp_no_answer", args: ["initialize", "60"] }, "no answer to initialize within 60 s")).toBe(
      "Le serveur n’a pas répondu à initialize en 60 s.",
    );
    expect(saidText("de", { key: "code_mcp_no_answer", args: ["notes", "initialize", "60"] }, "MCP notes: no answer to initialize within 60 s")).toBe(
      "MCP notes: Der Server hat auf initialize nicht innerhalb von 60 s geantwortet.",
    );
    expect(saidText("de", { key: "code_from_a_newer_core", args: [] }, "Something new.")).toBe("Something new.");
    expect(saidText("de", null, "plain output")).toBe("plain output");
    expect(saidText("de", { key: "state.done" }, "x")).toBe("erledigt");
  });

  it("has every text in all six languages, with the same placeholders as the English", () => {
    const placeholders = (t: string) => (t.match(/\{\d\}/g) ?? []).sort().join();
    for (const key of STEP_TEXT_KEYS) {
      const en = saidText("en", { key }, "");
      for (const lang of LANGS_WITH_STEP_TEXTS) {
        const text = saidText(lang, { key }, "");
        expect(text, `${lang} ${key}`).not.toBe("");
        expect(placeholders(text), `${lang} ${key}`).toBe(placeholders(en));
        if (lang !== "en" && !key.startsWith("state.") && !key.endsWith("server_ended_with")) expect(text, `${lang} ${key}`).not.toBe(en);
      }
    }
  });
});
