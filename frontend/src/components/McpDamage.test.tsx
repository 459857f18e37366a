// @vitest-environment jsdom
// MCP server files that do not read, as the window shows them: a notice under the title bar that
// names the file and says its servers keep running, in each of the six languages; a line in the
// code window's MCP list (its folder's files and the user's own) and in the settings' own list (the
// user's file alone); a file told damaged while the window is open shows at once, and goes when
// the core says it reads again, whether or not it was dismissed.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { configureBridge } from "../api/bridge";
import { closeEvents, hasSubscribers, setEventSourceFactory } from "../api/events";
import { PushSource } from "../api/testEvents";
import { I18nContext, makeI18n, type LangCode } from "../i18n";
import { UserMcpPanel } from "../settings/panels/connectors/UserMcpPanel";
import { McpList } from "../views/code/McpList";
import { McpDamageNotices, nextDamaged } from "./McpDamage";

const PROJECT = "/home/velk/code/app/.mcp.json";
const OTHER = "/home/velk/code/other/.mcp.json";
const USER = "/home/velk/.velk-code/mcp.json";

let source: PushSource;
let damaged: { file: string; error: string }[];
let asked: string[];

beforeEach(() => {
  source = new PushSource();
  setEventSourceFactory(() => source);
  damaged = [];
  asked = [];
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const body = JSON.parse(String(init?.body ?? "{}")) as { method?: string };
      const name = url === "/invoke/code_call" ? String(body.method) : url.replace("/invoke/", "");
      asked.push(name);
      const answers: Record<string, unknown> = { mcp_damaged_files: damaged, mcp_list: [], user_mcp_read: '{"mcpServers": {}}' };
      if (!(name in answers)) return new Response(JSON.stringify({ error: `Not available yet: ${name}.` }), { status: 422 });
      return new Response(JSON.stringify(answers[name]), { status: 200 });
    },
  });
});
afterEach(() => {
  cleanup();
  closeEvents();
});

const ui = (lang: LangCode, el: ReactElement) => render(<I18nContext.Provider value={makeI18n(lang)}>{el}</I18nContext.Provider>);
const push = (payload: Record<string, unknown>) => act(async () => source.push("mcp-event", payload));

// Each language's words, written out, so a missing or English text in one fails here.
const WORDS: Record<LangCode, { title: string; text: string }> = {
  en: { title: "An MCP file cannot be read", text: `VELK cannot read the MCP server file ${PROJECT}. The servers it listed keep running until the file reads again.` },
  de: { title: "Eine MCP-Datei ist nicht lesbar", text: `VELK kann die MCP-Serverdatei ${PROJECT} nicht lesen. Die Server, die sie aufführte, laufen weiter, bis die Datei wieder lesbar ist.` },
  es: { title: "No se puede leer un archivo MCP", text: `VELK no puede leer el archivo de servidores MCP ${PROJECT}. Los servidores que enumeraba siguen en marcha hasta que el archivo vuelva a poder leerse.` },
  fr: { title: "Un fichier MCP est illisible", text: `VELK ne peut pas lire le fichier de serveurs MCP ${PROJECT}. Les serveurs qu’il listait continuent de tourner jusqu’à ce que le fichier soit de nouveau lisible.` },
  it: { title: "Un file MCP non è leggibile", text: `VELK non riesce a leggere il file dei server MCP ${PROJECT}. I server che elencava restano in esecuzione finché il file non torna leggibile.` },
  zh: { title: "无法读取一个 MCP 文件", text: `VELK 无法读取 MCP 服务器文件 ${PROJECT}。在该文件重新可读之前，其中列出的服务器会继续运行。` },
};

describe("MCP files that do not read", () => {
  it.each(Object.keys(WORDS) as LangCode[])("are a notice naming the file in %s, from the core's list at the window's start", async (lang) => {
    damaged = [{ file: PROJECT, error: "EOF while parsing" }];
    ui(lang, <McpDamageNotices />);
    const notice = await screen.findByTestId("mcp-damage-notice");
    expect(notice.getAttribute("data-file")).toBe(PROJECT);
    expect(notice.querySelector("strong")!.textContent).toBe(WORDS[lang].title);
    expect(screen.getByTestId("mcp-damage-text").textContent).toBe(WORDS[lang].text);
    expect(screen.getByTestId("mcp-damage-text").getAttribute("title")).toBe("EOF while parsing");
  });

  it("show a file told damaged at once and take it down when it reads again, dismissed or not", async () => {
    ui("en", <McpDamageNotices />);
    await waitFor(() => expect(asked).toContain("mcp_damaged_files"));
    await waitFor(() => expect(hasSubscribers("mcp-event")).toBe(true));
    expect(screen.queryByTestId("mcp-damage-notices")).toBeNull();

    await push({ kind: "damaged", file: PROJECT, error: "EOF" });
    await push({ kind: "damaged", file: USER, error: "not an object" });
    // A turn's wait says nothing of the files.
    await push({ kind: "waiting", server: "docs", waiting: true });
    await waitFor(() => expect(screen.getAllByTestId("mcp-damage-notice").map((n) => n.getAttribute("data-file"))).toEqual([PROJECT, USER]));

    // Dismissed, the project's file is hidden; the user's stays.
    fireEvent.click(screen.getAllByTestId("mcp-damage-dismiss")[0]);
    expect(screen.getAllByTestId("mcp-damage-notice").map((n) => n.getAttribute("data-file"))).toEqual([USER]);
    await push({ kind: "readable", file: USER });
    await waitFor(() => expect(screen.queryByTestId("mcp-damage-notices")).toBeNull());

    // The dismissed file reads again, then is damaged once more: that is new, and shows.
    await push({ kind: "readable", file: PROJECT });
    await push({ kind: "damaged", file: PROJECT, error: "EOF" });
    await waitFor(() => expect(screen.getAllByTestId("mcp-damage-notice").map((n) => n.getAttribute("data-file"))).toEqual([PROJECT]));
  });

  it("follow events that came before the core's list answered", () => {
    const listed = [{ file: PROJECT, error: "a" }];
    expect(nextDamaged(listed, { kind: "readable", file: PROJECT })).toEqual([]);
    expect(nextDamaged(listed, { kind: "damaged", file: PROJECT, error: "b" })).toEqual([{ file: PROJECT, error: "b" }]);
    expect(nextDamaged(listed, { kind: "damaged" })).toBe(listed);
    expect(nextDamaged(listed, { kind: "waiting", server: "x", waiting: true })).toBe(listed);
  });

  it("are named in the code window's MCP list for its folder and the user's file, and in the settings for the user's file", async () => {
    damaged = [
      { file: PROJECT, error: "EOF" },
      { file: OTHER, error: "EOF" },
      { file: USER, error: "EOF" },
    ];
    const code = ui("de", <McpList folder="app" />);
    await screen.findByTestId("mcp-list");
    await waitFor(() => expect(screen.getAllByTestId("mcp-damaged-file").map((n) => n.getAttribute("data-file"))).toEqual([PROJECT, USER]));
    expect(screen.getAllByTestId("mcp-damaged-file")[0].textContent).toBe(WORDS.de.text);
    // It reads again while the list is open.
    await waitFor(() => expect(hasSubscribers("mcp-event")).toBe(true));
    await push({ kind: "readable", file: PROJECT });
    await waitFor(() => expect(screen.getAllByTestId("mcp-damaged-file").map((n) => n.getAttribute("data-file"))).toEqual([USER]));
    code.unmount();

    ui("en", <UserMcpPanel />);
    await screen.findByTestId("user-mcp");
    await waitFor(() => expect(screen.getAllByTestId("mcp-damaged-file").map((n) => n.getAttribute("data-file"))).toEqual([USER]));
    expect(screen.getByTestId("mcp-damaged-file").textContent).toBe(
      `VELK cannot read the MCP server file ${USER}. The servers it listed keep running until the file reads again.`,
    );
  });
});
