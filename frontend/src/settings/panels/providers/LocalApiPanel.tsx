// The local OpenAI-compatible API: its switch (the setting `local_api`), its address and its
// bearer token, hidden until asked for, with copy and renewal.
import { useState } from "react";
import * as api from "../../../api/commands";
import { Loaded } from "../../../components/States";
import { useSettings } from "../../../state/settings";
import { useCommand } from "../../../state/useCommand";
import { useSave } from "../../parts";
import { useProviderText } from "./KeyCheck";
import "./providers.css";

export const LOCAL_API_ADDRESS = "http://127.0.0.1:18493/v1";

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

export default function LocalApiPanel() {
  const tr = useProviderText();
  const { settings, reload: reloadSettings } = useSettings();
  const { save, note } = useSave();
  const [token, reload] = useCommand(() => api.getLocalApiToken() as Promise<string>);
  const [shown, setShown] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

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
      <p className="hint">{tr("apiHint", LOCAL_API_ADDRESS)}</p>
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
