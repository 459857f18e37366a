// The file sync's place in the VELK Cloud settings: the last run of every synced folder, what it
// moved, its conflicts (each copy it made, named for whose version it holds, can be opened), the
// files that do not read as what they are (kept where they are, never sent or put in place), the
// paths it left for the next run, the files written to while it had them set aside, the merge
// notes and its problems; and the live sync of the sandbox home, when it runs instead of the
// home's runs.
import { useCallback, useEffect, useState } from "react";
import * as api from "../../api/commands";
import { onCloudEvent } from "../../api/subscriptions";
import { countText, useI18n, type I18nValue, type MessageKey, type Translate } from "../../i18n";

// A copy a run made beside a file: the cloud's version ("cloud") or this computer's ("local").
export interface SyncCopy {
  path: string;
  of: string;
  side: "cloud" | "local";
}

// A version that does not read as what it is (a chat, the heartbeat list, a code session, the
// settings): this computer's file ("local"), kept where it is and not sent, or the cloud's
// ("cloud"), not put here.
export interface SyncDamaged {
  path: string;
  side: "cloud" | "local";
  reason: string;
}

export interface SyncRootState {
  root: string;
  folder: string;
  at: number;
  uploaded: number;
  downloaded: number;
  deleted: number;
  // Paths changed on both sides, and every copy the run made (each counted there too).
  conflicts: number;
  conflictCopies: SyncCopy[];
  unreadable: string[];
  damaged?: SyncDamaged[];
  // Paths the run left as they were, and why (tried again by the next run).
  skipped?: { path: string; reason: string }[];
  // Records merged with this device's value kept where both sides changed it.
  notes?: string[];
  // Files written to after the run had set their old version aside: kept, at their path ("") or
  // under another name.
  lateWrites?: { path: string; keptAs: string }[];
  // Files of a store on its fallback that the run restored from the cloud's good copy.
  mended?: string[];
  error: string;
}

export type LiveSyncState = "off" | "starting" | "live" | "paused" | "failed";
export interface LiveSync {
  state: LiveSyncState;
  error: string;
  at: number;
}
const liveStates: LiveSyncState[] = ["off", "starting", "live", "paused", "failed"];

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

// The folders a run syncs, by the names the window gives their contents elsewhere.
const ROOT_NAMES: Record<string, MessageKey> = {
  chats: "sync.rootChats",
  state: "sync.rootHeartbeats",
  code: "sync.rootCode",
  skills: "sync.rootSkills",
  profile: "sync.rootProfile",
  activity: "sync.rootActivity",
  "memory:default": "sync.rootMemory",
  home: "sync.homeRoot",
  settings: "sync.settingsRoot",
};

/** A synced folder in the user's words: its contents, a project's memory by the project's name. */
export function syncRootName(t: Translate, root: string, projectNames: ReadonlyMap<string, string>): string {
  const key = ROOT_NAMES[root];
  if (key) return t(key);
  if (root.startsWith("memory:")) {
    const id = root.slice("memory:".length);
    return t("sync.rootProjectMemory", projectNames.get(id) ?? id);
  }
  return root;
}

// The reasons a run gives in its report (kept in English there, the log's words aside), each put
// into the user's language; a reason of its own (a system's error) stays as it came.
const REASONS: Record<string, MessageKey> = {
  "not a chat": "sync.why.notChat",
  "vault.enc is not text": "sync.why.vaultNotText",
  "the decrypted text is no settings record": "sync.why.vaultNoRecord",
  "not asked for": "sync.why.notAskedFor",
  "could not write": "sync.why.couldNotWrite",
  "bad name": "sync.why.badName",
  "bad path": "sync.why.badPath",
  busy: "sync.why.busy",
  "not placed": "sync.why.notPlaced",
  "conflict copy not written": "sync.why.copyNotWritten",
  "the local version could not be kept beside the cloud's": "sync.why.localNotKept",
  "changed here during the run": "sync.why.changedHere",
  "changed here during the run: kept and sent, not deleted": "sync.why.keptOverDelete",
  "changed in the cloud during the download": "sync.why.changedInCloud",
  "the cloud has no parts of it (HTTP 404)": "sync.why.noParts",
};
const REASON_PREFIXES: [string, MessageKey][] = [
  ["not a heartbeat list: ", "sync.why.notHeartbeats"],
  ["not a code session: ", "sync.why.notSession"],
  ["cloud entry: ", "sync.why.cloudEntry"],
];

export function syncReason(t: Translate, why: string): string {
  const key = REASONS[why];
  if (key) return t(key);
  for (const [prefix, k] of REASON_PREFIXES) if (why.startsWith(prefix)) return t(k, syncReason(t, why.slice(prefix.length)));
  return why;
}

/** What a run moved of a folder, each count in the form the language's plural rules ask for. */
export function movedText(i18n: Pick<I18nValue, "locale" | "t">, r: { uploaded: number; downloaded: number; deleted: number }): string {
  return i18n.t(
    "sync.movedCounts",
    countText(i18n, r.uploaded, "sync.uploadedOne", "sync.uploadedMany"),
    countText(i18n, r.downloaded, "sync.downloadedOne", "sync.downloadedMany"),
    countText(i18n, r.deleted, "sync.deletedOne", "sync.deletedMany"),
  );
}

export function CloudSyncPanel() {
  const i18n = useI18n();
  const { t, locale } = i18n;
  const [roots, setRoots] = useState<SyncRootState[]>([]);
  const [projectNames, setProjectNames] = useState<ReadonlyMap<string, string>>(new Map());
  const [live, setLive] = useState<LiveSync | null>(null);
  const [problem, setProblem] = useState("");

  const load = useCallback(() => {
    api.cloudSyncState().then(
      (s) => {
        const answer = s as { roots?: SyncRootState[]; live?: LiveSync };
        setRoots((answer.roots ?? []) as SyncRootState[]);
        setLive(answer.live && liveStates.includes(answer.live.state) ? answer.live : null);
      },
      (e) => setProblem(message(e)),
    );
  }, []);

  // A project's memory folder is named by its project.
  useEffect(() => {
    if (!roots.some((r) => r.root.startsWith("memory:") && r.root !== "memory:default")) return;
    api.listProjects().then(
      (list) => setProjectNames(new Map((Array.isArray(list) ? list : []).map((p) => [p.id, p.name]))),
      () => undefined,
    );
  }, [roots]);

  useEffect(() => {
    load();
    // A finished run shows up as a status change (syncing off) or a "sync" event; the live sync's
    // set-up and pause as a "live_sync" event.
    return onCloudEvent((e) => {
      if (e.kind === "sync" || e.kind === "status" || e.kind === "live_sync") load();
    });
  }, [load]);


  const open = (root: string, path: string) => {
    setProblem("");
    api.cloudSyncOpen({ root, path }).catch((e) => setProblem(message(e)));
  };

  return (
    <section className="sync-panel" data-testid="cloud-sync">
      <h3>{t("sync.title")}</h3>
      {problem && <p className="error">{problem}</p>}
      {live && (
        <div className="sync-live" data-testid="live-sync" data-state={live.state}>
          <h4>{t("sync.live.title")}</h4>
          <p className={live.state === "live" ? "" : "muted"}>{t(`sync.live.${live.state}` as const)}</p>
          {live.error && <p className="error">{t("sync.error", live.error)}</p>}
        </div>
      )}
      {roots.length === 0 ? (
        <p className="muted">{t("sync.none")}</p>
      ) : (
        <table>
          <thead>
            <tr>
              <th>{t("sync.root")}</th>
              <th>{t("sync.lastRun")}</th>
              <th>{t("sync.moved")}</th>
              <th>{t("sync.conflicts")}</th>
            </tr>
          </thead>
          <tbody>
            {roots.map((r) => (
              <tr key={r.root} data-testid={`sync-root-${r.root}`}>
                <td title={r.folder}>{syncRootName(t, r.root, projectNames)}</td>
                <td>{r.at ? new Date(r.at).toLocaleString(locale) : ""}</td>
                <td>
                  {r.root !== "settings" && movedText(i18n, r)}
                  {r.error && <p className="error">{t("sync.error", r.error)}</p>}
                  {(r.damaged ?? []).map((d) => (
                    <p key={`damaged:${d.side}:${d.path}`} className="error" data-damaged-side={d.side}>
                      {t(d.side === "cloud" ? "sync.damagedInCloud" : "sync.damagedHere", d.path, syncReason(t, d.reason))}
                    </p>
                  ))}
                  {(r.mended ?? []).map((path) => (
                    <p key={`mended:${path}`} className="muted" data-testid="sync-restored">
                      {t("sync.restored", path)}
                    </p>
                  ))}
                  {r.unreadable.length > 0 && <p className="muted">{t("sync.unreadable", r.unreadable.join(", "))}</p>}
                  {(r.skipped ?? []).map((s) => (
                    <p key={`skipped:${s.path}`} className="muted">
                      {t("sync.skipped", s.path, syncReason(t, s.reason))}
                    </p>
                  ))}
                  {(r.lateWrites ?? []).map((w) => (
                    <p key={`late:${w.path}`} className="muted">
                      {t("sync.lateWrite", w.path, w.keptAs || w.path)}
                    </p>
                  ))}
                  {(r.notes ?? []).map((n) => (
                    <p key={`note:${n}`} className="muted">
                      {t("sync.note", n)}
                    </p>
                  ))}
                </td>
                <td>
                  {r.conflicts > 0 && (
                    <p data-testid="sync-conflict-count" data-count={r.conflicts}>
                      {countText(i18n, r.conflicts, "sync.conflictOne", "sync.conflictMany")}
                    </p>
                  )}
                  {r.conflictCopies.map((c) =>
                    // The home lives inside the sandbox: its copies are opened there, not by the host.
                    r.root === "home" ? (
                      <p key={c.path} className="muted" title={c.of} data-copy-side={c.side}>
                        {t(c.side === "local" ? "sync.localCopyInHome" : "sync.copyInHome", `/home/velk/${c.path}`)}
                      </p>
                    ) : (
                      <button
                        key={c.path}
                        type="button"
                        className="btn link"
                        title={c.of}
                        data-copy-side={c.side}
                        onClick={() => open(r.root, c.path)}
                      >
                        {t(c.side === "local" ? "sync.openLocalCopyOf" : "sync.openCopyOf", c.path)}
                      </button>
                    ),
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
