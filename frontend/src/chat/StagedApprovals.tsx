// The files a chat turn handed over for the user's workspace, approved or rejected right where the
// agent said so: under the turn whose steps staged them. Only files those steps name are listed,
// so each waiting file shows once, in its own turn.
import { useCallback, useEffect, useState } from "react";
import * as api from "../api/commands";
import type { AgentStep } from "../api/types";
import { useModelText } from "../models/texts";
import "../models/models.css";

interface Staged {
  id: string;
  filename: string;
  relative_path: string;
  is_new: boolean;
  is_blocked: boolean;
  block_reason: string | null;
  lines_added: number;
  lines_removed: number;
}

const STAGING_TOOLS = new Set(["share_file", "write_file"]);

/** The steps that handed a file over; their outputs name the files. */
export function stagingSteps(steps: AgentStep[]): AgentStep[] {
  return steps.filter((s) => STAGING_TOOLS.has(s.tool) && s.ok && s.output.includes("Diff-Guard"));
}

/** The waiting files a turn's staging steps name (by path, or by name for a shared file). */
export function filesOfTurn(files: Staged[], steps: AgentStep[]): Staged[] {
  const said = stagingSteps(steps)
    .map((s) => s.output + "\n" + s.input)
    .join("\n");
  return files.filter((f) => (f.relative_path && said.includes(f.relative_path)) || said.includes("“" + f.filename + "”") || said.includes("„" + f.filename + "“"));
}

export function StagedApprovals({ steps, refresh }: { steps: AgentStep[]; refresh: string }) {
  const mt = useModelText();
  const [files, setFiles] = useState<Staged[]>([]);
  const [notes, setNotes] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const load = useCallback(() => {
    api.getStagedFiles().then(
      (list) => setFiles(Array.isArray(list) ? (list as Staged[]) : []),
      () => setFiles([]),
    );
  }, []);
  useEffect(load, [load, refresh]);
  const act = async (work: () => Promise<string>) => {
    setBusy(true);
    try {
      const text = await work();
      setNotes((n) => [...n, text]);
    } catch (err) {
      setNotes((n) => [...n, err instanceof Error ? err.message : String(err)]);
    } finally {
      setBusy(false);
      load();
    }
  };
  const mine = filesOfTurn(files, steps);
  if (mine.length === 0 && notes.length === 0) return null;
  return (
    <div className="staged-approvals" data-testid="staged-approvals">
      {mine.length > 0 && <div className="question-label">{mt("stagedTitle")}</div>}
      <ul className="rows">
        {mine.map((f) => (
          <li key={f.id} className="row" data-testid="staged-file" data-staged={f.id}>
            <div className="row-main">
              <span className="row-title mono">{f.relative_path || f.filename}</span>
              <span className="row-sub">{f.is_blocked ? (f.block_reason ?? "") : f.is_new ? mt("stagedNew") : mt("stagedChanged", f.lines_added, f.lines_removed)}</span>
            </div>
            <button
              type="button"
              className="btn btn-small btn-primary"
              disabled={busy || f.is_blocked}
              onClick={() => void act(async () => ((await api.approveAndExportFile({ stagedId: f.id })) as { message?: string }).message ?? "")}
              data-testid="staged-approve"
            >
              {mt("approve")}
            </button>
            <button
              type="button"
              className="btn btn-small"
              disabled={busy}
              onClick={() =>
                void act(async () => {
                  await api.rejectStagedFile({ stagedId: f.id });
                  return mt("rejected", f.filename);
                })
              }
              data-testid="staged-reject"
            >
              {mt("reject")}
            </button>
          </li>
        ))}
      </ul>
      {notes.map((n, i) => (
        <p key={i} className="save-note" role="status" data-testid="staged-note">
          {n}
        </p>
      ))}
    </div>
  );
}
