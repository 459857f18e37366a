// The file sync's place in the VELK Cloud settings: the last run of every synced folder, what it
// moved, its conflicts (each cloud copy can be opened) and its problems.
import { useCallback, useEffect, useState } from "react";
import * as api from "../../api/commands";
import { onCloudEvent } from "../../api/subscriptions";
import { useI18n } from "../../i18n";

export interface SyncRootState {
  root: string;
  folder: string;
  at: number;
  uploaded: number;
  downloaded: number;
  deleted: number;
  conflicts: number;
  conflictCopies: string[];
  unreadable: string[];
  error: string;
}

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function CloudSyncPanel() {
  const { t, locale } = useI18n();
  const [roots, setRoots] = useState<SyncRootState[]>([]);
  const [problem, setProblem] = useState("");

  const load = useCallback(() => {
    api.cloudSyncState().then(
      (s) => setRoots(((s as { roots?: SyncRootState[] }).roots ?? []) as SyncRootState[]),
      (e) => setProblem(message(e)),
    );
  }, []);

  useEffect(() => {
    load();
    // A finished run shows up as a status change (syncing off) or a "sync" event.
    return onCloudEvent((e) => {
      if (e.kind === "sync" || e.kind === "status") load();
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
                <td title={r.folder}>{r.root === "home" ? t("sync.homeRoot") : r.root}</td>
                <td>{r.at ? new Date(r.at).toLocaleString(locale) : ""}</td>
                <td>
                  {t("sync.movedCounts", r.uploaded, r.downloaded, r.deleted)}
                  {r.error && <p className="error">{t("sync.error", r.error)}</p>}
                  {r.unreadable.length > 0 && <p className="muted">{t("sync.unreadable", r.unreadable.join(", "))}</p>}
                </td>
                <td>
                  {r.conflictCopies.map((path) =>
                    // The home lives inside the sandbox: its copies are opened there, not by the host.
                    r.root === "home" ? (
                      <p key={path} className="muted">
                        {t("sync.copyInHome", `/home/velk/${path}`)}
                      </p>
                    ) : (
                      <button key={path} type="button" className="btn link" onClick={() => open(r.root, path)}>
                        {t("sync.openCopy")}: {path}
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
