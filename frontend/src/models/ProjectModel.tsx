// A project's own model, effort and privacy: the model from the same list as the chat's menu
// (empty keeps the chat's choice), stored with set_project_model.
import { useEffect, useState } from "react";
import * as api from "../api/commands";
import type { Project } from "../api/types";
import { EFFORTS, effortWord, readChoices, type Choice } from "./choices";
import { RouteOptions } from "./RouteOptions";
import { useModelText } from "./texts";
import "./models.css";

export function ProjectModelEditor({ project, onSaved }: { project: Project; onSaved: () => Promise<unknown> }) {
  const mt = useModelText();
  const [choices, setChoices] = useState<Choice[]>([]);
  const [model, setModel] = useState(project.model ?? "");
  const [effort, setEffort] = useState(project.effort ?? "");
  const [isPrivate, setPrivate] = useState(project.private === true);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    api.chatModels().then(
      (answer) => setChoices(readChoices(answer).models),
      () => setChoices([]),
    );
  }, []);
  const save = async () => {
    setBusy(true);
    setNote(null);
    try {
      await api.setProjectModel({ id: project.id, model, effort, private: isPrivate });
      await onSaved();
      setNote(mt("projectSaved"));
    } catch (err) {
      setNote(err instanceof Error ? err.message : String(err));
    } finally {
      setBusy(false);
    }
  };
  const listed = choices.some((c) => c.id === model);
  return (
    <form
      className="project-model"
      data-testid={"project-model-" + project.id}
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <label className="inline-field">
        <span>{mt("projectModel")}</span>
        <select className="input" value={model} onChange={(e) => setModel(e.target.value)} data-testid="project-model-select">
          <option value="">{mt("projectAsChat")}</option>
          {!listed && model && <option value={model}>{model}</option>}
          <RouteOptions choices={choices.filter((c) => c.id !== "")} />
        </select>
      </label>
      <label className="inline-field">
        <span>{mt("projectEffort")}</span>
        <select className="input" value={effort} onChange={(e) => setEffort(e.target.value)} data-testid="project-effort-select">
          <option value="">{mt("projectAsChat")}</option>
          {EFFORTS.map((e) => (
            <option key={e} value={e}>
              {effortWord(mt, e)}
            </option>
          ))}
        </select>
      </label>
      <label className="inline-field">
        <input type="checkbox" checked={isPrivate} onChange={(e) => setPrivate(e.target.checked)} data-testid="project-private" />
        <span>{mt("projectPrivate")}</span>
      </label>
      <button type="submit" className="btn btn-small btn-primary" disabled={busy} data-testid="project-model-save">
        {mt("save")}
      </button>
      {note && (
        <span className="save-note" role="status">
          {note}
        </span>
      )}
    </form>
  );
}
