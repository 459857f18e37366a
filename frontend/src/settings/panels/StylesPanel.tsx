// The answer styles: the style in effect (the setting `answer_style`), chosen among the built-in
// and the user's own styles, and the user's own styles written, changed and deleted here.
import { useState } from "react";
import * as api from "../../api/commands";
import { ErrorNote, Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { useSettings } from "../../state/settings";
import { useCommand } from "../../state/useCommand";
import { valueOf } from "../catalog/SettingField";
import { entryOf } from "../catalog/layout";
import { Section } from "../parts";
import { useStylesText } from "./stylesTexts";

export interface AnswerStyle {
  id: string;
  name: string;
  description: string;
  builtin: boolean;
  body?: string;
}

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));
const STYLE = entryOf("answer_style");

function StyleForm({ start, onSaved, onCancel }: { start: AnswerStyle | null; onSaved: (s: AnswerStyle) => void; onCancel: () => void }) {
  const tr = useStylesText();
  const [name, setName] = useState(start?.name ?? "");
  const [description, setDescription] = useState(start?.description ?? "");
  const [body, setBody] = useState(start?.body ?? "");
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    setFailure(null);
    try {
      const saved = (await api.saveStyle({ id: start?.id ?? "", name, description, body })) as AnswerStyle;
      onSaved(saved);
    } catch (err) {
      setFailure(message(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="style-form" data-testid="style-form">
      <div className="field field-column">
        <label htmlFor="style-name">{tr("name")}</label>
        <input id="style-name" className="input" value={name} onChange={(e) => setName(e.target.value)} />
      </div>
      <div className="field field-column">
        <label htmlFor="style-description">{tr("description")}</label>
        <input id="style-description" className="input" value={description} onChange={(e) => setDescription(e.target.value)} />
      </div>
      <div className="field field-column">
        <label htmlFor="style-body">{tr("body")}</label>
        <p className="field-hint">{tr("bodyHint")}</p>
        <textarea id="style-body" className="input" rows={5} value={body} onChange={(e) => setBody(e.target.value)} />
      </div>
      {failure && <ErrorNote message={failure} />}
      <div className="inline-row">
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => void save()} data-testid="style-save">
          {tr("save")}
        </button>
        <button type="button" className="btn" onClick={onCancel}>
          {tr("cancel")}
        </button>
      </div>
    </div>
  );
}

export function StylesPanel() {
  const tr = useStylesText();
  const { t } = useI18n();
  const { current, patch } = useSettings();
  const [styles, reload] = useCommand(() => api.listStyles() as Promise<AnswerStyle[]>);
  const [editing, setEditing] = useState<AnswerStyle | "new" | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const chosen = STYLE ? String(valueOf(STYLE, current)) : "normal";

  const choose = (id: string) => {
    setFailure(null);
    patch({ answer_style: id }).then(
      () => setNote(null),
      (err: unknown) => setFailure(message(err)),
    );
  };
  const [removing, setRemoving] = useState<AnswerStyle | null>(null);
  const remove = async (s: AnswerStyle) => {
    setRemoving(null);
    setFailure(null);
    try {
      await api.deleteStyle({ id: s.id });
      reload();
    } catch (err) {
      setFailure(message(err));
    }
  };

  return (
    <Section title={t("agent.styles")}>
      <Loaded value={styles} onRetry={reload}>
        {(list) => {
          const all = Array.isArray(list) ? list : [];
          const own = all.filter((s) => !s.builtin);
          const picked = all.find((s) => s.id === chosen);
          return (
            <>
              <div className="field" data-setting="answer_style">
                <div className="field-text">
                  <label htmlFor="answer-style">{tr("choose")}</label>
                  <p className="field-hint">{picked?.description || tr("chooseHint")}</p>
                </div>
                <div className="select-wrap">
                  <select id="answer-style" value={chosen} onChange={(e) => choose(e.target.value)}>
                    {!picked && <option value={chosen}>{chosen}</option>}
                    {all.map((s) => (
                      <option key={s.id} value={s.id}>
                        {s.name}
                      </option>
                    ))}
                  </select>
                </div>
              </div>
              <div className="field field-column" data-testid="own-styles">
                <span className="field-label">{tr("own")}</span>
                {own.length === 0 && <p className="field-hint">{tr("none")}</p>}
                <ul className="style-list">
                  {own.map((s) => (
                    <li key={s.id} className="style-row">
                      <span className="style-name">{s.name}</span>
                      <span className="field-hint">{s.description}</span>
                      <button type="button" className="btn btn-small" onClick={() => setEditing(s)}>
                        {tr("edit")}
                      </button>
                      <button type="button" className="btn btn-small" aria-label={`${tr("remove")}: ${s.name}`} onClick={() => setRemoving(s)}>
                        {tr("remove")}
                      </button>
                    </li>
                  ))}
                </ul>
                {removing && (
                  <div className="guard-ask" role="alertdialog" aria-label={tr("removeAsk", removing.name)}>
                    <p>{tr("removeAsk", removing.name)}</p>
                    <div className="inline-row">
                      <button type="button" className="btn btn-small btn-primary" onClick={() => void remove(removing)} data-testid="style-remove-yes">
                        {tr("remove")}
                      </button>
                      <button type="button" className="btn btn-small" onClick={() => setRemoving(null)}>
                        {tr("cancel")}
                      </button>
                    </div>
                  </div>
                )}
                {editing ? (
                  <StyleForm
                    key={editing === "new" ? "new" : editing.id}
                    start={editing === "new" ? null : editing}
                    onSaved={(s) => {
                      setEditing(null);
                      setNote(s.name);
                      reload();
                    }}
                    onCancel={() => setEditing(null)}
                  />
                ) : (
                  <div className="inline-row">
                    <button type="button" className="btn" onClick={() => setEditing("new")} data-testid="style-add">
                      {tr("add")}
                    </button>
                  </div>
                )}
                {note && (
                  <p className="save-note save-ok" role="status">
                    {tr("saved", note)}
                  </p>
                )}
                {failure && <ErrorNote message={failure} />}
              </div>
            </>
          );
        }}
      </Loaded>
    </Section>
  );
}
