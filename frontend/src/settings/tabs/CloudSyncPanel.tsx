// The file sync's place in the VELK Cloud settings: the last run of every synced folder, what it
// moved, its conflicts (each copy it made, named for whose version it holds, can be opened), the
// files that do not read as what they are (kept where they are, never sent or put in place), the
// paths it left for the next run, the files written to while it had them set aside, the merge
// notes and its problems; and the live sync of the sandbox home, when it runs instead of the
// home's runs.
import { useCallback, useEffect, useState } from "react";
import * as api from "../../api/commands";
import { onCloudEvent } from "../../api/subscriptions";
import { useI18n } from "../../i18n";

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

export function CloudSyncPanel() {
  const { t, locale } = useI18n();
  const [roots, setRoots] = useState<SyncRootState[]>([]);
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

  useEffect(() => {
    load();
    // A finished run shows up as a status change (syncing off) or a "sync" event; the live sync's
    // set-up and pause as a "live_sync" event.
    return onCloudEvent((e) => {
      if (e.kind === "sync" || e.kind === "status" || e.kind === "live_sync") load();
    });
  }, [load]);

  const rootLabel = (root: string) =>
    root === "home" ? t("sync.homeRoot") : root === "settings" ? t("sync.settingsRoot") : root;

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
                <td title={r.folder}>{rootLabel(r.root)}</td>
                <td>{r.at ? new Date(r.at).toLocaleString(locale) : ""}</td>
                <td>
                  {r.root !== "settings" && t("sync.movedCounts", r.uploaded, r.downloaded, r.deleted)}
                  {r.error && <p className="error">{t("sync.error", r.error)}</p>}
                  {(r.damaged ?? []).map((d) => (
                    <p key={`damaged:${d.side}:${d.path}`} className="error" data-damaged-side={d.side}>
                      {t(d.side === "cloud" ? "sync.damagedInCloud" : "sync.damagedHere", d.path, d.reason)}
                    </p>
                  ))}
                  {r.unreadable.length > 0 && <p className="muted">{t("sync.unreadable", r.unreadable.join(", "))}</p>}
                  {(r.skipped ?? []).map((s) => (
                    <p key={`skipped:${s.path}`} className="muted">
                      {t("sync.skipped", s.path, s.reason)}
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
                  {r.conflicts > 0 && <p data-testid="sync-conflict-count">{r.conflicts}</p>}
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
                        {t(c.side === "local" ? "sync.openLocalCopy" : "sync.openCopy")}: {c.path}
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
