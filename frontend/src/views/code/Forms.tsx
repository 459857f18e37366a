// The small forms of the code view: a new project folder (name, starter files, git), a clone,
// and an inline confirmation.
import { useState, type FormEvent } from "react";
import { call, TEMPLATES, type Folder } from "./model";
import { useCodeText, type CodeTextKey } from "./texts";

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

const TEMPLATE_LABEL: Record<string, CodeTextKey> = {
  "": "templateNone",
  python: "templatePython",
  node: "templateNode",
  web: "templateWeb",
};

/** A form's submit step: busy while it runs, its failure shown as a text. */
export function useSubmit(run: () => Promise<void>) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await run();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, submit };
}

export function NewFolderForm({ onDone, onCancel, large }: { onDone: (name: string) => void; onCancel?: () => void; large?: boolean }) {
  const ct = useCodeText();
  const [name, setName] = useState("");
  const [template, setTemplate] = useState("");
  const [git, setGit] = useState(true);
  const { busy, error, submit } = useSubmit(async () => {
    if (!name.trim()) return;
    const made = await call<Pick<Folder, "name" | "path">>("create_folder", { name, git, template });
    onDone(made.name);
  });

  return (
    <form className={large ? "code-form code-form-large" : "code-form"} onSubmit={submit} data-testid="new-folder-form">
      <label className="code-field">
        <span>{ct("folderName")}</span>
        <input className="input" value={name} autoFocus onChange={(e) => setName(e.target.value)} data-testid="folder-name" maxLength={80} placeholder="my-app" />
      </label>
      <div className="code-field">
        <span>{ct("template")}</span>
        <div className="code-choices" role="radiogroup" aria-label={ct("template")}>
          {TEMPLATES.map((tpl) => (
            <button
              type="button"
              key={tpl || "none"}
              role="radio"
              aria-checked={template === tpl}
              className={template === tpl ? "chip chip-on" : "chip"}
              onClick={() => setTemplate(tpl)}
              data-template={tpl || "none"}
            >
              {ct(TEMPLATE_LABEL[tpl])}
            </button>
          ))}
        </div>
      </div>
      <label className="code-check">
        <input type="checkbox" checked={git} onChange={(e) => setGit(e.target.checked)} />
        <span>{ct("gitInit")}</span>
      </label>
      {error && (
        <p className="code-error" role="alert">
          {error}
        </p>
      )}
      <div className="code-actions">
        <button type="submit" className="btn btn-primary" disabled={busy || !name.trim()} data-testid="create-folder">
          {ct("create")}
        </button>
        {onCancel && (
          <button type="button" className="btn" onClick={onCancel}>
            {ct("cancel")}
          </button>
        )}
      </div>
    </form>
  );
}

export function CloneForm({ onDone, onCancel }: { onDone: (name: string) => void; onCancel: () => void }) {
  const ct = useCodeText();
  const [url, setUrl] = useState("");
  const [name, setName] = useState("");
  const { busy, error, submit } = useSubmit(async () => {
    if (!url.trim()) return;
    const made = await call<Pick<Folder, "name" | "path">>("clone", name.trim() ? { url, name } : { url });
    onDone(made.name);
  });

  return (
    <form className="code-form" onSubmit={submit} data-testid="clone-form">
      <label className="code-field">
        <span>{ct("cloneUrl")}</span>
        <input className="input" value={url} autoFocus onChange={(e) => setUrl(e.target.value)} placeholder="https://github.com/…" data-testid="clone-url" />
      </label>
      <label className="code-field">
        <span>{ct("cloneName")}</span>
        <input className="input" value={name} onChange={(e) => setName(e.target.value)} maxLength={80} />
      </label>
      {error && (
        <p className="code-error" role="alert">
          {error}
        </p>
      )}
      <div className="code-actions">
        <button type="submit" className="btn btn-primary" disabled={busy || !url.trim()}>
          {busy ? ct("cloning") : ct("clone")}
        </button>
        <button type="button" className="btn" onClick={onCancel}>
          {ct("cancel")}
        </button>
      </div>
    </form>
  );
}

/** A button that asks once more, in place, before it acts; with `ask` false it acts at once
 * (nothing would be lost). `confirmLabel` names the answer that acts, `keepLabel` the other. */
export function ConfirmButton({ label, question, onConfirm, testId, ask = true, confirmLabel, keepLabel, primary }: {
  label: string;
  question: string;
  onConfirm: () => void;
  testId?: string;
  ask?: boolean;
  confirmLabel?: string;
  keepLabel?: string;
  primary?: boolean;
}) {
  const ct = useCodeText();
  const [asking, setAsking] = useState(false);
  if (!asking)
    return (
      <button type="button" className={primary ? "btn btn-small btn-primary" : "btn btn-small"} onClick={() => (ask ? setAsking(true) : onConfirm())} data-testid={testId}>
        {label}
      </button>
    );
  return (
    <span className="code-confirm" role="group" aria-label={question} data-testid={testId ? `${testId}-ask` : undefined}>
      <span>{question}</span>
      <button
        type="button"
        className="btn btn-small btn-danger"
        onClick={() => {
          setAsking(false);
          onConfirm();
        }}
        data-testid={testId ? `${testId}-yes` : undefined}
      >
        {confirmLabel ?? label}
      </button>
      <button type="button" className="btn btn-small" onClick={() => setAsking(false)} data-testid={testId ? `${testId}-no` : undefined}>
        {keepLabel ?? ct("cancel")}
      </button>
    </span>
  );
}

/** A text that turns into an input when clicked, and saves on Enter or when it loses focus. */
export function InlineRename({ value, onSave, label, testId }: { value: string; onSave: (next: string) => void; label: string; testId?: string }) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(value);
  if (!editing)
    return (
      <button type="button" className="code-title" title={label} onClick={() => (setDraft(value), setEditing(true))} data-testid={testId}>
        {value || "—"}
      </button>
    );
  const finish = () => {
    setEditing(false);
    if (draft.trim() && draft !== value) onSave(draft);
  };
  return (
    <input
      className="input code-title-input"
      value={draft}
      autoFocus
      aria-label={label}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={finish}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish();
        if (e.key === "Escape") setEditing(false);
      }}
      data-testid={testId ? `${testId}-input` : undefined}
    />
  );
}
