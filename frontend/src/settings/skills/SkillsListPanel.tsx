// The saved skills: write a new one, approve a pending one, edit, delete, and vote with a thumb.
import { useState } from "react";
import * as api from "../../api/commands";
import { ErrorNote, Loaded } from "../../components/States";
import { useCommand } from "../../state/useCommand";
import { Section } from "../parts";
import { currentVote, nextVote, packageBadges, voteId, type Ratings, type Skill } from "./logic";
import { useSkillsCount, useSkillsTexts } from "./texts";

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

type Draft = Pick<Skill, "slug" | "name" | "description" | "body">;

// An empty slug writes a new skill: the core makes its slug from the name and refuses a name taken.
const NEW_SKILL: Draft = { slug: "", name: "", description: "", body: "" };

function SkillEditor({ skill, onDone }: { skill: Draft; onDone: (changed: boolean) => void }) {
  const s = useSkillsTexts();
  const [name, setName] = useState(skill.name);
  const [description, setDescription] = useState(skill.description);
  const [body, setBody] = useState(skill.body);
  const [failure, setFailure] = useState<string | null>(null);
  const save = () =>
    api.saveSkill({ slug: skill.slug, name, description, body }).then(
      () => onDone(true),
      (err) => setFailure(errorText(err)),
    );
  return (
    <div className="panel" data-testid="skill-editor">
      <div className="panel-body">
        {failure && <ErrorNote message={failure} />}
        <label className="field-label">
          {s("name")}
          <input className="input" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="field-label">
          {s("description")}
          <input className="input" value={description} onChange={(e) => setDescription(e.target.value)} />
        </label>
        <label className="field-label">
          {s("body")}
          <textarea className="input mono" rows={10} value={body} onChange={(e) => setBody(e.target.value)} />
        </label>
        <div className="panel-actions">
          <button type="button" className="btn btn-primary" onClick={save}>
            {s("save")}
          </button>
          <button type="button" className="btn" onClick={() => onDone(false)}>
            {s("cancel")}
          </button>
        </div>
      </div>
    </div>
  );
}

export function SkillsListPanel({ refresh = 0 }: { refresh?: number }) {
  const s = useSkillsTexts();
  const count = useSkillsCount();
  const [skills, reload] = useCommand(() => api.listSkills() as Promise<Skill[]>, [refresh]);
  const [ratings, reloadRatings] = useCommand(() => api.skillRatings() as Promise<Ratings>);
  const [editing, setEditing] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const act = (p: Promise<unknown>) =>
    p.then(
      () => (setFailure(null), reload(), reloadRatings()),
      (err) => setFailure(errorText(err)),
    );
  const votes = ratings.state === "ready" ? ratings.data : null;
  const vote = (slug: string, up: boolean) =>
    act(api.rateSkills({ id: voteId(slug), slugs: [slug], up: nextVote(currentVote(votes, slug), up) ?? undefined }));

  return (
    <Section title={s("listTitle")}>
      {failure && <ErrorNote message={failure} />}
      {creating ? (
        <SkillEditor skill={NEW_SKILL} onDone={(changed) => (setCreating(false), changed && reload())} />
      ) : (
        <div className="panel-actions">
          <button type="button" className="btn btn-small" onClick={() => setCreating(true)}>
            {s("newSkill")}
          </button>
        </div>
      )}
      <Loaded value={skills} onRetry={reload}>
        {(list) =>
          list.length === 0 ? (
            <p className="field-hint">{s("empty")}</p>
          ) : (
            <ul className="rows">
              {list.map((k) => {
                const mine = currentVote(votes, k.slug);
                const totals = votes?.totals[k.slug];
                return (
                  <li key={k.slug} className="row" data-testid="skill" data-slug={k.slug}>
                    <div className="row-main">
                      <span className="row-title">{k.name}</span>
                      <span className="row-sub">{k.description}</span>
                      <span className="row-sub mono">
                        {s("source")}: {k.source}
                        {k.files.length > 0 && ` · ${s("files")}: ${k.files.length}`}
                        {totals && ` · ${s("votes", count(totals.up, "goodOne", "goodMany"), count(totals.down, "notGoodOne", "notGoodMany"))}`}
                      </span>
                      {editing === k.slug && <SkillEditor skill={k} onDone={(changed) => (setEditing(null), changed && reload())} />}
                    </div>
                    {k.pending && <span className="pill pill-waiting">{s("pending")}</span>}
                    {packageBadges(k.package).map((b) => (
                      <span key={b} className={b === "package.invalid" || b === "revoked" ? "pill pill-failed" : "pill pill-ok"}>
                        {s(b)}
                      </span>
                    ))}
                    <button type="button" className={mine === true ? "btn btn-small btn-primary" : "btn btn-small"} aria-pressed={mine === true} onClick={() => vote(k.slug, true)}>
                      {s("thumbsUp")}
                    </button>
                    <button type="button" className={mine === false ? "btn btn-small btn-primary" : "btn btn-small"} aria-pressed={mine === false} onClick={() => vote(k.slug, false)}>
                      {s("thumbsDown")}
                    </button>
                    {k.pending && (
                      <button type="button" className="btn btn-small btn-primary" onClick={() => act(api.approveSkill({ slug: k.slug }))}>
                        {s("approve")}
                      </button>
                    )}
                    <button type="button" className="btn btn-small" onClick={() => setEditing(k.slug)}>
                      {s("edit")}
                    </button>
                    <button
                      type="button"
                      className="btn btn-small"
                      onClick={() => window.confirm(s("confirmDelete", k.name)) && act(api.deleteSkill({ slug: k.slug }))}
                    >
                      {s("delete")}
                    </button>
                  </li>
                );
              })}
            </ul>
          )
        }
      </Loaded>
    </Section>
  );
}
