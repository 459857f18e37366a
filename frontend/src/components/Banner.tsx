import { useEffect, useState } from "react";
import { isOnline, onConnectionChange } from "../api/bridge";
import { useI18n } from "../i18n";
import { AlertIcon } from "./icons";

/** A calm line under the title bar while the core cannot be reached. */
export function ConnectionBanner({ onRetry }: { onRetry: () => void }) {
  const { t } = useI18n();
  const [online, setOnline] = useState(isOnline());
  useEffect(() => onConnectionChange(setOnline), []);
  if (online) return null;
  return (
    <div className="banner" role="status" data-testid="offline-banner">
      <AlertIcon size={16} />
      <span>{t("banner.offline")}</span>
      <button type="button" className="link-btn" onClick={onRetry}>
        {t("banner.retry")}
      </button>
    </div>
  );
}
