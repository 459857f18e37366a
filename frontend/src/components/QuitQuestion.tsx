// A quit the user asked for (the tray's "Quit VELK", the window's close) while code files hold
// unsaved changes waits for this question: the core names the files, the user quits anyway (the
// changes stay kept for the next start) or goes back to them.
import { useEffect, useState } from "react";
import * as api from "../api/commands";
import { onQuitEvent } from "../api/subscriptions";
import { useI18n } from "../i18n";
import { quitText } from "./quitTexts";
import "./quit.css";

type Held = { folder: string; path: string }[];

function heldFiles(raw: unknown): Held {
  if (!Array.isArray(raw)) return [];
  return raw.flatMap((f) => (f && typeof f.folder === "string" && typeof f.path === "string" ? [{ folder: f.folder, path: f.path }] : []));
}

export function QuitQuestion() {
  const { lang } = useI18n();
  const [files, setFiles] = useState<Held | null>(null);
  const [quitting, setQuitting] = useState(false);
  useEffect(
    () =>
      onQuitEvent((e) => {
        if (e.kind !== "held") return;
        const list = heldFiles(e.files);
        if (list.length > 0) setFiles(list);
      }),
    [],
  );
  if (!files) return null;
  const quit = () => {
    setQuitting(true);
    api.confirmQuit().catch(() => setQuitting(false));
  };
  return (
    <div className="modal-backdrop quit-backdrop" role="presentation">
      <div
        className="modal quit-ask"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="quit-ask-title"
        data-testid="quit-ask"
        onKeyDown={(e) => e.key === "Escape" && setFiles(null)}
      >
        <h2 id="quit-ask-title">{quitText(lang, "title")}</h2>
        <p>{quitText(lang, "body")}</p>
        <ul className="quit-ask-files" aria-label={quitText(lang, "files")}>
          {files.map((f) => (
            <li key={`${f.folder}/${f.path}`} data-testid="quit-ask-file">
              <code>{`${f.folder}/${f.path}`}</code>
            </li>
          ))}
        </ul>
        <div className="modal-actions quit-ask-actions">
          <button type="button" className="btn btn-primary" autoFocus onClick={() => setFiles(null)} data-testid="quit-ask-no">
            {quitText(lang, "cancel")}
          </button>
          <button type="button" className="btn btn-danger" disabled={quitting} onClick={quit} data-testid="quit-ask-yes">
            {quitText(lang, "quit")}
          </button>
        </div>
      </div>
    </div>
  );
}
