import fs from "node:fs";
import path from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { parseCommandTable, renderCommands } from "../../scripts/gen-commands.mjs";
import { configureBridge } from "./bridge";
import * as commands from "./commands";
import { COMMAND_ARG_KEYS, COMMAND_NAMES } from "./commands";

const camel = (s: string) => s.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());

describe("command client", () => {
  let calls: { url: string; body: string }[] = [];
  beforeEach(() => {
    calls = [];
    configureBridge({
      baseUrl: "",
      token: "t",
      fetch: async (url, init) => {
        calls.push({ url, body: String(init?.body) });
        return new Response("null", { status: 200 });
      },
    });
  });

  it("knows each of the core's 208 commands once", () => {
    expect(COMMAND_NAMES).toHaveLength(208);
    expect(new Set(COMMAND_NAMES).size).toBe(208);
    for (const n of ["get_settings", "set_settings", "set_language", "set_ui_theme", "get_app_info", "get_language_info", "start_agent_task", "code_call", "sandbox_move_to_vm"]) {
      expect(COMMAND_NAMES).toContain(n);
    }
  });

  it("has one function per command that calls exactly that command", async () => {
    const mod = commands as unknown as Record<string, (a?: object) => Promise<unknown>>;
    for (const name of COMMAND_NAMES) {
      const fn = mod[camel(name)];
      expect(typeof fn, name).toBe("function");
      await fn({});
      expect(calls.at(-1)?.url).toBe("/invoke/" + name);
    }
    expect(calls).toHaveLength(208);
  });

  it("sends arguments under their camelCase keys", async () => {
    await commands.startAgentTask({ prompt: "hi", history: [{ prompt: "a", answer: "b" }], projectId: "default", chat: "c1", allowAll: false });
    await commands.setSandboxLimits({ memoryGb: 8, processors: 4 });
    await commands.uploadToSandbox({ name: "a.txt", dataB64: "aGk=" });
    await commands.setSettings({ patch: { ui_theme: "dark" } });
    expect(calls.map((c) => JSON.parse(c.body))).toEqual([
      { prompt: "hi", history: [{ prompt: "a", answer: "b" }], projectId: "default", chat: "c1", allowAll: false },
      { memoryGb: 8, processors: 4 },
      { name: "a.txt", dataB64: "aGk=" },
      { patch: { ui_theme: "dark" } },
    ]);
  });

  it("lists the argument keys in the order the core decodes them", () => {
    expect(COMMAND_ARG_KEYS.start_agent_task).toEqual(["prompt", "history", "projectId", "chat", "allowAll", "image"]);
    expect(COMMAND_ARG_KEYS.create_project).toEqual(["name", "description", "folder", "activate"]);
    expect(COMMAND_ARG_KEYS.save_settings).toEqual(["newSettings"]);
    expect(COMMAND_ARG_KEYS.get_settings).toEqual([]);
    // Every key is camelCase: no underscores travel in argument names.
    for (const name of COMMAND_NAMES) for (const k of COMMAND_ARG_KEYS[name]) expect(k, `${name}.${k}`).toMatch(/^[a-z][A-Za-z0-9]*$/);
  });
});

// The core's own table, when this front end sits in the program's source tree.
const coreTable = path.resolve(__dirname, "..", "..", "..", "src", "core", "command_table.cpp");

describe.skipIf(!fs.existsSync(coreTable))("against the core's command table", () => {
  const table = fs.existsSync(coreTable) ? parseCommandTable(fs.readFileSync(coreTable, "utf8")) : [];

  it("has the same commands with the same argument keys in the same order", () => {
    expect([...COMMAND_NAMES].sort()).toEqual(table.map((c) => c.name).sort());
    for (const c of table) expect(COMMAND_ARG_KEYS[c.name as keyof typeof COMMAND_ARG_KEYS], c.name).toEqual(c.args.map((a) => a.key));
  });

  it("is exactly what the generator writes from it", () => {
    const file = fs.readFileSync(path.resolve(__dirname, "commands.ts"), "utf8");
    expect(file).toBe(renderCommands(table));
  });
});
