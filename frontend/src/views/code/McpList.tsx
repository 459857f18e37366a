// The MCP servers of a code folder with each one's state. Listing starts nothing; a server is
// started (or restarted) by the user's click. The user adds servers to the project's or their own
// file, removes them, and switches a project's server on or off; switching on is the user's own
// word that lets the project's server run.
import { useCallback, useEffect, useMemo, useState } from "react";
import { concernsFolder, McpDamageLines } from "../../components/McpDamage";
import { pluralKey, useI18n } from "../../i18n";
import { errorText, useSubmit } from "./Forms";
import { call } from "./model";
import { useStepText, type Said } from "./stepTexts";
import { useWorkspaceText, type WorkspaceTextKey } from "./workspaceTexts";

export interface McpServerView {
  name: string;
  kind: string;
  command: string;
  source: string;
  state: string;
  error: string;
  /** The failure by key, when the core wrote it. */
  error_said?: Said | null;
  tools: { name: string; description: string; read_only: boolean }[];
}

const STATES = ["ready", "starting", "error", "stopped", "off", "waiting", "refused"];

/** A server of the project's own files (not the user's file, not the system's own). */
export function isProjectServer(s: McpServerView): boolean {
  return s.source !== "" && s.source !== "VELK" && !s.source.startsWith("/");
}

/** The server record of a command line (words split at blanks) or an http(s) address. */
export function serverOf(line: string): Record<string, unknown> | null {
  const text = line.trim();
  if (text === "") return null;
  if (/^https?:\/\//i.test(text)) return { url: text };
  const [command, ...args] = text.split(/\s+/);
  return args.length > 0 ? { command, args } : { command };
}

function NewServerForm({ folder, onSaved }: { folder: string; onSaved: (list: McpServerView[]) => void }) {
  const wt = useWorkspaceText();
  const [name, setName] = useState("");
  const [line, setLine] = useState("");
  const [scope, setScope] = useState<"project" | "user">("project");
  const { busy, error, submit } = useSubmit(async () => {
    const server = serverOf(line);
    if (!name.trim() || !server) return;
    onSaved(await call<McpServerView[]>("mcp_save", { folder, name: name.trim(), server, scope }));
    setName("");
    setLine("");
  });
  return (
    <form className="code-form" onSubmit={submit} data-testid="mcp-new">
      <strong>{wt("newServer")}</strong>
      <input className="input" value={name} onChange={(e) => setName(e.target.value)} placeholder={wt("serverName")} aria-label={wt("serverName")} data-testid="mcp-new-name" />
      <input className="input" value={line} onChange={(e) => setLine(e.target.value)} placeholder={wt("serverCommand")} aria-label={wt("serverCommand")} data-testid="mcp-new-command" />
      <select className="input" value={scope} onChange={(e) => setScope(e.target.value as "project" | "user")} aria-label={wt("scopeProject")}>
        <option value="project">{wt("scopeProject")}</option>
        <option value="user">{wt("scopeUser")}</option>
      </select>
      <button type="submit" className="btn btn-small btn-primary" disabled={busy || !name.trim() || !line.trim()}>
        {wt("saveServer")}
      </button>
      {error && <p className="code-error">{error}</p>}
    </form>
  );
}

export function McpList({ folder }: { folder: string }) {
  const wt = useWorkspaceText();
  const { locale } = useI18n();
  const { said } = useStepText();
  const [servers, setServers] = useState<McpServerView[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const concerns = useMemo(() => concernsFolder(folder), [folder]);

  const load = useCallback(async () => {
    try {
      setServers(await call<McpServerView[]>("mcp_list", { folder }));
    } catch (err) {
      setError(errorText(err));
      setServers([]);
    }
  }, [folder]);
  useEffect(() => {
    setError(null);
    void load();
  }, [load]);

  // Every change answers the new list.
  const change = async (name: string, method: string, params: Record<string, unknown>) => {
    setBusy(name);
    setError(null);
    try {
      setServers(await call<McpServerView[]>(method, { folder, name, ...params }));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };

  if (!servers) return <p className="code-muted">…</p>;
  return (
    <div className="code-mcp" data-testid="mcp-list">
      <McpDamageLines concerns={concerns} />
      {error && (
        <p className="code-error" role="alert">
          {error}
        </p>
      )}
      {servers.length === 0 ? (
        <p className="code-muted">{wt("noServers")}</p>
      ) : (
        <ul className="rows code-rows">
          {servers.map((s) => {
            const held = s.state === "off" || s.state === "waiting" || s.state === "refused";
            return (
              <li key={s.name} className="row" data-server={s.name} data-state={s.state}>
                <span className="row-main">
                  <span className="row-title">
                    {s.name} <span className={`code-mcp-state code-mcp-${s.state}`}>{STATES.includes(s.state) ? wt(`state_${s.state}` as WorkspaceTextKey) : s.state}</span>
                  </span>
                  <span className="row-sub">
                    {s.kind} · {s.command} · {s.source}
                    {s.tools.length > 0 ? ` · ${wt(pluralKey(locale, s.tools.length, "toolsOne", "tools"), s.tools.length)}` : ""}
                  </span>
                  {s.error && <span className="code-error">{said(s.error_said, s.error)}</span>}
                </span>
                {!held && (
                  <button type="button" className="btn btn-small" disabled={busy !== null} onClick={() => void change(s.name, "mcp_restart", {})} data-action="restart">
                    {wt(s.state === "ready" || s.state === "error" ? "restart" : "start")}
                  </button>
                )}
                {isProjectServer(s) && (
                  <button type="button" className="btn btn-small" disabled={busy !== null} onClick={() => void change(s.name, "mcp_toggle", { on: held })} data-action="toggle">
                    {wt(held ? "switchOn" : "switchOff")}
                  </button>
                )}
                {s.source !== "VELK" && s.source !== "" && (
                  <button type="button" className="btn btn-small" disabled={busy !== null} onClick={() => void change(s.name, "mcp_remove", { source: s.source })} data-action="remove">
                    {wt("remove")}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <button type="button" className="btn btn-small" onClick={() => void load()}>
        {wt("refresh")}
      </button>
      <NewServerForm folder={folder} onSaved={setServers} />
    </div>
  );
}
