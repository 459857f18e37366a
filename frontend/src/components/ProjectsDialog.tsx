import { useEffect, useState } from "react";
import * as api from "../api/commands";
import type { Project } from "../api/types";
import { countText, useI18n } from "../i18n";
import { CloseIcon } from "./icons";
import { ProjectModelEditor } from "../models/ProjectModel";
import { useModelText } from "../models/texts";

function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

/** Creates, switches, edits and deletes projects; the list comes from the core after each change. */
export function ProjectsDialog(props: {
  projects: Project[];
  active: string;
  onSwitch: (id: string) => void;
  onChanged: () => Promise<Project[]>;
  onClose: () => void;
}) {
  const i18n = useI18n();
  const { t } = i18n;
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [editing, setEditing] = useState<{ id: string; name: string; description: string } | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [modelOf, setModelOf] = useState<string | null>(null);
  const mt = useModelText();

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && props.onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [props]);

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError("");
    try {
      await work();
      return await props.onChanged();
    } catch (err) {
      setError(messageOf(err));
      return null;
    } finally {
      setBusy(false);
    }
  };

  const create = async () => {
    const list = await run(() => api.createProject({ name, description, activate: true }));
    if (!list) return;
    setName("");
    setDescription("");
    const active = list.find((p) => p.active);
    if (active) props.onSwitch(active.id);
  };

  const saveEdit = async () => {
    if (!editing) return;
    const list = await run(() => api.updateProject(editing));
    if (list) setEditing(null);
  };

  const remove = async (p: Project) => {
    if (!window.confirm(t("projects.confirmDelete", p.name))) return;
    const list = await run(() => api.deleteProject({ id: p.id, deleteFiles: false }));
    if (list && p.id === props.active) {
      const next = list.find((x) => x.active) ?? list.find((x) => x.is_default);
      if (next) props.onSwitch(next.id);
    }
  };

  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div className="dialog projects-dialog" role="dialog" aria-modal="true" aria-label={t("projects.title")} data-testid="projects-dialog">
        <header className="settings-head">
          <h2>{t("projects.title")}</h2>
          <button type="button" className="icon-btn" onClick={props.onClose} title={t("common.close")} aria-label={t("common.close")} data-testid="close-projects">
            <CloseIcon />
          </button>
        </header>
        {error && (
          <p className="notice notice-error" role="alert" data-testid="project-error">
            {error}
          </p>
        )}
        <ul className="rows" data-testid="project-list">
          {props.projects.map((p) =>
            editing?.id === p.id ? (
              <li key={p.id} className="row project-row">
                <input className="input" aria-label={t("projects.name")} value={editing.name} onChange={(e) => setEditing({ ...editing, name: e.target.value })} data-testid="project-edit-name" />
                <input className="input" aria-label={t("projects.description")} value={editing.description} onChange={(e) => setEditing({ ...editing, description: e.target.value })} />
                <button type="button" className="btn btn-small btn-primary" disabled={busy} onClick={saveEdit} data-testid="project-edit-save">
                  {t("common.save")}
                </button>
              </li>
            ) : (
              <li key={p.id} className="row project-row" data-project={p.id}>
                <div className="row-main">
                  <span className="row-title">{p.name}</span>
                  <span className="row-sub">
                    {p.description ? p.description + " · " : ""}
                    {countText(i18n, p.notes ?? 0, "projects.notesOne", "projects.notes")}
                  </span>
                </div>
                {p.id === props.active ? (
                  <span className="pill pill-accent">{t("projects.active")}</span>
                ) : (
                  <button type="button" className="btn btn-small" disabled={busy} onClick={() => props.onSwitch(p.id)} data-testid={"project-switch-" + p.id}>
                    {t("projects.switch")}
                  </button>
                )}
                <button type="button" className="btn btn-small" disabled={busy} onClick={() => setEditing({ id: p.id, name: p.name, description: p.description ?? "" })} data-testid={"project-edit-" + p.id}>
                  {t("projects.edit")}
                </button>
                <button type="button" className="btn btn-small" aria-expanded={modelOf === p.id} onClick={() => setModelOf((m) => (m === p.id ? null : p.id))} data-testid={"project-model-open-" + p.id}>
                  {mt("projectModel")}
                </button>
                {!p.is_default && (
                  <button type="button" className="btn btn-small" disabled={busy} onClick={() => remove(p)} data-testid={"project-delete-" + p.id}>
                    {t("projects.delete")}
                  </button>
                )}
                {modelOf === p.id && <ProjectModelEditor project={p} onSaved={props.onChanged} />}
              </li>
            ),
          )}
        </ul>
        <form
          className="project-new"
          onSubmit={(e) => {
            e.preventDefault();
            void create();
          }}
        >
          <h3>{t("projects.new")}</h3>
          <input className="input" placeholder={t("projects.name")} aria-label={t("projects.name")} value={name} onChange={(e) => setName(e.target.value)} data-testid="project-name" />
          <input className="input" placeholder={t("projects.description")} aria-label={t("projects.description")} value={description} onChange={(e) => setDescription(e.target.value)} />
          <button type="submit" className="btn btn-primary" disabled={busy || name.trim() === ""} data-testid="project-create">
            {t("projects.create")}
          </button>
        </form>
      </div>
    </div>
  );
}
