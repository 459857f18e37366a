// Every command of the core has its place: the window calls it, or the table of commands the
// window never calls names who does. A command that is neither is a part of the core no user
// can reach.
import fs from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { parseCommandTable } from "../../scripts/gen-commands.mjs";
import { NOT_WINDOW_COMMANDS } from "./notWindowCommands";

const srcDir = path.resolve(__dirname, "..");
const coreTable = path.resolve(srcDir, "..", "..", "src", "core", "command_table.cpp");

/** The window's own source: every script but tests, test support and the generated client. */
function windowSource(): string {
  const out: string[] = [];
  const walk = (dir: string) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(ts|tsx)$/.test(e.name) && !/\.test\.tsx?$|testCore\.ts$|test-setup\.ts$|testEvents\.ts$/.test(e.name) && p !== path.join(srcDir, "api", "commands.ts") && p !== path.join(srcDir, "api", "notWindowCommands.ts"))
        out.push(fs.readFileSync(p, "utf8"));
    }
  };
  walk(srcDir);
  return out.join("\n");
}

const camel = (s: string) => s.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

/** The code without its comments, so a command named in a comment does not count as called. */
function withoutComments(text: string): string {
  return text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`])\/\/.*$/gm, "$1");
}

/** A command the window calls: through its client function (called, or handed on from the
 *  client's namespace or a named import of it: the compiler refuses an import left unused), or by
 *  name through `call`/`invoke`. A variable, a text's key or a member of the same name is no call. */
function calledBy(code: string, name: string): boolean {
  const fn = camel(name);
  return (
    new RegExp(`\\bapi\\.${fn}\\b`).test(code) ||
    new RegExp(`(?<!\\bfunction\\s+)\\b${fn}\\s*\\(`).test(code) ||
    new RegExp(`\\bimport\\s*\\{[^}]*\\b${fn}\\b[^}]*\\}\\s*from\\s*["'](?:[./]*api/|\\./)commands["']`).test(code) ||
    new RegExp(`\\b(call|invoke)(<[^>]*>)?\\(\\s*"${name}"`).test(code)
  );
}

describe("every command has its place", () => {
  const commands = parseCommandTable(fs.readFileSync(coreTable, "utf8")).map((c) => c.name);
  const source = withoutComments(windowSource());

  it("reads the core's whole command table", () => {
    expect(commands.length).toBeGreaterThan(150);
  });

  it("is called by the window or named, with its caller, in the table of commands the window never calls", () => {
    const homeless = commands.filter((n) => !calledBy(source, n) && !(n in NOT_WINDOW_COMMANDS));
    expect(homeless, "commands with no place").toEqual([]);
  });

  it("names no command twice: one the window calls is not in the table, and the table names only the core's commands", () => {
    const both = Object.keys(NOT_WINDOW_COMMANDS).filter((n) => calledBy(source, n));
    expect(both).toEqual([]);
    for (const n of Object.keys(NOT_WINDOW_COMMANDS)) expect(commands, n).toContain(n);
    for (const [n, why] of Object.entries(NOT_WINDOW_COMMANDS)) expect(why?.length ?? 0, n).toBeGreaterThan(20);
  });

  it.each([
    ["api.getSettings()", "get_settings", true],
    ["await api.saveStyle({ id })", "save_style", true],
    ['call("code_call", { op })', "code_call", true],
    ["// saveStyle is not called here", "save_style", false],
    ["const saveStyleLater = 1;", "save_style", false],
    ["loadProvider = api.speechProvider,", "speech_provider", true],
    ["/* api.saveStyle({}) */ x()", "save_style", false],
    // A name alone is no call: a variable, a text's key or a type's member of the same name.
    ["const saveStyle = 1;", "save_style", false],
    ['const texts = { saveStyle: "Save the style" };', "save_style", false],
    ["interface Props { checkModelsNow?: boolean }", "check_models_now", false],
    // Handed on from a named import of the client, as the dictation hands on its start.
    ['import { startDictation } from "../api/commands";\nconst start = startDictation;', "start_dictation", true],
    ['import type { CommandName } from "../api/commands";\nconst saveStyle = 1;', "save_style", false],
    ["function saveStyle() {}", "save_style", false],
    ['import { reportError } from "./commands";\ninstall(reportError);', "report_error", true],
  ])("tells a call from a mention: %s", (text, name, expected) => {
    expect(calledBy(withoutComments(text), name)).toBe(expected);
  });
});
