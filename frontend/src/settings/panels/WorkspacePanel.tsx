// The host workspace folder, where files handed out of the sandbox land: the folder in use and
// the default one, a folder of the user's choice, opening it, and creating it with its README.
import { useState } from "react";
import * as api from "../../api/commands";
import { ErrorNote } from "../../components/States";
import { useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { useCommand } from "../../state/useCommand";
import { Section } from "../parts";

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function WorkspacePanel() {
  const { t } = useI18n();
  const { reload: reloadSettings } = useSettings();
  const [current, reloadCurrent] = useCommand(() => api.getHostWorkspacePath());
  const [fallback] = useCommand(() => api.getDefaultWorkspacePath());
  const [text, setText] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const shown = text ?? (current.state === "ready" ? String(current.data) : "");
  const act = async (work: () => Promise<unknown>, after?: (v: unknown) => void) => {
    setFailure(null);
    setNote(null);
    try {
      const v = await work();
      after?.(v);
    } catch (err) {
      setFailure(message(err));
    }
  };
  const use = () =>
    act(
      () => api.setWorkspacePath({ path: shown.trim() }),
      () => {
        setText(null);
        reloadCurrent();
        reloadSettings();
      },
    );
  const create = () =>
    act(
      () => api.initWorkspace(),
      (info) => {
        const path = (info as { path?: unknown } | null)?.path;
        setNote(typeof path === "string" ? path : shown);
        reloadCurrent();
      },
    );
  return (
    <Section title={t("security.workspace")}>
      <div className="field field-column" data-testid="workspace">
        <label htmlFor="workspace-path">{t("security.workspace")}</label>
        <p className="field-hint">{t("security.workspaceHint")}</p>
        <input id="workspace-path" className="input mono" value={shown} onChange={(e) => setText(e.target.value)} spellCheck={false} data-testid="workspace-path" />
        {fallback.state === "ready" && (
          <p className="field-hint">
            {t("security.defaultWorkspace")}: <span className="mono">{String(fallback.data)}</span>
          </p>
        )}
        <div className="inline-row">
          <button type="button" className="btn btn-small btn-primary" disabled={text === null || !shown.trim()} onClick={() => void use()} data-testid="workspace-use">
            {t("security.useFolder")}
          </button>
          <button type="button" className="btn btn-small" onClick={() => void act(() => api.openHostWorkspace())}>
            {t("security.openFolder")}
          </button>
          <button type="button" className="btn btn-small" onClick={() => void create()}>
            {t("security.createFolder")}
          </button>
        </div>
        {note && (
          <p className="save-note save-ok" role="status">
            {t("security.folderReady", note)}
          </p>
        )}
        {failure && <ErrorNote message={failure} />}
      </div>
    </Section>
  );
}
