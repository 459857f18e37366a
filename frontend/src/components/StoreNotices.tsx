// Files of the data folder that a store could not read: what could not be read and where the copy
// of the file is, under the title bar in every view, until the user dismisses each one. The list
// lives in the core, so a notice made before the window existed (at start, while the window was
// closed) is here whenever the window opens; it is read again on each "notice-event" and in the
// page's language whenever that changes (the core words each notice in the current language).
import { useCallback, useEffect, useState } from "react";
import * as api from "../api/commands";
import { onNoticeEvent } from "../api/subscriptions";
import type { StoreNotice } from "../api/types";
import { useI18n } from "../i18n";
import { AlertIcon } from "./icons";

// Notices of entries VELK moved aside (a task's, or settings from before the guard): nothing
// failed to read there.
const MOVED = new Set(["sandbox_moved_aside", "sandbox_git_settings"]);

// The file's own name, for the question: the core's full path says more than the user needs.
function fileName(path: string): string {
  return path.split(/[\\/]/).pop() || path;
}

export function StoreNotices() {
  const { t, lang } = useI18n();
  const [notices, setNotices] = useState<StoreNotice[]>([]);
  const load = useCallback(() => {
    api.listNotices().then(
      (list) => setNotices(Array.isArray(list) ? list : []),
      () => undefined,
    );
  }, []);
  useEffect(() => onNoticeEvent(load), [load]);
  useEffect(load, [load, lang]);
  if (notices.length === 0) return null;
  // Dismissing only hides a notice; the file stays held back from the sync until its good copy is
  // back, unless the user, asked, sends this computer's version over the account's.
  const dismiss = (id: string) => {
    setNotices((list) => list.filter((n) => n.id !== id));
    api.dismissNotice({ id }).catch(() => undefined);
  };
  const keepThis = (n: StoreNotice) => {
    if (!window.confirm(t("notices.keepThisQuestion", fileName(n.file)))) return;
    setNotices((list) => list.filter((x) => x.id !== n.id));
    api.dismissNotice({ id: n.id, sendThisVersion: true }).catch(() => undefined);
  };
  return (
    <ul className="store-notices" aria-label={t("notices.list")} data-testid="store-notices">
      {notices.map((n) => (
        <li key={n.id} className="banner store-notice" role="alert" data-testid="store-notice" data-store={n.store}>
          <AlertIcon size={16} />
          <div className="store-notice-body">
            <strong>{n.restored ? t("notices.restoredTitle") : MOVED.has(n.store) ? t("notices.movedTitle") : t("notices.title")}</strong>
            <span className="store-notice-text" data-testid="store-notice-text">
              {n.text}
            </span>
            {n.marked && (
              <span className="store-notice-held" data-testid="store-notice-held">
                {t("notices.heldBack")}
              </span>
            )}
          </div>
          {(n.copy || n.file) && (
            <button type="button" className="link-btn" onClick={() => void api.openNoticeFolder({ id: n.id }).catch(() => undefined)}>
              {/* Where no copy could be made, the button shows the file where it is, and says so; an
                  entry moved aside is the original itself, not a copy. */}
              {t(!n.copy ? "notices.openFileFolder" : MOVED.has(n.store) ? "notices.openMoved" : "notices.openFolder")}
            </button>
          )}
          {n.marked && (
            <button type="button" className="link-btn store-notice-keep" data-testid="store-notice-keep" onClick={() => keepThis(n)}>
              {t("notices.keepThis")}
            </button>
          )}
          <button type="button" className="link-btn store-notice-dismiss" data-testid="store-notice-dismiss" onClick={() => dismiss(n.id)}>
            {t("notices.dismiss")}
          </button>
        </li>
      ))}
    </ul>
  );
}
