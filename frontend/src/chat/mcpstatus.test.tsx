// @vitest-environment jsdom
// The chat view's MCP status line.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { I18nContext, makeI18n, type LangCode } from "../i18n";
import type { KindEvent } from "../api/subscriptions";
import { McpStatusLine, nextWaiting, readMcpStatus } from "./McpStatus";

afterEach(cleanup);

function wrap(node: React.ReactNode, lang: LangCode = "en") {
  return render(<I18nContext.Provider value={makeI18n(lang)}>{node}</I18nContext.Provider>);
}

describe("MCP status line", () => {
  const cases: [string, unknown, LangCode, string[]][] = [
    ["no servers", [], "en", ["MCP:", "no servers configured"]],
    [
      "ready and failing servers",
      [
        { name: "files", source: ".mcp.json", status: "ready", error: "", tools: 3 },
        { name: "github", source: "VELK", status: "error", error: "401", tools: 0 },
      ],
      "de",
      ["files (bereit, 3 Werkzeuge)", "github (Fehler)"],
    ],
    ["one tool", [{ name: "x", source: "", status: "ready", error: "", tools: 1 }], "en", ["x (ready, 1 tool)"]],
    ["malformed answer", { not: "a list" }, "en", ["no servers configured"]],
  ];
  for (const [name, answer, lang, texts] of cases) {
    it(name, async () => {
      const load = vi.fn().mockResolvedValue(answer);
      wrap(<McpStatusLine load={load} />, lang);
      await waitFor(() => expect((screen.getByTestId("mcp-refresh") as HTMLButtonElement).disabled).toBe(false));
      const line = screen.getByTestId("mcp-status").textContent ?? "";
      for (const t of texts) expect(line).toContain(t);
      expect(load).toHaveBeenCalledTimes(1);
    });
  }

  it("shows the error's source and text as the server's title", async () => {
    wrap(<McpStatusLine load={() => Promise.resolve([{ name: "gh", source: "VELK", status: "error", error: "401", tools: 0 }])} />);
    await waitFor(() => expect(screen.getAllByTestId("mcp-server")).toHaveLength(1));
    expect(screen.getByTestId("mcp-server").getAttribute("title")).toBe("VELK – 401");
  });

  it("reports a failed command and recovers on refresh", async () => {
    const load = vi
      .fn()
      .mockRejectedValueOnce(new Error("Command chat_mcp_status is not available yet"))
      .mockResolvedValueOnce([{ name: "files", source: ".mcp.json", status: "starting", error: "", tools: 0 }]);
    wrap(<McpStatusLine load={load} />, "es");
    await waitFor(() => expect(screen.getByTestId("mcp-status-failed").textContent).toBe("estado no disponible"));
    fireEvent.click(screen.getByTestId("mcp-refresh"));
    await waitFor(() => expect(screen.getByTestId("mcp-server").textContent).toContain("files (iniciando)"));
    expect(screen.queryByTestId("mcp-status-failed")).toBeNull();
  });
});

describe("MCP status line while a server starts", () => {
  it("asks again until the server is ready or has failed, then stops asking", async () => {
    const load = vi
      .fn()
      .mockResolvedValueOnce([
        { name: "files", source: ".mcp.json", status: "starting", error: "", tools: 0 },
        { name: "web", source: "mcp.json", status: "starting", error: "", tools: 0 },
      ])
      .mockResolvedValueOnce([
        { name: "files", source: ".mcp.json", status: "ready", error: "", tools: 14 },
        { name: "web", source: "mcp.json", status: "starting", error: "", tools: 0 },
      ])
      .mockResolvedValue([
        { name: "files", source: ".mcp.json", status: "ready", error: "", tools: 14 },
        { name: "web", source: "mcp.json", status: "error", error: "refused", tools: 0 },
      ]);
    wrap(<McpStatusLine load={load} pollMs={5} />);
    await waitFor(() => expect(screen.getByTestId("mcp-status").textContent).toContain("web (error)"));
    expect(screen.getByTestId("mcp-status").textContent).toContain("files (ready, 14 tools)");
    expect(load).toHaveBeenCalledTimes(3);
    // Nothing starting any more: no further questions.
    await new Promise((r) => setTimeout(r, 50));
    expect(load).toHaveBeenCalledTimes(3);
  });
});

describe("readMcpStatus", () => {
  it("keeps named entries and fills missing members", () => {
    expect(readMcpStatus([{ name: "a", tools: "x" }, { tools: 2 }, null, "b"])).toEqual([
      { name: "a", source: "", status: "", error: "", tools: 0 },
    ]);
    expect(readMcpStatus(undefined)).toEqual([]);
  });
});

describe("MCP status line while a turn waits for a server", () => {
  // The line's event source, driven by the test.
  function source() {
    let handler: ((e: KindEvent) => void) | null = null;
    return {
      listen: (h: (e: KindEvent) => void) => {
        handler = h;
        return () => {
          handler = null;
        };
      },
      send: (e: KindEvent) => act(() => handler?.(e)),
    };
  }
  const cases: [LangCode, string][] = [
    ["en", "waiting for late to start…"],
    ["de", "wartet auf den Start von late …"],
    ["fr", "attend le démarrage de late…"],
  ];
  for (const [lang, text] of cases) {
    it(`names the server in ${lang} until the wait is over, then asks for the states again`, async () => {
      const events = source();
      const load = vi.fn().mockResolvedValue([{ name: "late", source: "", status: "starting", error: "", tools: 0 }]);
      wrap(<McpStatusLine load={load} pollMs={60_000} listen={events.listen} />, lang);
      await waitFor(() => expect(screen.getAllByTestId("mcp-server")).toHaveLength(1));
      expect(screen.queryByTestId("mcp-waiting")).toBeNull();
      events.send({ kind: "waiting", server: "late", waiting: true });
      expect(screen.getByTestId("mcp-waiting").textContent).toBe(" · " + text);
      const asked = load.mock.calls.length;
      load.mockResolvedValue([{ name: "late", source: "", status: "ready", error: "", tools: 13 }]);
      events.send({ kind: "waiting", server: "late", waiting: false });
      expect(screen.queryByTestId("mcp-waiting")).toBeNull();
      await waitFor(() => expect(screen.getByTestId("mcp-server").textContent).toContain("13"));
      expect(load.mock.calls.length).toBe(asked + 1);
    });
  }

  it("keeps one entry per server and ignores other events", () => {
    const start = (server: unknown): KindEvent => ({ kind: "waiting", server, waiting: true });
    expect(nextWaiting([], start("a"))).toEqual(["a"]);
    expect(nextWaiting(["a"], start("a"))).toEqual(["a"]);
    expect(nextWaiting(["a", "b"], { kind: "waiting", server: "a", waiting: false })).toEqual(["b"]);
    expect(nextWaiting(["a"], { kind: "other", server: "b", waiting: true })).toEqual(["a"]);
    expect(nextWaiting(["a"], start(7))).toEqual(["a"]);
    expect(nextWaiting(["a"], start(""))).toEqual(["a"]);
  });
});
