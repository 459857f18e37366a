// The files waiting for export to the user's workspace folder: each with its line diff against
// what the workspace holds, approved (exported) or rejected by the user. A file of the folder can
// be staged here too; blocked types show their reason and cannot be exported.
import { useCallback, useEffect, useState } from "react";
import * as api from "../../api/commands";
import { errorText } from "./Forms";
import { call } from "./model";
import { useWorkspaceText } from "./workspaceTexts";

export interface DiffLine {
  tag: "equal" | "delete" | "insert";
  content: string;
  old_line_num: number | null;
  new_line_num: number | null;
}
export interface StagedEntry {
  id: string;
  filename: string;
  relative_path: string;
  size_bytes: number;
  is_new: boolean;
  is_blocked: boolean;
  block_reason: string | null;
  is_binary: boolean;
  diff_lines: DiffLine[];
  lines_added: number;
  lines_removed: number;
}

const MARK = { equal: " ", delete: "-", insert: "+" } as const;

export function StagedFiles({ folder }: { folder: string }) {
  const wt = useWorkspaceText();
  const [files, setFiles] = useState<StagedEntry[]>([]);
  const [path, setPath] = useState("");
  const [open, setOpen] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const list = await api.getStagedFiles();
      setFiles(Array.isArray(list) ? (list as StagedEntry[]) : []);
    } catch (err) {
      setError(errorText(err));
    }
  }, []);
  useEffect(() => void load(), [load]);

  const act = async (fn: () => Promise<unknown>) => {
    setError(null);
    setNote(null);
    try {
      await fn();
    } catch (err) {
      setError(errorText(err));
    }
    await load();
  };

  return (
    <div className="code-staged" data-testid="staged-files">
      <form
        className="code-git-bar"
        onSubmit={(e) => {
          e.preventDefault();
          const p = path.trim();
          if (p)
            void act(async () => {
              const s = await call<StagedEntry>("export_file", { folder, path: p });
              setOpen(s.id);
              setPath("");
            });
        }}
      >
        <input value={path} placeholder={wt("stagePath")} aria-label={wt("stagePath")} onChange={(e) => setPath(e.target.value)} data-testid="stage-path" />
        <button type="submit" className="btn btn-small" disabled={!path.trim()} data-testid="stage-file">
          {wt("stageFile")}
        </button>
      </form>
      {error && (
        <p className="code-error" role="alert">
          {error}
        </p>
      )}
      {note && <p className="code-muted" data-testid="export-note">{note}</p>}
      <h3 className="code-subhead">{wt("staged")}</h3>
      {files.length === 0 ? (
        <p className="code-muted">{wt("noStaged")}</p>
      ) : (
        <ul className="rows code-rows">
          {files.map((f) => (
            <li key={f.id} className="code-staged-file" data-staged={f.relative_path} data-blocked={f.is_blocked}>
              <div className="row">
                <button type="button" className="row-main code-row-button" onClick={() => setOpen(open === f.id ? null : f.id)}>
                  <span className="row-title">{f.relative_path}</span>
                  <span className="row-sub">
                    {f.is_binary ? wt("binary", f.size_bytes) : `+${f.lines_added} −${f.lines_removed}`}
                    {f.is_new ? ` · ${wt("newFile")}` : ""}
                  </span>
                </button>
                {!f.is_blocked && (
                  <button
                    type="button"
                    className="btn btn-small btn-primary"
                    onClick={() =>
                      void act(async () => {
                        const r = (await api.approveAndExportFile({ stagedId: f.id })) as { exported_path?: string };
                        setNote(wt("exportedTo", r?.exported_path ?? ""));
                      })
                    }
                    data-testid="approve-export"
                  >
                    {wt("approve")}
                  </button>
                )}
                <button type="button" className="btn btn-small" onClick={() => void act(() => api.rejectStagedFile({ stagedId: f.id }))}>
                  {wt("reject")}
                </button>
              </div>
              {f.is_blocked && (
                <p className="code-error" data-testid="block-reason">
                  {f.block_reason}
                </p>
              )}
              {open === f.id && !f.is_binary && (
                <pre className="code-staged-diff" data-testid="staged-diff">
                  {f.diff_lines.map((d, i) => (
                    <span key={i} className={d.tag === "insert" ? "code-diff-add" : d.tag === "delete" ? "code-diff-del" : undefined}>
                      {MARK[d.tag] + d.content + "\n"}
                    </span>
                  ))}
                </pre>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
