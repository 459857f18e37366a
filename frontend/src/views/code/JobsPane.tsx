// The session's background processes (dev servers, watchers, long builds the agent started):
// whether each still runs, and a button that stops it.
import { useCallback, useEffect, useState } from "react";
import { useI18n } from "../../i18n";
import { errorText } from "./Forms";
import { call } from "./model";
import { useJobsText } from "./jobsTexts";

export interface BackgroundJob {
  id: string;
  session: string;
  running: boolean;
  started: number;
  exit_code: number | null;
  command: string;
}

export function JobsPane({ session }: { session: string }) {
  const jt = useJobsText();
  const { locale } = useI18n();
  const [jobs, setJobs] = useState<BackgroundJob[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<string | null>(null);
  const load = useCallback(
    () =>
      call<BackgroundJob[]>("processes", { session }).then(
        (list) => setJobs(Array.isArray(list) ? list : []),
        (err) => setError(errorText(err)),
      ),
    [session],
  );
  useEffect(() => {
    void load();
  }, [load]);
  const stop = async (id: string) => {
    setError(null);
    setReport(null);
    try {
      const r = await call<{ output: string }>("kill_process", { id });
      setReport(r.output);
    } catch (err) {
      setError(errorText(err));
    }
    await load();
  };
  return (
    <div className="code-jobs" data-testid="jobs">
      <button type="button" className="btn btn-small" onClick={() => (setError(null), void load())}>
        {jt("refresh")}
      </button>
      {error && (
        <p className="code-error" role="alert">
          {error}
        </p>
      )}
      {report && <p className="code-muted" data-testid="job-report">{report}</p>}
      {jobs && jobs.length === 0 && <p className="code-muted">{jt("noProcesses")}</p>}
      {jobs && jobs.length > 0 && (
        <ul className="rows code-rows">
          {jobs.map((j) => (
            <li key={j.id} className="row" data-job={j.id}>
              <span className="row-main">
                <code className="row-title">{j.command}</code>
                <span className="row-sub">
                  {j.id} · {j.running ? jt("running") : jt("exited", j.exit_code ?? "?")}
                  {j.started > 0 && ` · ${jt("startedAt", new Date(j.started).toLocaleString(locale, { dateStyle: "short", timeStyle: "short" }))}`}
                </span>
              </span>
              {j.running && (
                <button type="button" className="btn btn-small" onClick={() => void stop(j.id)}>
                  {jt("stopProcess")}
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
