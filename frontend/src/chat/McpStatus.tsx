// The MCP servers the chat agent can use (the sandbox workspace's servers and the GitHub server
// when it is connected): one small line in the chat view with each server's state and tool count,
// and the server a turn waits for while it starts ("mcp-event" {kind: "waiting"}).
import { useCallback, useEffect, useRef, useState } from "react";
import { chatMcpStatus } from "../api/commands";
import { onMcpEvent, type KindEvent, type Unsubscribe } from "../api/subscriptions";
import { formatNumber, isOne, useI18n, type LangCode } from "../i18n";
import "../styles/mcpstatus.css";

export interface McpServerStatus {
  name: string;
  source: string;
  status: string;
  error: string;
  tools: number;
}

interface Texts {
  label: string;
  none: string;
  failed: string;
  refresh: string;
  checking: string;
  // "{0}" is the server's name.
  waiting: string;
  // A tool count, by the plural form the language's rules give the number.
  tools: { one: string; other: string };
  states: Record<string, string>;
}

const TEXTS: Record<LangCode, Texts> = {
  en: {
    label: "MCP",
    none: "no servers configured",
    failed: "status unavailable",
    refresh: "Refresh the MCP status",
    checking: "connecting…",
    waiting: "waiting for {0} to start…",
    tools: { one: "{0} tool", other: "{0} tools" },
    states: { ready: "ready", starting: "starting", error: "error", stopped: "stopped" },
  },
  de: {
    label: "MCP",
    none: "keine Server eingerichtet",
    failed: "Status nicht verfügbar",
    refresh: "MCP-Status neu laden",
    checking: "verbindet …",
    waiting: "wartet auf den Start von {0} …",
    tools: { one: "{0} Werkzeug", other: "{0} Werkzeuge" },
    states: { ready: "bereit", starting: "startet", error: "Fehler", stopped: "gestoppt" },
  },
  es: {
    label: "MCP",
    none: "ningún servidor configurado",
    failed: "estado no disponible",
    refresh: "Actualizar el estado MCP",
    checking: "conectando…",
    waiting: "esperando a que arranque {0}…",
    tools: { one: "{0} herramienta", other: "{0} herramientas" },
    states: { ready: "listo", starting: "iniciando", error: "error", stopped: "detenido" },
  },
  fr: {
    label: "MCP",
    none: "aucun serveur configuré",
    failed: "état indisponible",
    refresh: "Actualiser l’état MCP",
    checking: "connexion…",
    waiting: "attend le démarrage de {0}…",
    tools: { one: "{0} outil", other: "{0} outils" },
    states: { ready: "prêt", starting: "démarrage", error: "erreur", stopped: "arrêté" },
  },
  it: {
    label: "MCP",
    none: "nessun server configurato",
    failed: "stato non disponibile",
    refresh: "Aggiorna lo stato MCP",
    checking: "connessione…",
    waiting: "in attesa dell’avvio di {0}…",
    tools: { one: "{0} strumento", other: "{0} strumenti" },
    states: { ready: "pronto", starting: "avvio", error: "errore", stopped: "fermato" },
  },
  zh: {
    label: "MCP",
    none: "未配置服务器",
    failed: "状态不可用",
    refresh: "刷新 MCP 状态",
    checking: "连接中……",
    waiting: "正在等待 {0} 启动……",
    tools: { one: "{0} 个工具", other: "{0} 个工具" },
    states: { ready: "就绪", starting: "启动中", error: "错误", stopped: "已停止" },
  },
};

export function mcpTexts(lang: LangCode): Texts {
  return TEXTS[lang] ?? TEXTS.en;
}

/** Keeps only well-formed entries of the command's answer. */
export function readMcpStatus(value: unknown): McpServerStatus[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((v): v is Record<string, unknown> => typeof v === "object" && v !== null && typeof v.name === "string")
    .map((v) => ({
      name: v.name as string,
      source: typeof v.source === "string" ? v.source : "",
      status: typeof v.status === "string" ? v.status : "",
      error: typeof v.error === "string" ? v.error : "",
      tools: typeof v.tools === "number" ? v.tools : 0,
    }));
}

/** While a server is still starting, the line asks again this often (ms). */
export const MCP_STARTING_POLL_MS = 1000;

function starting(servers: McpServerStatus[] | null): boolean {
  return !!servers && servers.some((s) => s.status === "starting" || s.status === "stopped");
}

/** The servers a turn waits for now, after one "mcp-event"; other events leave them as they are. */
export function nextWaiting(waiting: string[], event: KindEvent): string[] {
  if (event.kind !== "waiting" || typeof event.server !== "string" || event.server === "") return waiting;
  const others = waiting.filter((name) => name !== event.server);
  return event.waiting === true ? [...others, event.server] : others;
}

export function McpStatusLine({
  load = chatMcpStatus,
  pollMs = MCP_STARTING_POLL_MS,
  listen = onMcpEvent,
}: {
  load?: () => Promise<unknown>;
  pollMs?: number;
  listen?: (handler: (event: KindEvent) => void) => Unsubscribe;
}) {
  const { lang, locale } = useI18n();
  const texts = mcpTexts(lang);
  const tools = (n: number) =>
    texts.tools[isOne(locale, n) ? "one" : "other"].replace("{0}", formatNumber(locale, n));
  const [servers, setServers] = useState<McpServerStatus[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [pending, setPending] = useState(true);
  const [waiting, setWaiting] = useState<string[]>([]);
  const refresh = useCallback(async () => {
    setPending(true);
    try {
      setServers(readMcpStatus(await load()));
      setFailed(false);
    } catch {
      setFailed(true);
    } finally {
      setPending(false);
    }
  }, [load]);
  useEffect(() => {
    void refresh();
  }, [refresh]);
  // A turn waiting for a server says so here; once the wait is over, the states are asked again.
  useEffect(
    () =>
      listen((event) => {
        setWaiting((now) => nextWaiting(now, event));
        if (event.kind === "waiting" && event.waiting === false) void refresh();
      }),
    [listen, refresh],
  );
  // The command answers at once with each server's state; one still starting is asked about again
  // until it is ready or has failed.
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    if (pending || failed || !starting(servers)) return;
    timer.current = setTimeout(() => void refresh(), pollMs);
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, [servers, pending, failed, refresh, pollMs]);
  return (
    <div className="mcp-status" data-testid="mcp-status" role="status">
      <span className="mcp-status-label">{texts.label}:</span>{" "}
      {pending && servers === null ? (
        <span className="mcp-status-empty">{texts.checking}</span>
      ) : failed ? (
        <span className="mcp-status-empty is-error" data-testid="mcp-status-failed">
          {texts.failed}
        </span>
      ) : servers && servers.length > 0 ? (
        servers.map((s, i) => (
          <span
            key={s.name}
            className={"mcp-server mcp-" + (s.status || "unknown")}
            title={[s.source, s.error].filter(Boolean).join(" – ")}
            data-testid="mcp-server"
          >
            {i > 0 && " · "}
            {s.name} ({texts.states[s.status] ?? s.status}
            {s.status === "ready" ? ", " + tools(s.tools) : ""})
          </span>
        ))
      ) : (
        <span className="mcp-status-empty">{texts.none}</span>
      )}
      {waiting.map((name) => (
        <span key={"waiting-" + name} className="mcp-status-waiting" data-testid="mcp-waiting">
          {" · "}
          {texts.waiting.replace("{0}", name)}
        </span>
      ))}{" "}
      <button
        type="button"
        className="btn btn-small btn-ghost"
        onClick={() => void refresh()}
        disabled={pending}
        aria-label={texts.refresh}
        title={texts.refresh}
        data-testid="mcp-refresh"
      >
        ↻
      </button>
    </div>
  );
}
