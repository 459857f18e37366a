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
  const dismiss = (id: string) => {
    setNotices((list) => list.filter((n) => n.id !== id));
    api.dismissNotice({ id }).catch(() => undefined);
  };
  return (
    <ul className="store-notices" aria-label={t("notices.list")} data-testid="store-notices">
      {notices.map((n) => (
        <li key={n.id} className="banner store-notice" role="alert" data-testid="store-notice" data-store={n.store}>
          <AlertIcon size={16} />
          <div className="store-notice-body">
            <strong>{t("notices.title")}</strong>
            <span className="store-notice-text" data-testid="store-notice-text">
              {n.text}
            </span>
          </div>
          {(n.copy || n.file) && (
            <button type="button" className="link-btn" onClick={() => void api.openNoticeFolder({ id: n.id }).catch(() => undefined)}>
              {t("notices.openFolder")}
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
