// The git panel of a code folder: status with staging, a file's diff and its last committed
// version, commit (or amend), history with each commit's changes, branches (switch, merge, delete),
// stash, remotes, push (also forced), pull and the readiness report. Everything runs as "git_…"
// methods of `code_call` in the sandbox; a "files" event of the folder reloads the panel.
import { useCallback, useEffect, useState } from "react";
import { onCodeEvent } from "../../api/subscriptions";
import { ConfirmButton, errorText } from "./Forms";
import { call } from "./model";
import { useWorkspaceText, type WorkspaceTextKey } from "./workspaceTexts";
import { formatDateTime, useI18n } from "../../i18n";

export interface GitFile {
  path: string;
  index: string;
  work: string;
  from?: string;
  conflict?: boolean;
}
export interface GitStatus {
  repo: boolean;
  branch?: string;
  upstream?: string;
  ahead?: number;
  behind?: number;
  files?: GitFile[];
}
interface LogEntry {
  hash: string;
  short: string;
  author: string;
  date: string;
  subject: string;
}
interface Branch {
  current: boolean;
  name: string;
  remote: boolean;
}
interface Check {
  repo: boolean;
  missing: string[];
}
interface Remote {
  name: string;
  url: string;
}

const MISSING_KEYS = ["git_no_repo", "git_no_remote", "git_no_auth", "git_no_identity", "git_conflict", "git_detached", "git_behind"];

/** The first line of a git failure is its snake_case code; the window shows the rest. */
export function gitErrorText(message: string): string {
  const nl = message.indexOf("\n");
  if (nl > 0 && /^git_[a-z_]+$/.test(message.slice(0, nl))) return message.slice(nl + 1).trim() || message.slice(0, nl);
  return message;
}

export function GitPanel({ folder }: { folder: string }) {
  const wt = useWorkspaceText();
  const { locale } = useI18n();
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [log, setLog] = useState<LogEntry[]>([]);
  const [branches, setBranches] = useState<Branch[]>([]);
  const [check, setCheck] = useState<Check | null>(null);
  const [remotes, setRemotes] = useState<Remote[]>([]);
  // What the panel shows below the changes: a file's diff, a commit, or a file's last committed text.
  const [diff, setDiff] = useState<{ title: string; text: string; plain?: boolean } | null>(null);
  const [amend, setAmend] = useState(false);
  const [unmerged, setUnmerged] = useState<string | null>(null);
  const [remoteName, setRemoteName] = useState("");
  const [remoteUrl, setRemoteUrl] = useState("");
  const [message, setMessage] = useState("");
  const [newBranch, setNewBranch] = useState("");
  const [note, setNote] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // A step that would start the repository's hooks waits for the user's word.
  const [hooksAsk, setHooksAsk] = useState<{ text: string; again: (hooks: "run" | "off") => Promise<unknown>; done?: (v: unknown) => void } | null>(null);

  const git = useCallback(<T,>(method: string, params: Record<string, unknown> = {}) => call<T>(method, { folder, ...params }), [folder]);

  const load = useCallback(async () => {
    try {
      const s = await git<GitStatus>("git_status");
      setStatus(s);
      if (!s.repo) return;
      const [l, b, c, r] = await Promise.all([git<LogEntry[]>("git_log", { limit: 30 }), git<Branch[]>("git_branches"), git<Check>("git_check"),
        // The remotes are a listing of their own: one that cannot be read leaves the rest shown.
        git<Remote[]>("git_remote").catch(() => [] as Remote[])]);
      setLog(Array.isArray(l) ? l : []);
      setBranches(Array.isArray(b) ? b : []);
      setCheck(c);
      setRemotes(Array.isArray(r) ? r : []);
    } catch (err) {
      setError(gitErrorText(errorText(err)));
    }
  }, [git]);

  useEffect(() => {
    setDiff(null);
    setNote(null);
    setError(null);
    void load();
  }, [load]);
  useEffect(() => onCodeEvent((ev) => ev.kind === "files" && ev.folder === folder && void load()), [folder, load]);

  const act = async (fn: () => Promise<unknown>, done?: (v: unknown) => void, again?: (hooks: "run" | "off") => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    setNote(null);
    setHooksAsk(null);
    try {
      const v = await fn();
      done?.(v);
      await load();
    } catch (err) {
      const text = errorText(err);
      if (again && text.startsWith("git_hooks\n")) setHooksAsk({ text: gitErrorText(text), again, done });
      else setError(gitErrorText(text));
    } finally {
      setBusy(false);
    }
  };
  // A step that may start the repository's hooks, asked again with the user's answer.
  const step = (method: string, params: Record<string, unknown> = {}, done?: (v: unknown) => void) =>
    act(() => git(method, params), done, (hooks) => git(method, { ...params, hooks }));
  const output = (v: unknown) => {
    const o = v as { output?: string; commit?: string };
    if (o?.commit) setNote(wt("committed", o.commit));
    else if (o?.output) setNote(o.output);
  };
  const show = async (load: () => Promise<{ title: string; text: string; plain?: boolean }>) => {
    try {
      setError(null);
      setDiff(await load());
    } catch (err) {
      setError(gitErrorText(errorText(err)));
    }
  };
  const showDiff = (f: GitFile, staged: boolean) =>
    show(async () => ({ title: wt("diffOf", f.path), text: (await git<{ diff: string }>("git_diff", { path: f.path, staged })).diff }));
  const showCommit = (e: LogEntry) =>
    show(async () => ({ title: wt("commitOf", e.short), text: (await git<{ diff: string }>("git_show", { rev: e.hash })).diff }));
  const showCommitted = (path: string) =>
    show(async () => {
      const f = await git<{ content: string; exists: boolean }>("git_file_at", { path });
      return { title: wt("lastCommitted") + ": " + path, text: f.exists ? f.content : wt("notCommitted", path), plain: true };
    });
  // A branch git will not delete because it is not merged is offered once more, forced.
  // Deleting may start the repository's hooks, so it asks about them like every such step.
  const deleteBranch = (name: string, force: boolean) => {
    const run = (params: Record<string, unknown>) =>
      git("git_delete_branch", { branch: name, force, ...params }).catch((err) => {
        if (!force && /not fully merged/i.test(errorText(err))) setUnmerged(name);
        throw err;
      });
    return act(() => run({}), () => setUnmerged(null), (hooks) => run({ hooks }));
  };

  if (!status)
    return error ? (
      <p className="code-error" role="alert">
        {error}
      </p>
    ) : (
      <p className="code-muted">…</p>
    );
  if (!status.repo)
    return (
      <div className="code-git" data-testid="git-panel">
        <p className="code-muted">{wt("noRepo")}</p>
        <button type="button" className="btn btn-small btn-primary" disabled={busy} onClick={() => act(() => git("git_init"))} data-testid="git-init">
          {wt("gitInit")}
        </button>
        {error && <p className="code-error" role="alert">{error}</p>}
      </div>
    );

  const files = status.files ?? [];
  const staged = files.filter((f) => f.index !== "." && f.index !== "?");
  return (
    <div className="code-git" data-testid="git-panel">
      <div className="code-git-bar">
        <strong data-testid="git-branch">{wt("branch", status.branch ?? "")}</strong>
        {status.upstream ? <span className="code-muted">{wt("aheadBehind", status.ahead ?? 0, status.behind ?? 0)}</span> : null}
        <span className="code-spacer" />
        {(["git_pull", "git_push", "git_fetch"] as const).map((m) => (
          <button
            key={m}
            type="button"
            className="btn btn-small"
            disabled={busy}
            onClick={() => step(m, {}, output)}
            data-testid={m}
          >
            {wt(m === "git_pull" ? "pull" : m === "git_push" ? "push" : "fetch")}
          </button>
        ))}
        <ConfirmButton label={wt("forcePush")} question={wt("forcePushAsk")} onConfirm={() => void step("git_push", { force: true }, output)} testId="git-force-push" />
        <button type="button" className="btn btn-small" disabled={busy} onClick={() => void load()}>
          {wt("refresh")}
        </button>
      </div>
      {error && <p className="code-error" role="alert">{error}</p>}
      {note && <pre className="code-git-note" data-testid="git-note">{note}</pre>}

      <h3 className="code-subhead">{wt("changes")}</h3>
      {files.length === 0 ? (
        <p className="code-muted">{wt("noChanges")}</p>
      ) : (
        <ul className="rows code-rows" data-testid="git-files">
          {files.map((f) => {
            const isStaged = f.index !== "." && f.index !== "?";
            return (
              <li key={f.path} className="row">
                <button type="button" className="row-main code-row-button" onClick={() => showDiff(f, isStaged && f.work === ".")} data-file={f.path}>
                  <span className="code-git-flag">{f.index === "?" ? wt("untracked") : `${f.index}${f.work}`}</span> <span className="row-title">{f.path}</span>
                </button>
                <button type="button" className="btn btn-small" disabled={busy} onClick={() => act(() => git(isStaged ? "git_unstage" : "git_stage", { paths: [f.path] }))}>
                  {wt(isStaged ? "unstage" : "stage")}
                </button>
                {f.index !== "?" && f.index !== "A" && (
                  <button type="button" className="btn btn-small" onClick={() => showCommitted(f.path)} data-testid="git-file-at">
                    {wt("lastCommitted")}
                  </button>
                )}
                <ConfirmButton label={wt("discard")} question={wt("discardAsk", f.path)} onConfirm={() => step("git_discard", { paths: [f.path] })} />
              </li>
            );
          })}
        </ul>
      )}
      {diff && (
        <div className="code-git-diff">
          <h4 className="code-subhead">{diff.title}</h4>
          <pre data-testid="git-diff">
            {diff.text.split("\n").map((line, i) => (
              <span key={i} className={diff.plain ? undefined : line.startsWith("+") ? "code-diff-add" : line.startsWith("-") ? "code-diff-del" : undefined}>
                {line + "\n"}
              </span>
            ))}
          </pre>
        </div>
      )}
      {hooksAsk && (
        <div className="code-git-hooks" role="alertdialog" data-testid="git-hooks-ask">
          <p>{hooksAsk.text}</p>
          <div className="code-git-bar">
            {(["run", "off"] as const).map((choice) => (
              <button
                key={choice}
                type="button"
                className={choice === "run" ? "btn btn-small" : "btn btn-small btn-primary"}
                disabled={busy}
                onClick={() => void act(() => hooksAsk.again(choice), hooksAsk.done)}
                data-testid={`git-hooks-${choice}`}
              >
                {wt(choice === "run" ? "hooksRun" : "hooksOff")}
              </button>
            ))}
            <button type="button" className="btn btn-small" onClick={() => setHooksAsk(null)}>
              {wt("hooksCancel")}
            </button>
          </div>
        </div>
      )}
      <div className="code-git-commit">
        <textarea value={message} placeholder={wt("message")} aria-label={wt("message")} onChange={(e) => setMessage(e.target.value)} rows={3} data-testid="git-message" />
        <div className="code-git-bar">
          <button
            type="button"
            className="btn btn-small btn-primary"
            disabled={busy || !message.trim()}
            onClick={() => {
              const params: Record<string, unknown> = { message, all: staged.length === 0 };
              if (amend) params.amend = true;
              void step("git_commit", params, (v) => (output(v), setMessage(""), setAmend(false)));
            }}
            data-testid="git-commit"
          >
            {wt("commit")}
          </button>
          <button type="button" className="btn btn-small" disabled={busy || files.length === 0} onClick={() => act(() => git("git_stage", { paths: ["."] }))}>
            {wt("stageAll")}
          </button>
          <button type="button" className="btn btn-small" disabled={busy} onClick={() => step("git_stash", { op: "push" }, output)} data-testid="git-stash">
            {wt("stash")}
          </button>
          <button type="button" className="btn btn-small" disabled={busy} onClick={() => step("git_stash", { op: "pop" }, output)} data-testid="git-stash-pop">
            {wt("stashPop")}
          </button>
          <button
            type="button"
            className="btn btn-small"
            disabled={busy}
            onClick={() => act(() => git<{ output: string }>("git_stash", { op: "list" }), (v) => setNote((v as { output?: string })?.output?.trim() || wt("noStashes")))}
            data-testid="git-stash-list"
          >
            {wt("stashList")}
          </button>
          <ConfirmButton label={wt("stashDrop")} question={wt("stashDropAsk")} onConfirm={() => void step("git_stash", { op: "drop" }, output)} testId="git-stash-drop" />
          <label className="code-check">
            <input type="checkbox" checked={amend} onChange={(e) => setAmend(e.target.checked)} data-testid="git-amend" /> {wt("amend")}
          </label>
        </div>
      </div>

      <h3 className="code-subhead">{wt("branches")}</h3>
      <ul className="rows code-rows" data-testid="git-branches">
        {branches.map((b) => (
          <li key={b.name} className="row">
            <span className="row-main">
              {b.current ? "● " : ""}
              {b.name}
            </span>
            {!b.current && (
              <button type="button" className="btn btn-small" disabled={busy} onClick={() => step("git_checkout", { branch: b.name })}>
                {wt("checkout")}
              </button>
            )}
            {!b.current && (
              <button type="button" className="btn btn-small" disabled={busy} onClick={() => step("git_merge", { branch: b.name }, output)} data-testid={`git-merge-${b.name}`}>
                {wt("merge")}
              </button>
            )}
            {!b.current && !b.remote && (
              <ConfirmButton label={wt("deleteBranch")} question={wt("deleteBranchAsk", b.name)} onConfirm={() => void deleteBranch(b.name, false)} testId={`git-delete-${b.name}`} />
            )}
            {unmerged === b.name && (
              <ConfirmButton label={wt("deleteAnyway", b.name)} question={wt("deleteBranchAsk", b.name)} onConfirm={() => void deleteBranch(b.name, true)} testId={`git-force-delete-${b.name}`} />
            )}
          </li>
        ))}
      </ul>
      <form
        className="code-git-bar"
        onSubmit={(e) => {
          e.preventDefault();
          if (newBranch.trim()) void step("git_checkout", { branch: newBranch.trim(), create: true }, () => setNewBranch(""));
        }}
      >
        <input value={newBranch} placeholder={wt("newBranch")} aria-label={wt("newBranch")} onChange={(e) => setNewBranch(e.target.value)} data-testid="git-new-branch" />
        <button type="submit" className="btn btn-small" disabled={busy || !newBranch.trim()}>
          {wt("newBranch")}
        </button>
      </form>

      <h3 className="code-subhead">{wt("remotes")}</h3>
      {remotes.length === 0 ? (
        <p className="code-muted">{wt("noRemotes")}</p>
      ) : (
        <ul className="rows code-rows" data-testid="git-remotes">
          {remotes.map((r) => (
            <li key={r.name} className="row">
              <span className="row-main">
                <span className="row-title">{r.name}</span> <span className="row-sub">{r.url}</span>
              </span>
            </li>
          ))}
        </ul>
      )}
      <form
        className="code-git-bar"
        onSubmit={(e) => {
          e.preventDefault();
          if (!remoteUrl.trim()) return;
          const params: Record<string, unknown> = { url: remoteUrl.trim() };
          if (remoteName.trim()) params.name = remoteName.trim();
          void act(() => git("git_set_remote", params), () => (setRemoteUrl(""), setRemoteName("")));
        }}
      >
        <input value={remoteName} placeholder={wt("remoteName")} aria-label={wt("remoteName")} onChange={(e) => setRemoteName(e.target.value)} data-testid="git-remote-name" />
        <input value={remoteUrl} placeholder="https://github.com/…" aria-label={wt("remote")} onChange={(e) => setRemoteUrl(e.target.value)} data-testid="git-remote-url" />
        <button type="submit" className="btn btn-small" disabled={busy || !remoteUrl.trim()} data-testid="git-set-remote">
          {wt("setRemote")}
        </button>
      </form>

      {check && (
        <div className="code-git-check" data-testid="git-check">
          <h3 className="code-subhead">{wt("readiness")}</h3>
          {check.missing.length === 0 ? (
            <p className="code-muted">{wt("ready")}</p>
          ) : (
            <ul>
              {check.missing.map((m) => (
                <li key={m} data-missing={m}>
                  {MISSING_KEYS.includes(m) ? wt(m as WorkspaceTextKey) : m}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}

      <h3 className="code-subhead">{wt("history")}</h3>
      <ul className="rows code-rows" data-testid="git-log">
        {log.map((e) => (
          <li key={e.hash} className="row">
            <button type="button" className="row-main code-row-button" onClick={() => showCommit(e)} data-commit={e.short}>
              <code>{e.short}</code> <span className="row-title">{e.subject}</span>
              <span className="row-sub">
                {e.author} · {formatDateTime(locale, e.date)}
              </span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
