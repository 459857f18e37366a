// What a project tells the agent: the notes it reads before every turn (the project's and the
// user's VELK.md), the checks it runs after changes, its sub-agents and its own slash commands.
import { useEffect, useState } from "react";
import { AgentsPanel } from "./AgentsPanel";
import { errorText } from "./Forms";
import { call } from "./model";
import { useCodeText } from "./texts";

interface Memory {
  project: string;
  user: string;
  project_path: string;
  user_path: string;
}

interface Recipe {
  name: string;
  run?: string;
  url?: string;
  expect: string;
  timeout: number;
}

interface CustomCommand {
  name: string;
  file: string;
  description: string;
}

function NoteEditor({ label, path, value, onSave }: { label: string; path: string; value: string; onSave: (text: string) => Promise<void> }) {
  const ct = useCodeText();
  const [draft, setDraft] = useState(value);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => setDraft(value), [value]);
  return (
    <div className="code-field">
      <span>
        {label} <span className="code-path code-muted">{path}</span>
      </span>
      <textarea className="code-editor code-note" value={draft} spellCheck={false} onChange={(e) => setDraft(e.target.value)} aria-label={label} />
      <div className="code-actions">
        <button
          type="button"
          className="btn btn-small"
          disabled={draft === value}
          onClick={() =>
            onSave(draft).then(
              () => setNote(ct("saved")),
              (err) => setNote(errorText(err)),
            )
          }
        >
          {ct("save")}
        </button>
        {note && <span className="code-muted">{note}</span>}
      </div>
    </div>
  );
}

export function ProjectSettings({ folder }: { folder: string }) {
  const ct = useCodeText();
  const [memory, setMemory] = useState<Memory | null>(null);
  const [recipes, setRecipes] = useState<Recipe[] | null>(null);
  const [commands, setCommands] = useState<CustomCommand[]>([]);
  const [error, setError] = useState<string | null>(null);

  const load = () => {
    call<Memory>("memory", { folder }).then(setMemory, (err) => setError(errorText(err)));
    call<CustomCommand[]>("commands", { folder }).then((c) => setCommands(Array.isArray(c) ? c : []), () => setCommands([]));
  };
  useEffect(load, [folder]);

  const detect = async () => {
    try {
      const r = await call<{ recipes: Recipe[] }>("verify_init", { folder });
      setRecipes(r.recipes);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const saveRecipes = async (list: Recipe[]) => {
    try {
      const r = await call<{ recipes: Recipe[] }>("verify_save", { folder, recipes: list });
      setRecipes(r.recipes);
    } catch (err) {
      setError(errorText(err));
    }
  };

  return (
    <div className="code-project-settings" data-testid="project-settings">
      {error && <p className="code-error">{error}</p>}
      {memory && (
        <>
          <NoteEditor label={ct("projectNotes")} path={memory.project_path} value={memory.project} onSave={async (content) => void (await call("save_memory", { scope: "project", folder, content }), load())} />
          <NoteEditor label={ct("userNotes")} path={memory.user_path} value={memory.user} onSave={async (content) => void (await call("save_memory", { scope: "user", content }), load())} />
        </>
      )}
      <h3 className="code-subhead">{ct("checks")}</h3>
      <p className="code-muted">{ct("checksBody")}</p>
      <div className="code-actions">
        <button type="button" className="btn btn-small" onClick={detect} data-testid="detect-checks">
          {ct("detectChecks")}
        </button>
        {recipes && recipes.length > 0 && (
          <button type="button" className="btn btn-small btn-primary" onClick={() => saveRecipes(recipes)}>
            {ct("save")}
          </button>
        )}
      </div>
      {recipes && (
        <ul className="code-recipes">
          {recipes.length === 0 && <li className="code-muted">{ct("noChecks")}</li>}
          {recipes.map((r, i) => (
            <li key={i}>
              <strong>{r.name}</strong> <code>{r.run ?? r.url}</code>{" "}
              <button type="button" className="btn btn-small" onClick={() => saveRecipes(recipes.filter((_, j) => j !== i))}>
                {ct("delete")}
              </button>
            </li>
          ))}
        </ul>
      )}
      <AgentsPanel folder={folder} />
      {commands.length > 0 && (
        <>
          <h3 className="code-subhead">{ct("commands")}</h3>
          <ul className="code-recipes">
            {commands.map((c) => (
              <li key={c.file}>
                <code>/{c.name}</code> <span className="code-muted">{c.description}</span>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
