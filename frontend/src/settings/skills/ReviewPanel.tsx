// The skills review: the estimate, the model's verdicts, and applying the accepted ones.
import { useState } from "react";
import * as api from "../../api/commands";
import type { Verdict as ApiVerdict } from "../../api/types";
import { ErrorNote, Loaded, Spinner } from "../../components/States";
import { useI18n } from "../../i18n";
import { useCommand } from "../../state/useCommand";
import { Section } from "../parts";
import { formatCost, verdictsToApply, type Verdict } from "./logic";
import { useSkillsCount, useSkillsTexts } from "./texts";

export function ReviewPanel({ onApplied }: { onApplied: () => void }) {
  const s = useSkillsTexts();
  const count = useSkillsCount();
  const { lang, locale } = useI18n();
  const [estimate, reload] = useCommand(() => api.skillsReviewEstimate() as Promise<{ cost_usd: number | null; model: string; skills: number }>);
  const [verdicts, setVerdicts] = useState<Verdict[] | null>(null);
  const [accepted, setAccepted] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [result, setResult] = useState<string | null>(null);
  const run = <T,>(p: Promise<T>, then: (v: T) => void) => {
    setBusy(true);
    setFailure(null);
    p.then(then, (err) => setFailure(err instanceof Error ? err.message : String(err))).finally(() => setBusy(false));
  };
  const start = () =>
    run(api.skillsReview({ lang }) as Promise<Verdict[]>, (v) => {
      setVerdicts(v);
      setAccepted(new Set(v.filter((x) => x.action !== "keep").map((x) => x.slug)));
      setResult(null);
    });
  const apply = () =>
    run(api.skillsReviewApply({ verdicts: verdictsToApply(verdicts ?? [], accepted) as unknown as ApiVerdict[] }) as Promise<{ improved: number; deleted: number }>, (r) => {
      setResult(s("applied", count(r.improved, "improvedOne", "improvedMany"), count(r.deleted, "removedOne", "removedMany")));
      setVerdicts(null);
      onApplied();
    });
  const toggle = (slug: string) =>
    setAccepted((old) => {
      const next = new Set(old);
      if (!next.delete(slug)) next.add(slug);
      return next;
    });
  return (
    <Section title={s("reviewTitle")}>
      <p className="field-hint">{s("reviewHint")}</p>
      <Loaded value={estimate} onRetry={reload}>
        {(e) => {
          const cost = formatCost(e.cost_usd, locale);
          return <p className="field-hint">{cost ? s("estimate", e.model || "—", cost) : s("estimateUnknown", e.model || "—")}</p>;
        }}
      </Loaded>
      {failure && <ErrorNote message={failure} />}
      {result && <p className="save-ok">{result}</p>}
      {busy && <Spinner />}
      {verdicts && (
        <ul className="rows" data-testid="skill-verdicts">
          {verdicts.map((v) => (
            <li key={v.slug} className="row">
              <input type="checkbox" disabled={v.action === "keep"} checked={accepted.has(v.slug)} onChange={() => toggle(v.slug)} aria-label={v.slug} />
              <div className="row-main">
                <span className="row-title">
                  {v.slug} · {v.action === "merge" ? s("action.merge", v.into) : s(`action.${v.action}` as "action.keep")} · {s("grade", v.grade)}
                </span>
                <span className="row-sub">{v.reason}</span>
              </div>
            </li>
          ))}
        </ul>
      )}
      <div className="panel-actions">
        <button type="button" className="btn" disabled={busy} onClick={start}>
          {s("runReview")}
        </button>
        {verdicts && (
          <button type="button" className="btn btn-primary" disabled={busy || verdictsToApply(verdicts, accepted).length === 0} onClick={apply}>
            {s("applyReview")}
          </button>
        )}
      </div>
    </Section>
  );
}
