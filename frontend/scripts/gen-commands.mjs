#!/usr/bin/env node
// Writes src/api/commands.ts from the core's command table (src/core/command_table.cpp): one
// typed function per command, arguments under their camelCase keys in decoding order.
//   node scripts/gen-commands.mjs [path/to/command_table.cpp]
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const tableFile = process.argv[2] ?? path.resolve(here, "..", "..", "src", "core", "command_table.cpp");
const outFile = path.resolve(here, "..", "src", "api", "commands.ts");

/** Parses the command rows and their argument lists out of the C++ table. */
export function parseCommandTable(text) {
  const specs = new Map();
  for (const m of text.matchAll(/constexpr ArgSpec (k_\w+)\[\] = \{(.*)\};/g)) {
    const args = [...m[2].matchAll(/\{"(\w+)", ArgType::(\w+), (?:\{\}|"([^"]+)")\}/g)].map((a) => ({ key: a[1], type: a[2], record: a[3] ?? null }));
    specs.set(m[1], args);
  }
  const commands = [];
  for (const m of text.matchAll(/\{"(\w+)", RunKind::(?:a?sync), (k_\w+|\{\}),/g)) {
    const args = m[2] === "{}" ? [] : specs.get(m[2]);
    if (!args) throw new Error(`no argument list ${m[2]} for ${m[1]}`);
    commands.push({ name: m[1], args });
  }
  return commands;
}

const RECORDS = { ChatTurn: "ChatTurn", Connectors: "Connectors", AppSettings: "AppSettings", Heartbeat: "Heartbeat", Verdict: "Verdict", "activity::Entry": "ActivityEntry" };

function tsType({ type, record }) {
  const rec = () => {
    const t = RECORDS[record];
    if (!t) throw new Error(`unknown record type ${record}`);
    return t;
  };
  switch (type.replace(/^opt_/, "")) {
    case "string":
      return "string";
    case "boolean":
      return "boolean";
    case "int32":
    case "uint32":
    case "uint64":
    case "int64":
    case "number":
      return "number";
    case "string_list":
      return "string[]";
    case "json":
    case "json_text": // any JSON value; the core keeps its text as sent
      return "unknown";
    case "record":
      return rec();
    case "record_list":
      return rec() + "[]";
    default:
      throw new Error(`unknown argument type ${type}`);
  }
}

// What the page reads back from the commands it uses; everything else stays `unknown`.
const SETTINGS_ANSWER = ["get_settings", "save_settings", "set_settings", "set_chat_choice", "set_ui_theme", "set_language", "set_workspace_path", "set_sandbox_tools", "set_local_enabled", "set_local_model", "delete_local_model", "skip_update", "complete_onboarding", "default_settings"];
const RESULTS = {
  get_app_info: "AppInfo",
  get_language_info: "LanguageInfo",
  get_agent_state: "AgentStatus",
  get_agent_steps: "AgentStep[]",
  list_projects: "Project[]",
  list_chats: "StoredChat[]",
  save_chat: "null",
  delete_chat: "null",
  search_chats: "ChatSearchHit[]",
  activity_since: "{ entries: ActivityEntry[]; seen: number; idle_ms?: number | null; unread?: ActivityEntry[] }",
  list_activity: "{ entries: ActivityEntry[]; seen: number; unread?: string[] }",
  list_heartbeats: "Heartbeat[]",
  get_desktop_status: "DesktopStatus",
  start_desktop: "DesktopStatus",
  get_host_workspace_path: "string",
  get_default_workspace_path: "string",
  get_memory_default_path: "string",
  route_learned: "number",
  forget_route_learned: "number",
  desktop_edits_count: "number",
  take_links: "string[]",
  stop_helper: "boolean",
  report_error: "null",
  problem_report_preview: "{ text: string; details: string }",
  problem_report_send: "number",
  open_third_party_notices: "null",
  open_logs_folder: "null",
  list_notices: "StoreNotice[]",
  dismiss_notice: "null",
  open_notice_folder: "null",
  list_code_drafts: "{ folder: string; path: string; text: string; base: string }[]",
  save_code_draft: "null",
  drop_code_draft: "null",
  confirm_quit: "null",
  mesh_leave: "null",
  media_preview: "{ name: string; mime: string; data: string }",
  speak_local: "string",
  speak_server: "string",
  ...Object.fromEntries(SETTINGS_ANSWER.map((n) => [n, "AppSettings"])),
};

const camel = (s) => s.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());

export function renderCommands(commands) {
  const cmds = [...commands].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  let o = "";
  o += "// One typed function per command of the core. Arguments travel under the keys the core\n";
  o += "// decodes (camelCase); optional arguments may be left out.\n";
  o += "// Written by scripts/gen-commands.mjs from the core's command table; do not edit by hand.\n";
  o += 'import { invoke } from "./bridge";\n';
  o += "import type {\n  ActivityEntry,\n  AgentStatus,\n  AgentStep,\n  AppInfo,\n  AppSettings,\n  ChatSearchHit,\n  ChatTurn,\n  Connectors,\n  DesktopStatus,\n  Heartbeat,\n  LanguageInfo,\n  Project,\n  StoredChat,\n  StoreNotice,\n  Verdict,\n} from \"./types\";\n\n";
  o += "export interface CommandArgs {\n";
  for (const c of cmds) {
    if (!c.args.length) o += `  ${c.name}: Record<string, never>;\n`;
    else o += `  ${c.name}: { ${c.args.map((a) => `${a.key}${a.type.startsWith("opt_") ? "?" : ""}: ${tsType(a)}`).join("; ")} };\n`;
  }
  o += "}\n\nexport interface CommandResults {\n";
  for (const c of cmds) o += `  ${c.name}: ${RESULTS[c.name] ?? "unknown"};\n`;
  o += "}\n\nexport type CommandName = keyof CommandArgs;\n\n";
  o += `export const COMMAND_NAMES: readonly CommandName[] = [\n${cmds.map((c) => `  "${c.name}",`).join("\n")}\n];\n\n`;
  o += "/** The argument keys of each command, in the order the core decodes them. */\n";
  o += "export const COMMAND_ARG_KEYS: { readonly [K in CommandName]: readonly (keyof CommandArgs[K] & string)[] } = {\n";
  for (const c of cmds) o += `  ${c.name}: [${c.args.map((a) => `"${a.key}"`).join(", ")}],\n`;
  o += "};\n\n";
  o += "/** Calls a command by name with typed arguments and result. */\n";
  o += "export function call<K extends CommandName>(name: K, args: CommandArgs[K]): Promise<CommandResults[K]> {\n  return invoke<CommandResults[K]>(name, args);\n}\n\n";
  for (const c of cmds) {
    const fn = camel(c.name);
    if (!c.args.length) o += `export const ${fn} = (): Promise<CommandResults["${c.name}"]> => call("${c.name}", {});\n`;
    else {
      const allOpt = c.args.every((a) => a.type.startsWith("opt_"));
      o += `export const ${fn} = (args: CommandArgs["${c.name}"]${allOpt ? " = {}" : ""}): Promise<CommandResults["${c.name}"]> =>\n  call("${c.name}", args);\n`;
    }
  }
  return o;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const commands = parseCommandTable(fs.readFileSync(tableFile, "utf8"));
  if (commands.length === 0) throw new Error(`no commands found in ${tableFile}`);
  fs.writeFileSync(outFile, renderCommands(commands));
  console.log(`${commands.length} commands → ${path.relative(process.cwd(), outFile)}`);
}
