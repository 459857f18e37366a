// The settings record against the window: every key of the core's record that a user changes has
// a control in the window (a catalogue field, or the panel named below that sets it through its
// own command), and every other key is listed with the reason no user sets it. A key added to
// the record without either fails here.
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { ALL_ENTRIES, DRAWN_BY_PANEL } from "./layout";

const root = path.resolve(__dirname, "..", "..", "..", "..");
const recordFile = path.join(root, "src", "settings", "app_settings.hpp");

/** The record's keys in declaration order, read from the core's own visitor of the record. */
export function recordKeys(source: string): string[] {
  const start = source.indexOf("std::remove_const_t<T>, AppSettings>");
  if (start < 0) throw new Error("the record's visitor is not in app_settings.hpp");
  const body = source.slice(start, source.indexOf("\n}", start));
  return [...body.matchAll(/\bv\("([a-z0-9_]+)"/g)].map((m) => m[1]);
}

/** Keys set by a panel of the window through a command or a patch of its own, not drawn from the
 *  catalogue: the file (under frontend/src) that holds the control. */
const PANEL_CONTROLS: Readonly<Record<string, string>> = {
  chat_model: "models/ModelMenu.tsx",
  preferred_model: "models/ModelMenu.tsx",
  api_keys: "settings/panels/ProviderKeys.tsx",
  local_model: "settings/panels/local/LocalModelsPanel.tsx",
  free_model: "models/PaidModelsPanel.tsx",
  paid_provider: "models/PaidModelsPanel.tsx",
  paid_model: "models/PaidModelsPanel.tsx",
  mesh_hours: "mesh/MeshTab.tsx",
  sandbox_tools: "settings/panels/connectors/ToolsetsPanel.tsx",
  next_suggestions: "settings/tabs/AgentTab.tsx",
  workspace_path: "settings/panels/WorkspacePanel.tsx",
  language: "settings/tabs/AppearanceTab.tsx",
  ui_theme: "settings/tabs/AppearanceTab.tsx",
  update_skip_version: "settings/tabs/UpdateSection.tsx",
  connectors: "settings/panels/connectors/ConnectorsPanel.tsx",
  hotkeys: "settings/panels/HotkeysPanel.tsx",
  rate_limits: "settings/panels/providers/ModelsPanel.tsx",
  onboarding_completed: "models/FirstRunCard.tsx",
  phone_confirm_asked: "settings/tabs/PhoneConfirmAsk.tsx",
};

/** How a panel's file names what it sets: the key itself, or the command that sets it. */
const PANEL_WORDS: Readonly<Record<string, string>> = {
  chat_model: "setChatChoice",
  preferred_model: "setChatChoice",
  local_model: "setLocalModel",
  workspace_path: "setWorkspacePath",
  language: "setLanguage",
  rate_limits: "rate_limits",
};

/** Keys no user sets in the window, and why. */
const NEVER_SET: Readonly<Record<string, string>> = {
  api_mode: "an older form of the record, read once and migrated, never written",
  custom_provider: "an older form of the record, read once and migrated, never written",
  selected_model: "an older form of the record, read once and migrated, never written",
  settings_version: "the record's migration step, kept by the core",
  autonomy_at: "the time of the last change of the freedom level, stamped by the vault",
  ai_source: "who pays model calls under the hosted plan; follows the plan and the keys, set by the cloud",
  use_cases: "stored as the record reads it; this window's first-run card asks for no uses, so no part of the window writes it",
  trust_prompt_projects:
    "a project's own hooks, permission rules and MCP servers always wait for the user's yes; no value lets them run unasked, so the window offers no switch and the security tab says so",
  terms_accepted: "stored as the record reads it; this window shows no terms to accept, so no part of the window writes it",
};

describe("the settings record against the window", () => {
  const keys = recordKeys(fs.readFileSync(recordFile, "utf8"));
  const drawn = new Set(ALL_ENTRIES.map((e) => e.key));

  it("reads every key of the record", () => {
    expect(keys).toHaveLength(127);
    expect(keys[0]).toBe("routing_mode");
    expect(keys.at(-1)).toBe("realtime_voice");
  });

  it.each(keys)("%s has a control in the window, or a reason why no user sets it", (key) => {
    const places = [drawn.has(key) ? "catalogue" : null, key in PANEL_CONTROLS ? "panel" : null, key in NEVER_SET ? "never set" : null].filter(Boolean);
    expect(places, `${key}: no control in the window and no reason why a user never sets it`).toHaveLength(1);
  });

  it.each(Object.entries(PANEL_CONTROLS))("%s is set in %s", (key, file) => {
    const full = path.join(root, "frontend", "src", file);
    expect(fs.existsSync(full), `${file} does not exist`).toBe(true);
    expect(fs.readFileSync(full, "utf8")).toContain(PANEL_WORDS[key] ?? key);
  });

  it("names only keys of the record in its tables", () => {
    const stale = [...Object.keys(PANEL_CONTROLS), ...Object.keys(NEVER_SET), ...Object.keys(DRAWN_BY_PANEL), ...drawn].filter((k) => !keys.includes(k));
    expect(stale).toEqual([]);
    for (const [key, why] of Object.entries(NEVER_SET)) expect(why.length, key).toBeGreaterThan(20);
  });
});
