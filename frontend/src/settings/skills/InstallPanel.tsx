// Installing a skill from an address: preview first, then install exactly what was shown.
import { useState } from "react";
import * as api from "../../api/commands";
import { ErrorNote, Spinner } from "../../components/States";
import { Section } from "../parts";
import { installArgs, needsReplaceConfirm, packageBadges, type Preview, type Skill } from "./logic";
import { useSkillsTexts } from "./texts";

export function InstallPanel({ onInstalled }: { onInstalled: () => void }) {
  const s = useSkillsTexts();
  const [url, setUrl] = useState("");
  const [busy, setBusy] = useState(false);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const run = <T,>(p: Promise<T>, then: (v: T) => void) => {
    setBusy(true);
    setFailure(null);
    setDone(null);
    p.then(then, (err) => setFailure(err instanceof Error ? err.message : String(err))).finally(() => setBusy(false));
  };
  const install = (p: Preview) => {
    let replace = false;
    if (needsReplaceConfirm(p)) {
      if (!window.confirm(s("replaceQuestion", p.existing!.name, p.existing!.source))) return;
      replace = true;
    }
    run(api.skillInstall(installArgs(p, replace)) as Promise<Skill>, (k) => {
      setDone(s("installed", k.name));
      setPreview(null);
      onInstalled();
    });
  };
  return (
    <Section title={s("installTitle")}>
      <p className="field-hint">{s("installHint")}</p>
      <div className="field">
        <input className="input" type="url" aria-label={s("installTitle")} placeholder="https://github.com/…/tree/main/…" value={url} onChange={(e) => (setUrl(e.target.value), setPreview(null))} data-testid="skill-url" />
        <button type="button" className="btn" disabled={busy || url.trim() === ""} onClick={() => run(api.skillPreview({ url }) as Promise<Preview>, setPreview)}>
          {s("preview")}
        </button>
      </div>
      {busy && <Spinner />}
      {failure && <ErrorNote message={failure} />}
      {done && <p className="save-ok">{done}</p>}
      {preview && (
        <div className="panel" data-testid="skill-preview">
          <div className="panel-head">
            <span className="panel-title">{preview.name}</span>
            {packageBadges(preview.package).map((b) => (
              <span key={b} className={b === "package.invalid" || b === "revoked" ? "pill pill-failed" : "pill pill-ok"}>
                {s(b)}
              </span>
            ))}
          </div>
          <div className="panel-body">
            <p>{preview.description}</p>
            {!preview.package || preview.package.signed !== "valid" ? <p className="field-hint">{s("unsignedNote")}</p> : null}
            {preview.package && preview.package.permissions.length > 0 && (
              <p className="field-hint">
                {s("permissions")}: {preview.package.permissions.join(", ")}
              </p>
            )}
            {preview.package && preview.package.domains.length > 0 && (
              <p className="field-hint">
                {s("domains")}: {preview.package.domains.join(", ")}
              </p>
            )}
            {preview.files.length > 0 && (
              <p className="field-hint mono">
                {s("files")}: {preview.files.join(", ")}
              </p>
            )}
            <pre className="mono">{preview.text}</pre>
            <button type="button" className="btn btn-primary" disabled={busy} onClick={() => install(preview)}>
              {s("install")}
            </button>
            {/* Only a package signed by its author can go to the cloud's review. */}
            {preview.package?.signed === "valid" && (
              <button
                type="button"
                className="btn"
                disabled={busy}
                onClick={() => run(api.skillSubmit({ url }) as Promise<string>, (status) => setDone(s("submitted", status)))}
              >
                {s("submit")}
              </button>
            )}
          </div>
        </div>
      )}
    </Section>
  );
}
