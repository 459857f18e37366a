// A project's files: a folder tree that opens on demand, a search over the project, a viewer with
// syntax highlighting that turns into an editor, uploads from this computer, and the changes of the
// tree itself: new files and folders, renaming, copying and deleting what is selected.
import { useEffect, useRef, useState, type ChangeEvent, type FormEvent } from "react";
import { ChevronIcon, FolderIcon, SearchIcon } from "../../components/icons";
import { formatSize, useI18n } from "../../i18n";
import { toBase64 } from "../../sandbox/SandboxPanel";
import { CodeBlock } from "./CodeBlock";
import { ConfirmButton, errorText } from "./Forms";
import { drafts, isChanged, useChangedPaths, useDraft } from "./drafts";
import { useKept } from "./kept";
import { call, languageOf, type SearchHit, type TreeEntry, type ViewedFile } from "./model";
import { useCodeText } from "./texts";
import { useWorkspaceText } from "./workspaceTexts";

/** Where an upload lands: beside the open file, or at the project's top. */
export function uploadPath(openPath: string | null, name: string): string {
  const slash = openPath ? openPath.lastIndexOf("/") : -1;
  return slash > 0 ? `${openPath!.slice(0, slash)}/${name}` : name;
}

/** One entry of the tree the user picked last: the target of rename, copy and delete. */
export type Picked = { path: string; dir: boolean };

/** The folder new things go into: the picked folder itself, or the folder of the picked file. */
export function baseFolder(picked: Picked | null): string {
  if (!picked) return "";
  if (picked.dir) return picked.path;
  const slash = picked.path.lastIndexOf("/");
  return slash > 0 ? picked.path.slice(0, slash) : "";
}

/** The name a copy is offered under: "-copy" before the extension, beside the original. */
export function copyPath(path: string): string {
  const slash = path.lastIndexOf("/");
  const dot = path.lastIndexOf(".");
  return dot > slash + 1 ? `${path.slice(0, dot)}-copy${path.slice(dot)}` : `${path}-copy`;
}

/** Where a path is after `from` was renamed to `to`: the same, or moved with it. */
export function movedPath(path: string, from: string, to: string): string {
  if (path === from) return to;
  return path.startsWith(`${from}/`) ? `${to}${path.slice(from.length)}` : path;
}

/** Whether `path` is `root` or lies inside it. */
function within(path: string, root: string): boolean {
  return path === root || path.startsWith(`${root}/`);
}

/** Whether a file of `changed` is `path` or lies inside it (a folder that hides one). */
function holdsChange(changed: readonly string[], path: string): boolean {
  return changed.some((p) => within(p, path));
}

type FsForm = { op: "touch" | "mkdir" | "rename" | "copy"; value: string };

type TreeProps = { folder: string; path: string; depth: number; refresh: number; onOpen: (p: string) => void; openPath: string | null; picked: string | null; onPick: (p: Picked) => void; changed: readonly string[] };

function TreeLevel({ folder, path, depth, refresh, onOpen, openPath, picked, onPick, changed }: TreeProps) {
  const ct = useCodeText();
  const [entries, setEntries] = useState<TreeEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [expanded, setExpanded] = useState<Record<string, boolean>>({});
  useEffect(() => {
    let live = true;
    call<TreeEntry[]>("tree", { folder, path }).then(
      (list) => live && (setEntries(Array.isArray(list) ? list : []), setError(null)),
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [folder, path, refresh]);
  if (error) return <p className="code-error">{error}</p>;
  if (!entries) return null;
  return (
    <ul className="code-tree" role={depth === 0 ? "tree" : "group"}>
      {entries.map((e) => (
        <li key={e.path} role="treeitem" aria-expanded={e.dir ? !!expanded[e.path] : undefined}>
          <button
            type="button"
            className={`code-tree-item${e.ignored ? " code-ignored" : ""}${openPath === e.path ? " code-tree-open" : ""}${picked === e.path ? " code-tree-picked" : ""}`}
            style={{ paddingLeft: 8 + depth * 14 }}
            aria-selected={picked === e.path}
            onClick={() => {
              onPick({ path: e.path, dir: e.dir });
              if (e.dir) setExpanded((x) => ({ ...x, [e.path]: !x[e.path] }));
              else onOpen(e.path);
            }}
            data-path={e.path}
          >
            {e.dir ? <ChevronIcon size={12} className={expanded[e.path] ? "code-chev-open" : ""} /> : <span className="code-tree-pad" />}
            {e.dir && <FolderIcon size={13} />}
            <span>{e.name}</span>
            {holdsChange(changed, e.path) && (
              <span className="code-draft-dot" title={ct("unsaved")} data-testid="draft-dot">
                <span aria-hidden="true">●</span>
                <span className="visually-hidden">{ct("unsaved")}</span>
              </span>
            )}
          </button>
          {e.dir && expanded[e.path] && <TreeLevel folder={folder} path={e.path} depth={depth + 1} refresh={refresh} onOpen={onOpen} openPath={openPath} picked={picked} onPick={onPick} changed={changed} />}
        </li>
      ))}
    </ul>
  );
}

function Viewer({ folder, path, onChanged, onClose }: { folder: string; path: string; onChanged: () => void; onClose: () => void }) {
  const ct = useCodeText();
  const { locale } = useI18n();
  const [file, setFile] = useState<ViewedFile | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  // The edit lives in the page's drafts, not here: it stays when this viewer goes.
  const draft = useDraft(folder, path);
  const [kept, setKept] = useState(() => drafts.kept(folder, path));
  // A save of a draft whose file changed meanwhile waits for the user's word.
  const [overAsk, setOverAsk] = useState(false);
  // A file opened under the tree (a narrow view) comes into sight.
  const box = useRef<HTMLDivElement>(null);
  const shown = !!file || !!draft;
  useEffect(() => {
    if (shown) box.current?.scrollIntoView?.({ block: "nearest" });
  }, [shown, path]);
  useEffect(() => {
    let live = true;
    call<ViewedFile>("read_text", { folder, path }).then(
      (f) => live && (setFile(f), setError(null)),
      (err) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, [folder, path]);

  const edit = (text: string, base: string) => setKept(drafts.put(folder, path, { text, base }));
  const changed = isChanged(draft);
  const stale = !!draft && !!file && "content" in file && file.content !== draft.base;

  const write = async (text: string) => {
    try {
      await call("save_text", { folder, path, content: text });
      drafts.drop(folder, path);
      setFile({ path, size: new TextEncoder().encode(text).length, content: text });
      setError(null);
      setNote(ct("saved"));
      onChanged();
    } catch (err) {
      setNote(errorText(err));
    }
  };
  // What the agent (or the user elsewhere) wrote since the edit began is not replaced unasked.
  const save = async () => {
    if (!draft) return;
    setNote(null);
    const now = await call<ViewedFile>("read_text", { folder, path }).catch(() => null);
    if (now && (!("content" in now) || now.content !== draft.base)) {
      setFile(now);
      setOverAsk(true);
      return;
    }
    await write(draft.text);
  };

  // A file that cannot be read (gone meanwhile) still shows its draft, to be saved anew or discarded.
  if (error && !draft) return <p className="code-error" role="alert">{error}</p>;
  if (!file && !draft) return null;
  return (
    <div className="code-viewer" ref={box} data-testid="file-viewer" data-draft={draft ? (changed ? "changed" : "same") : undefined}>
      <div className="code-viewer-head">
        <span className="code-path">{path}</span>
        {file && <span className="code-muted">{formatSize(locale, file.size)}</span>}
        {changed && (
          <span className="code-pill code-unsaved" data-testid="draft-mark">
            {ct("unsaved")}
          </span>
        )}
        {file && "content" in file && draft === null && (
          <button type="button" className="btn btn-small" onClick={() => edit(file.content, file.content)} title={ct("editFile")} aria-label={ct("editFile")} data-testid="edit-file">
            ✎
          </button>
        )}
        {draft !== null && !overAsk && (
          <>
            <button type="button" className="btn btn-small btn-primary" onClick={() => void save()} data-testid="save-file">
              {ct("save")}
            </button>
            <ConfirmButton label={ct("cancel")} ask={changed} question={ct("discardAsk", path)} confirmLabel={ct("discard")} keepLabel={ct("keepEditing")} onConfirm={() => drafts.drop(folder, path)} testId="discard-draft" />
          </>
        )}
        {overAsk && draft && (
          <span className="code-confirm" role="group" aria-label={ct("saveOverAsk", path)} data-testid="save-over-ask">
            <span>{ct("saveOverAsk", path)}</span>
            <button type="button" className="btn btn-small btn-danger" onClick={() => (setOverAsk(false), void write(draft.text))} data-testid="save-over-yes">
              {ct("saveOver")}
            </button>
            <button type="button" className="btn btn-small" onClick={() => setOverAsk(false)}>
              {ct("keepEditing")}
            </button>
          </span>
        )}
        <ConfirmButton
          label={ct("closeFile")}
          ask={changed}
          question={ct("closeAsk", path)}
          confirmLabel={ct("discard")}
          keepLabel={ct("keepEditing")}
          onConfirm={() => {
            drafts.drop(folder, path);
            onClose();
          }}
          testId="close-file"
        />
        {note && <span className="code-muted">{note}</span>}
      </div>
      {error && (
        <p className="code-error" role="alert">
          {error}
        </p>
      )}
      {draft && stale && !overAsk && <p className="code-muted" role="note" data-testid="draft-stale">{ct("changedSince", path)}</p>}
      {draft && !kept && <p className="code-muted" role="note" data-testid="draft-unkept">{ct("draftNotKept")}</p>}
      {draft && drafts.refusal(folder, path) !== null && (
        <p className="code-muted" role="note" data-testid="draft-unkept-program">
          {ct("draftNotKeptProgram")}
        </p>
      )}
      {draft !== null ? (
        <textarea className="code-editor" value={draft.text} spellCheck={false} aria-label={path} onChange={(e) => edit(e.target.value, draft.base)} data-testid="file-editor" />
      ) : !file ? null : "content" in file ? (
        <CodeBlock code={file.content} language={languageOf(path)} testId="file-content" />
      ) : "image" in file ? (
        <img className="code-image" alt={path} src={`data:${file.mime};base64,${file.image}`} />
      ) : (
        <p className="code-muted">{ct("binary", file.size)}</p>
      )}
    </div>
  );
}

export function FilesPane({ folder, refresh, onChanged }: { folder: string; refresh: number; onChanged: () => void }) {
  const ct = useCodeText();
  // The open file of each folder is kept, so the editor opens where the user left it.
  const [open, setOpen] = useKept<string>(`open:${folder}`, null);
  const changed = useChangedPaths(folder);
  const [query, setQuery] = useState("");
  const [regex, setRegex] = useState(false);
  const [matchCase, setMatchCase] = useState(false);
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [searchError, setSearchError] = useState<string | null>(null);
  const [picked, setPicked] = useState<Picked | null>(null);
  const [form, setForm] = useState<FsForm | null>(null);
  const [busy, setBusy] = useState(false);
  const [fsError, setFsError] = useState<string | null>(null);
  const [uploaded, setUploaded] = useState<string | null>(null);
  const wt = useWorkspaceText();

  useEffect(() => {
    setHits(null);
    setUploaded(null);
    setPicked(null);
    setForm(null);
    setFsError(null);
  }, [folder]);

  const upload = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const r = await call<{ path: string }>("upload", { folder, path: uploadPath(open, file.name), data: toBase64(bytes) });
      setUploaded(wt("uploaded", r.path));
      setSearchError(null);
      onChanged();
    } catch (err) {
      setSearchError(errorText(err));
    }
  };

  const search = async (e: FormEvent) => {
    e.preventDefault();
    if (!query) return setHits(null);
    try {
      setHits(await call<SearchHit[]>("search", { folder, query, regex, case: matchCase }));
      setSearchError(null);
    } catch (err) {
      setSearchError(errorText(err));
    }
  };

  // One change of the tree through the sandbox; the tree reads itself again after a success.
  const change = async (params: Record<string, string>, after: () => void) => {
    setBusy(true);
    setFsError(null);
    try {
      await call("fs", { folder, ...params });
      after();
      onChanged();
    } catch (err) {
      setFsError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const startNew = (op: "touch" | "mkdir") => {
    const base = baseFolder(picked);
    setFsError(null);
    setForm({ op, value: base ? `${base}/` : "" });
  };

  const submitForm = () => {
    if (!form || busy) return;
    const value = form.value.trim().replace(/\/+$/, "");
    if (!value) return setForm(null);
    if (form.op === "touch" || form.op === "mkdir") {
      const op = form.op;
      return void change({ path: value, op }, () => {
        setForm(null);
        setPicked({ path: value, dir: op === "mkdir" });
        if (op === "touch") setOpen(value);
      });
    }
    if (!picked) return setForm(null);
    if (value === picked.path) return setForm(null);
    const from = picked;
    const op = form.op;
    void change({ path: from.path, op, to: value }, () => {
      setForm(null);
      setPicked({ path: value, dir: from.dir });
      if (op === "rename") {
        drafts.move(folder, from.path, value);
        setOpen((o) => (o ? movedPath(o, from.path, value) : o));
      }
    });
  };

  const remove = () => {
    if (!picked) return;
    const gone = picked.path;
    void change({ path: gone, op: "delete" }, () => {
      drafts.dropWithin(folder, gone);
      setPicked(null);
      setForm(null);
      setOpen((o) => (o && within(o, gone) ? null : o));
    });
  };

  const formLabel = form
    ? form.op === "touch"
      ? ct("newFileName")
      : form.op === "mkdir"
        ? ct("newFolderPath")
        : ct(form.op === "rename" ? "renameTo" : "copyTo", picked?.path ?? "")
    : "";

  return (
    <div className="code-files" data-testid="files-pane">
      <div className="code-files-side">
        <form className="code-search" onSubmit={search} role="search">
          <SearchIcon size={14} />
          <input className="input" value={query} onChange={(e) => setQuery(e.target.value)} placeholder={ct("search")} aria-label={ct("search")} data-testid="search-input" />
          <div className="code-search-options">
            <label className="code-toggle">
              <input type="checkbox" checked={regex} onChange={(e) => setRegex(e.target.checked)} data-testid="search-regex" />
              {ct("regex")}
            </label>
            <label className="code-toggle">
              <input type="checkbox" checked={matchCase} onChange={(e) => setMatchCase(e.target.checked)} data-testid="search-case" />
              {ct("matchCase")}
            </label>
          </div>
        </form>
        {searchError && <p className="code-error">{searchError}</p>}
        {hits ? (
          <ul className="code-hits" data-testid="search-hits">
            {hits.length === 0 && <li className="code-muted">{ct("noHits")}</li>}
            {hits.map((h, i) => (
              <li key={i}>
                <button type="button" onClick={() => setOpen(h.path)} className="code-hit">
                  <span className="code-path">
                    {h.path}:{h.line}
                  </span>
                  <span className="code-hit-text">{h.text}</span>
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <TreeLevel folder={folder} path="" depth={0} refresh={refresh} onOpen={setOpen} openPath={open} picked={picked?.path ?? null} onPick={setPicked} changed={changed} />
        )}
        {picked && !form && (
          <div className="code-file-actions" role="group" aria-label={ct("fileActions", picked.path)} data-testid="file-actions">
            <span className="code-path code-muted">{ct("fileActions", picked.path)}</span>
            <div className="code-actions">
              <button type="button" className="btn btn-small" disabled={busy} onClick={() => (setFsError(null), setForm({ op: "rename", value: picked.path }))} data-testid="rename-entry">
                {ct("rename")}
              </button>
              <button type="button" className="btn btn-small" disabled={busy} onClick={() => (setFsError(null), setForm({ op: "copy", value: copyPath(picked.path) }))} data-testid="copy-entry">
                {ct("copy")}
              </button>
              <ConfirmButton
                label={ct("delete")}
                question={ct(picked.dir ? "deleteDir" : "deleteFile", picked.path) + (holdsChange(changed, picked.path) ? ` ${ct("draftLost")}` : "")}
                onConfirm={remove}
                testId="delete-entry"
              />
            </div>
          </div>
        )}
        {form ? (
          <div className="code-file-form" data-testid="fs-form" data-op={form.op} onKeyDown={(e) => e.key === "Escape" && setForm(null)}>
            <input
              className="input"
              autoFocus
              value={form.value}
              placeholder={formLabel}
              aria-label={formLabel}
              onChange={(e) => setForm({ ...form, value: e.target.value })}
              onKeyDown={(e) => e.key === "Enter" && submitForm()}
              data-testid="fs-path"
            />
            <div className="code-actions">
              <button type="button" className="btn btn-small btn-primary" disabled={busy || !form.value.trim()} onClick={submitForm} data-testid="fs-apply">
                {ct(form.op === "rename" ? "rename" : form.op === "copy" ? "copy" : "create")}
              </button>
              <button type="button" className="btn btn-small" onClick={() => setForm(null)}>
                {ct("cancel")}
              </button>
            </div>
          </div>
        ) : (
          <div className="code-actions">
            <button type="button" className="btn btn-small" onClick={() => startNew("touch")} data-testid="new-file">
              + {ct("newFile")}
            </button>
            <button type="button" className="btn btn-small" onClick={() => startNew("mkdir")} data-testid="new-dir">
              + {ct("newFolder")}
            </button>
          </div>
        )}
        {fsError && (
          <p className="code-error" role="alert" data-testid="fs-error">
            {fsError}
          </p>
        )}
        <label className="btn btn-small code-newfile">
          ↑ {wt("upload")}
          <input type="file" hidden onChange={(e) => void upload(e)} data-testid="upload-file" />
        </label>
        {uploaded && <p className="code-muted" data-testid="uploaded">{uploaded}</p>}
      </div>
      <div className="code-files-main">{open ? <Viewer key={`${folder}\n${open}`} folder={folder} path={open} onChanged={onChanged} onClose={() => setOpen(null)} /> : <p className="code-muted">{ct("chooseFile")}</p>}</div>
    </div>
  );
}
