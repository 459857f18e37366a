// The sandbox as the user sees it: its status, what it uses, its limits, its programs, files in and
// out, and a diagnosis archive.
import { useEffect, useState, type ChangeEvent } from "react";
import * as api from "../api/commands";
import { Loaded } from "../components/States";
import { formatNumber, formatPercent, formatSize, pluralKey, useI18n } from "../i18n";
import { Section } from "../settings/parts";
import { failureOf, useCommand, type Loadable } from "../state/useCommand";
import { SetupControls } from "./SetupControls";
import { useSandboxText } from "./texts";

export interface SandboxStatus {
  provisioned: boolean;
  distro: string;
  workspace: string;
  message: string;
  state: string;
  os_name: string;
  target_os: string;
  progress: number | null;
  detail: string;
  security: { at: number; packages: string[]; browser: boolean } | null;
}
export interface SandboxUsage {
  cpus: number;
  cpu_pct: number;
  mem_total: number;
  mem_used: number;
  disk_total: number;
  disk_used: number;
  disk_max: number;
}
export interface SandboxLimits {
  memory_gb: number;
  processors: number;
  own: string[];
  supported: boolean;
}
export interface ListingEntry {
  name: string;
  dir: boolean;
  size: number;
}

/** Standard base64 of bytes, in pieces so large files do not overflow the call stack. */
export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function errorText(err: unknown): string {
  const f = failureOf(err);
  return f.state === "error" ? f.message : f.state === "unavailable" ? f.command : String(err);
}

function StatusSection() {
  const s = useSandboxText();
  const { locale } = useI18n();
  const [status, reload] = useCommand(() => api.getSandboxStatus() as Promise<SandboxStatus>);
  // While the sandbox works (set-up, downloads) the status is asked again every two seconds.
  const [settingUp, setSettingUp] = useState(false);
  const working = settingUp || (status.state === "ready" && status.data.state === "working");
  useEffect(() => {
    if (!working) return;
    const id = setInterval(reload, 2000);
    return () => clearInterval(id);
  }, [working, reload]);
  return (
    <Section title={s("status")}>
      <Loaded value={status} onRetry={reload}>
        {(st) => (
          <div data-testid="sandbox-status" data-state={st.state}>
            <p className="field-text">{st.message}</p>
            {st.progress !== null && <progress max={1} value={st.progress} data-testid="sandbox-progress" />}
            {st.detail && <p className="field-hint">{st.detail}</p>}
            <SetupControls
              state={st.state}
              onRunning={(running) => {
                setSettingUp(running);
                reload();
              }}
            />
            <dl className="kv">
              <div className="kv-row">
                <dt>{s("system")}</dt>
                <dd>{st.os_name || "—"}</dd>
              </div>
              <div className="kv-row">
                <dt>{s("engine")}</dt>
                <dd>{st.distro}</dd>
              </div>
              <div className="kv-row">
                <dt>{s("workspace")}</dt>
                <dd>{st.workspace}</dd>
              </div>
              <div className="kv-row">
                <dt>{s("security")}</dt>
                <dd data-testid="sandbox-security">
                  {st.security
                    ? [
                        new Date(st.security.at * 1000).toLocaleString(locale),
                        st.security.packages.length > 0 ? s("securityPackages", st.security.packages.join(", ")) : s("securityNothing"),
                        ...(st.security.browser ? [s("securityBrowser")] : []),
                      ].join(" · ")
                    : s("none")}
                </dd>
              </div>
            </dl>
          </div>
        )}
      </Loaded>
    </Section>
  );
}

function ResourcesSection() {
  const s = useSandboxText();
  const { locale } = useI18n();
  const [usage, reload] = useCommand(() => api.getSandboxUsage() as Promise<SandboxUsage>);
  const [limits, reloadLimits] = useCommand(() => api.getSandboxLimits() as Promise<SandboxLimits>);
  const [memory, setMemory] = useState("");
  const [cpus, setCpus] = useState("");
  const [note, setNote] = useState("");
  const saveLimits = async () => {
    try {
      await api.setSandboxLimits({ memoryGb: Number(memory) || 0, processors: Number(cpus) || 0 });
      reloadLimits();
      setNote("");
    } catch (err) {
      setNote(errorText(err));
    }
  };
  return (
    <Section title={s("resources")} aside={<button type="button" className="btn" onClick={reload}>{s("refresh")}</button>}>
      {usage.state === "error" ? (
        <p className="field-hint">{s("notRunning")}</p>
      ) : (
        <Loaded value={usage} onRetry={reload}>
          {(u) => (
            <dl className="kv" data-testid="sandbox-usage">
              <div className="kv-row">
                <dt>{s("cpu")}</dt>
                <dd>{`${formatPercent(locale, u.cpu_pct)} · ${formatNumber(locale, u.cpus)}`}</dd>
              </div>
              <div className="kv-row">
                <dt>{s("memory")}</dt>
                <dd>{`${formatSize(locale, u.mem_used)} / ${formatSize(locale, u.mem_total)}`}</dd>
              </div>
              <div className="kv-row">
                <dt>{s("disk")}</dt>
                <dd>{`${formatSize(locale, u.disk_used)} / ${formatSize(locale, u.disk_total)}`}</dd>
              </div>
            </dl>
          )}
        </Loaded>
      )}
      <h4>{s("limits")}</h4>
      <Loaded value={limits} onRetry={reloadLimits}>
        {(l) =>
          l.supported ? (
            <div className="field" data-testid="sandbox-limits">
              <label className="field-text">
                {s("memoryGb")} <input type="number" min={0} max={1024} value={memory} placeholder={String(l.memory_gb)} onChange={(e) => setMemory(e.target.value)} />
              </label>
              <label className="field-text">
                {s("processors")} <input type="number" min={0} max={512} value={cpus} placeholder={String(l.processors)} onChange={(e) => setCpus(e.target.value)} />
              </label>
              <button type="button" className="btn" onClick={saveLimits}>{s("saveLimits")}</button>
              {note && <span className="save-note save-error" role="alert">{note}</span>}
            </div>
          ) : (
            <p className="field-hint" data-testid="sandbox-limits">{s("limitsNotHere")}</p>
          )
        }
      </Loaded>
    </Section>
  );
}

function ProgramsSection() {
  const s = useSandboxText();
  const { locale } = useI18n();
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);
  const update = async () => {
    setBusy(true);
    setNote(s("working"));
    try {
      const n = (await api.updateSandboxPrograms()) as number;
      setNote(s(pluralKey(locale, n, "updatedOne", "updated"), formatNumber(locale, n)));
    } catch (err) {
      setNote(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title={s("programs")}>
      <button type="button" className="btn" disabled={busy} onClick={update}>{s("update")}</button>
      {note && <p className="field-hint" role="status">{note}</p>}
    </Section>
  );
}

function FilesSection() {
  const s = useSandboxText();
  const { locale } = useI18n();
  const [folder, setFolder] = useState("/home/velk/workspace");
  const [entries, setEntries] = useState<Loadable<ListingEntry[]> | null>(null);
  const [note, setNote] = useState("");
  const list = async (dir = folder) => {
    try {
      setEntries({ state: "ready", data: (await api.listSandboxDir({ path: dir })) as ListingEntry[] });
    } catch (err) {
      setEntries(failureOf(err));
    }
  };
  const upload = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    if (!file) return;
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const path = (await api.uploadToFolder({ dir: folder, name: file.name, dataB64: toBase64(bytes) })) as string;
      setNote(s("uploaded", path));
      await list();
    } catch (err) {
      setNote(errorText(err));
    }
  };
  const takeOut = async (name: string) => {
    const path = `${folder.replace(/\/+$/, "")}/${name}`;
    try {
      await api.fetchFromSandbox({ path });
      setNote(s("staged", name));
    } catch (err) {
      setNote(errorText(err));
    }
  };
  return (
    <Section title={s("files")}>
      <div className="field">
        <label className="field-text">
          {s("folder")} <input type="text" value={folder} onChange={(e) => setFolder(e.target.value)} data-testid="sandbox-folder" />
        </label>
        <button type="button" className="btn" onClick={() => list()}>{s("list")}</button>
        <label className="btn">
          {s("upload")} <input type="file" hidden onChange={upload} data-testid="sandbox-upload" />
        </label>
      </div>
      {note && <p className="field-hint" role="status">{note}</p>}
      {entries && (
        <Loaded value={entries}>
          {(items) =>
            items.length === 0 ? (
              <p className="field-hint">{s("empty")}</p>
            ) : (
              <ul className="rows" data-testid="sandbox-listing">
                {items.map((item) => (
                  <li key={item.name} className="row">
                    <span className="row-main">
                      <span className="row-title">{item.dir ? `${item.name}/` : item.name}</span>
                      <span className="row-sub">{item.dir ? "" : formatSize(locale, item.size)}</span>
                    </span>
                    {item.dir ? (
                      <button type="button" className="btn" onClick={() => { const next = `${folder.replace(/\/+$/, "")}/${item.name}`; setFolder(next); void list(next); }}>
                        {s("list")}
                      </button>
                    ) : (
                      <button type="button" className="btn" onClick={() => takeOut(item.name)}>{s("download")}</button>
                    )}
                  </li>
                ))}
              </ul>
            )
          }
        </Loaded>
      )}
    </Section>
  );
}

function DiagnosisSection() {
  const s = useSandboxText();
  const [withTasks, setWithTasks] = useState(false);
  const [files, setFiles] = useState<Loadable<string[]> | null>(null);
  const [path, setPath] = useState("");
  const [note, setNote] = useState("");
  const run = async () => {
    setFiles({ state: "loading" });
    try {
      setFiles({ state: "ready", data: (await api.diagnosisFiles({ withTasks })) as string[] });
    } catch (err) {
      setFiles(failureOf(err));
    }
  };
  const save = async () => {
    try {
      await api.saveDiagnosis({ path, withTasks });
      setNote(s("saved", path));
    } catch (err) {
      setNote(errorText(err));
    }
  };
  return (
    <Section title={s("diagnosis")}>
      <label className="field-text">
        <input type="checkbox" checked={withTasks} onChange={(e) => setWithTasks(e.target.checked)} /> {s("withTasks")}
      </label>
      <button type="button" className="btn" onClick={run} data-testid="sandbox-diagnose">{s("run")}</button>
      {files && (
        <Loaded value={files}>
          {(list) => (
            <ul className="value-list" data-testid="sandbox-diagnosis">
              {list.map((f) => (
                <li key={f}>{f}</li>
              ))}
            </ul>
          )}
        </Loaded>
      )}
      <div className="field">
        <label className="field-text">
          {s("savePath")} <input type="text" value={path} onChange={(e) => setPath(e.target.value)} data-testid="sandbox-diagnosis-path" />
        </label>
        <button type="button" className="btn" disabled={path.trim() === ""} onClick={save}>{s("save")}</button>
      </div>
      {note && <p className="field-hint" role="status">{note}</p>}
    </Section>
  );
}

export function SandboxPanel() {
  return (
    <div data-testid="sandbox-panel">
      <StatusSection />
      <ResourcesSection />
      <ProgramsSection />
      <FilesSection />
      <DiagnosisSection />
    </div>
  );
}
