import { useI18n } from "../i18n";
import { desktopText } from "./desktopTexts";

export interface RootAsk {
  id: string;
  command: string;
  cwd?: string;
  kind?: string;
}

/** A root question of the sandbox: the whole command (scrolls when long), its folder, yes or no. */
export function RootAskDialog({ ask, onAnswer }: { ask: RootAsk; onAnswer: (allow: boolean) => void }) {
  const { lang } = useI18n();
  return (
    <div className="modal-backdrop" role="presentation">
      <div className="modal root-ask" role="alertdialog" aria-modal="true" aria-labelledby="root-ask-title" data-testid="root-ask">
        <h2 id="root-ask-title">{desktopText(lang, "root.title")}</h2>
        <p>
          {desktopText(lang, "root.body")} {ask.kind === "pkexec" ? desktopText(lang, "root.pkexec") : null}
        </p>
        <pre className="root-ask-command" data-testid="root-ask-command" style={{ maxHeight: "40vh", overflow: "auto", whiteSpace: "pre-wrap", wordBreak: "break-all" }}>
          {ask.command}
        </pre>
        {ask.cwd ? <p className="text-muted">{desktopText(lang, "root.folder", ask.cwd)}</p> : null}
        <div className="modal-actions">
          <button type="button" className="btn" onClick={() => onAnswer(false)}>
            {desktopText(lang, "root.no")}
          </button>
          <button type="button" className="btn btn-primary" onClick={() => onAnswer(true)}>
            {desktopText(lang, "root.yes")}
          </button>
        </div>
      </div>
    </div>
  );
}
