// The notes of the current vault by section: search, open and edit, accept proposals, delete.
import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import { ErrorNote, Loaded } from "../../components/States";
import { useCommand } from "../../state/useCommand";
import { Section } from "../parts";
import { SECTION_ORDER, isProposal, type MemoryNote, type MemoryOverview, type SectionKey } from "./logic";
import { useMemoryTexts } from "./texts";

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

function NoteRow({ note, onOpen, onAccept, onDelete }: { note: MemoryNote; onOpen: () => void; onAccept: () => void; onDelete: () => void }) {
  const m = useMemoryTexts();
  return (
    <li className="row" data-testid="memory-note" data-id={note.id}>
      <div className="row-main">
        <span className="row-title">{note.title}</span>
        <span className="row-sub mono">{note.id}</span>
      </div>
      {isProposal(note) && <span className="pill pill-waiting">{m("proposal")}</span>}
      {note.web && <span className="pill pill-muted">{m("web")}</span>}
      <button type="button" className="btn btn-small" onClick={onOpen}>
        {m("open")}
      </button>
      {isProposal(note) && (
        <button type="button" className="btn btn-small btn-primary" onClick={onAccept}>
          {m("accept")}
        </button>
      )}
      <button type="button" className="btn btn-small" onClick={onDelete}>
        {m("delete")}
      </button>
    </li>
  );
}

function NoteEditor({ id, onClose }: { id: string; onClose: (changed: boolean) => void }) {
  const m = useMemoryTexts();
  const [text, setText] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => {
    api.readMemoryNote({ id }).then(
      (t) => setText(String(t)),
      (err) => setFailure(errorText(err)),
    );
  }, [id]);
  const save = () =>
    api.writeMemoryNote({ id, content: text ?? "" }).then(
      () => setNote(m("saved")),
      (err) => setFailure(errorText(err)),
    );
  return (
    <div className="panel" data-testid="memory-editor">
      <div className="panel-head">
        <span className="panel-title mono">{id}</span>
        <div className="panel-actions">
          <button type="button" className="btn btn-small btn-primary" onClick={save} disabled={text === null}>
            {m("save")}
          </button>
          <button type="button" className="btn btn-small" onClick={() => onClose(note !== null)}>
            {m("close")}
          </button>
        </div>
      </div>
      <div className="panel-body">
        {failure && <ErrorNote message={failure} />}
        {note && <p className="save-ok">{note}</p>}
        {text !== null && (
          <textarea className="input mono" rows={16} value={text} onChange={(e) => setText(e.target.value)} aria-label={id} />
        )}
      </div>
    </div>
  );
}

export function MemoryNotesPanel() {
  const m = useMemoryTexts();
  const [overview, reload] = useCommand(() => api.getMemoryOverview() as Promise<MemoryOverview>);
  const [section, setSection] = useState<SectionKey>("notes");
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<MemoryNote[] | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  const search = (q: string) => {
    setQuery(q);
    if (q.trim() === "") return setFound(null);
    api.searchMemoryNotes({ query: q }).then(
      (notes) => setFound(notes as MemoryNote[]),
      (err) => setFailure(errorText(err)),
    );
  };
  const act = (p: Promise<unknown>) =>
    p.then(
      () => {
        setFailure(null);
        reload();
        if (query.trim() !== "") search(query);
      },
      (err) => setFailure(errorText(err)),
    );
  const remove = (note: MemoryNote) => {
    if (window.confirm(m("confirmDelete", note.title))) act(api.deleteMemoryNote({ id: note.id }));
  };
  const rows = (notes: MemoryNote[]) => (
    <ul className="rows">
      {notes.map((n) => (
        <NoteRow key={n.id} note={n} onOpen={() => setOpen(n.id)} onAccept={() => act(api.acceptMemoryProposal({ id: n.id }))} onDelete={() => remove(n)} />
      ))}
    </ul>
  );

  return (
    <Section title={m("notesTitle")}>
      <Loaded value={overview} onRetry={reload}>
        {(o) => (
          <>
            <div className="field">
              <div className="field-text">
                <span className="field-label">{m("vaultPath")}</span>
                <p className="field-hint mono" data-testid="memory-vault-path">
                  {o.vault_path}
                </p>
              </div>
              <button type="button" className="btn btn-small" onClick={() => act(api.revealMemoryFolder())}>
                {m("revealFolder")}
              </button>
            </div>
            <input className="input" type="search" placeholder={m("search")} aria-label={m("search")} value={query} onChange={(e) => search(e.target.value)} data-testid="memory-search" />
            {failure && <ErrorNote message={failure} />}
            {open && <NoteEditor id={open} onClose={(changed) => (setOpen(null), changed && reload())} />}
            {found !== null ? (
              found.length === 0 ? <p className="field-hint">{m("searchNone")}</p> : rows(found)
            ) : (
              <>
                <div className="segmented" role="tablist">
                  {SECTION_ORDER.map((key) => (
                    <button key={key} type="button" role="tab" aria-selected={section === key} className={section === key ? "chip chip-active" : "chip"} onClick={() => setSection(key)}>
                      {m(`section.${key}`)} ({o[key].length})
                    </button>
                  ))}
                </div>
                {o[section].length === 0 ? <p className="field-hint">{m("empty")}</p> : rows(o[section])}
              </>
            )}
          </>
        )}
      </Loaded>
    </Section>
  );
}
