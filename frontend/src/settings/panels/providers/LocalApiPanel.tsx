// The local OpenAI-compatible API: its switch (the setting `local_api`), where it really runs (or
// why it does not, and what to do), and its bearer token, hidden until asked for, with copy and
// renewal.
import { useEffect, useState } from "react";
import * as api from "../../../api/commands";
import { Loaded } from "../../../components/States";
import { useSettings } from "../../../state/settings";
import { useCommand } from "../../../state/useCommand";
import { useSave } from "../../parts";
import { useProviderText } from "./KeyCheck";
import "./providers.css";

/** The core's account of the local API (the `local_api` member of get_llm_status). */
export interface LocalApiState {
  state: "running" | "starting" | "port_taken" | "failed" | "off";
  port: number;
  address: string;
  error: string;
}

// While it is not running the core retries by itself; the panel looks again this often.
const RECHECK_MS = 3000;

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export default function LocalApiPanel() {
  const tr = useProviderText();
  const { settings, reload: reloadSettings } = useSettings();
  const { save, note } = useSave();
  const [token, reload] = useCommand(() => api.getLocalApiToken() as Promise<string>);
  const [shown, setShown] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [status, recheck] = useCommand(
    () => api.getLlmStatus().then((s) => (s as { local_api?: LocalApiState }).local_api ?? null),
  );
  // The switch decides what clients get: switched off, a server that listens turns them away
  // (a port another program holds is said all the same: that is where clients would end up).
  const listening = status.state === "ready" && (status.data?.state === "running" || status.data?.state === "starting");
  const switchedOff = settings.state === "ready" && settings.data.local_api !== true && listening;
  const running = !switchedOff && status.state === "ready" && status.data?.state === "running";
  useEffect(() => {
    if (status.state !== "ready" || status.data?.state === "running" || status.data === null) return;
    const timer = setTimeout(recheck, RECHECK_MS);
    return () => clearTimeout(timer);
  }, [status, running, recheck]);
  const stateLine = (s: LocalApiState) => {
    switch (s.state) {
      case "running":
        return tr("apiRunning", s.address);
      case "port_taken":
        return tr("apiPortTaken", s.port);
      case "failed":
        return tr("apiFailed", s.error);
      case "off":
        return tr("apiCloudOff");
      default:
        return tr("apiStarting");
    }
  };

  const renew = async () => {
    setError(null);
    try {
      await api.renewLocalApiToken();
      setNotice(tr("apiRenewed"));
      reload();
    } catch (err) {
      setError(errorText(err));
    }
  };
  const copy = async (value: string) => {
    setError(null);
    try {
      await navigator.clipboard.writeText(value);
      setNotice(tr("apiCopied"));
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div className="panel local-api" data-testid="local-api">
      {/* The address only where the API really runs: while another program holds the port it would lead there. */}
      <p className="hint">{running && status.data ? tr("apiHint", status.data.address) : tr("apiHintNoAddress")}</p>
      {switchedOff ? (
        <p className="hint" role="status" data-testid="local-api-state" data-state="switched_off">
          {tr("apiSwitchedOff")}
        </p>
      ) : (
        status.state === "ready" &&
        status.data && (
          <p
            className={status.data.state === "port_taken" || status.data.state === "failed" ? "notice notice-error" : "hint"}
            role="status"
            data-testid="local-api-state"
            data-state={status.data.state}
          >
            {stateLine(status.data)}
          </p>
        )
      )}
      <Loaded value={settings} onRetry={reloadSettings}>
        {(s) => (
          <label className="inline-field" data-setting="local_api">
            <input type="checkbox" checked={s.local_api === true} onChange={(e) => void save({ local_api: e.target.checked })} data-testid="local-api-switch" />
            <span>{tr("apiSwitch")}</span>
            {note}
          </label>
        )}
      </Loaded>
      <Loaded value={token} onRetry={reload}>
        {(value) => (
          <div className="token-row">
            <span>{tr("apiToken")}</span>
            <code className="mono" data-testid="local-api-token">
              {shown ? value : "•".repeat(12)}
            </code>
            <button type="button" className="btn btn-small" onClick={() => setShown((v) => !v)} data-testid="local-api-show">
              {shown ? tr("apiHide") : tr("apiShow")}
            </button>
            <button type="button" className="btn btn-small" onClick={() => void copy(value)}>
              {tr("apiCopy")}
            </button>
            <button type="button" className="btn btn-small" onClick={() => void renew()} data-testid="local-api-renew">
              {tr("apiRenew")}
            </button>
          </div>
        )}
      </Loaded>
      {notice && (
        <p className="hint" role="status" data-testid="local-api-notice">
          {notice}
        </p>
      )}
      {error && (
        <p className="notice notice-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
