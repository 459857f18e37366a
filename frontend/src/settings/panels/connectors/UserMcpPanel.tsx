// The user's own MCP server list (mcp.json in the sandbox's code folder), edited as its JSON text.
// A text that is not JSON is refused here with the reason, so a typo never replaces a good list.
import { useEffect, useState } from "react";
import * as api from "../../../api/commands";
import { isUserMcpFile, McpDamageLines } from "../../../components/McpDamage";
import { ErrorNote, Loaded } from "../../../components/States";
import { useI18n } from "../../../i18n";
import { useCommand } from "../../../state/useCommand";
import { Section } from "../../parts";

export function UserMcpPanel() {
  const { t } = useI18n();
  const [stored, reload] = useCommand(() => api.userMcpRead() as Promise<string>);
  const [text, setText] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [invalid, setInvalid] = useState<string | null>(null);
  useEffect(() => {
    if (stored.state === "ready") setText(typeof stored.data === "string" ? stored.data : JSON.stringify(stored.data, null, 2));
  }, [stored]);
  const save = async () => {
    if (text === null) return;
    setSaved(false);
    setFailure(null);
    setInvalid(null);
    try {
      JSON.parse(text);
    } catch (err) {
      setInvalid(err instanceof Error ? err.message : String(err));
      return;
    }
    try {
      await api.userMcpSave({ text });
      setSaved(true);
    } catch (err) {
      setFailure(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <Section title={t("mcp.own")}>
      <Loaded value={stored} onRetry={reload}>
        {() => (
          <div className="field field-column" data-testid="user-mcp">
            <label htmlFor="user-mcp-text">{t("mcp.own")}</label>
            <p className="field-hint">{t("mcp.ownHint")}</p>
            <McpDamageLines concerns={isUserMcpFile} />
            <textarea
              id="user-mcp-text"
              className="input mono"
              rows={8}
              spellCheck={false}
              value={text ?? ""}
              onChange={(e) => {
                setSaved(false);
                setText(e.target.value);
              }}
            />
            <div className="inline-row">
              <button type="button" className="btn btn-small btn-primary" onClick={() => void save()} data-testid="user-mcp-save">
                {t("common.save")}
              </button>
              {saved && (
                <span className="save-note save-ok" role="status">
                  {t("mcp.saved")}
                </span>
              )}
            </div>
            {invalid !== null && (
              <p className="save-note save-error" role="alert">
                {t("mcp.invalid", invalid)}
              </p>
            )}
            {failure && <ErrorNote message={failure} />}
          </div>
        )}
      </Loaded>
    </Section>
  );
}
