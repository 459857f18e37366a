// The user profile note that every project's agent reads: one fact per line.
import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import { ErrorNote } from "../../components/States";
import { Section } from "../parts";
import { useMemoryTexts } from "./texts";

export function ProfilePanel() {
  const m = useMemoryTexts();
  const [text, setText] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    api.getProfile().then(
      (t) => setText(typeof t === "string" ? t : ""),
      (err) => setFailure(err instanceof Error ? err.message : String(err)),
    );
  }, []);
  const save = () =>
    api.saveProfile({ text: text ?? "" }).then(
      () => (setFailure(null), setNote(m("saved"))),
      (err) => setFailure(err instanceof Error ? err.message : String(err)),
    );
  return (
    <Section title={m("profileTitle")}>
      <p className="field-hint">{m("profileHint")}</p>
      {failure && <ErrorNote message={failure} />}
      {text !== null && (
        <>
          <textarea className="input" rows={6} value={text} aria-label={m("profileTitle")} onChange={(e) => (setText(e.target.value), setNote(null))} data-testid="memory-profile" />
          <div className="panel-actions">
            <button type="button" className="btn btn-primary" onClick={save}>
              {m("save")}
            </button>
            {note && <span className="save-ok">{note}</span>}
          </div>
        </>
      )}
    </Section>
  );
}
