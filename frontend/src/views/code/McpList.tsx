// The MCP servers of a code folder with each one's state. Listing starts nothing; a server is
// started (or restarted) by the user's click.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "./Forms";
import { call } from "./model";
import { useWorkspaceText, type WorkspaceTextKey } from "./workspaceTexts";

export interface McpServerView {
  name: string;
  kind: string;
  command: string;
  source: string;
  state: string;
  error: string;
  tools: { name: string; description: string; read_only: boolean }[];
}

const STATES = ["ready", "starting", "error", "stopped", "off", "waiting"];

export function McpList({ folder }: { folder: string }) {
  const wt = useWorkspaceText();
  const [servers, setServers] = useState<McpServerView[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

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

  const restart = async (name: string) => {
    setBusy(name);
    setError(null);
    try {
      setServers(await call<McpServerView[]>("mcp_restart", { folder, name }));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };

  if (!servers) return <p className="code-muted">…</p>;
  return (
    <div className="code-mcp" data-testid="mcp-list">
      {error && (
        <p className="code-error" role="alert">
          {error}
        </p>
      )}
      {servers.length === 0 ? (
        <p className="code-muted">{wt("noServers")}</p>
      ) : (
        <ul className="rows code-rows">
          {servers.map((s) => (
            <li key={s.name} className="row" data-server={s.name} data-state={s.state}>
              <span className="row-main">
                <span className="row-title">
                  {s.name} <span className={`code-mcp-state code-mcp-${s.state}`}>{STATES.includes(s.state) ? wt(`state_${s.state}` as WorkspaceTextKey) : s.state}</span>
                </span>
                <span className="row-sub">
                  {s.kind} · {s.command} · {s.source}
                  {s.tools.length > 0 ? ` · ${wt("tools", s.tools.length)}` : ""}
                </span>
                {s.error && <span className="code-error">{s.error}</span>}
              </span>
              {s.state !== "off" && s.state !== "waiting" && (
                <button type="button" className="btn btn-small" disabled={busy !== null} onClick={() => void restart(s.name)}>
                  {wt(s.state === "ready" || s.state === "error" ? "restart" : "start")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      <button type="button" className="btn btn-small" onClick={() => void load()}>
        {wt("refresh")}
      </button>
    </div>
  );
}
