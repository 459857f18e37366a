import type { ReactNode } from "react";
import { useI18n } from "../i18n";
import { AlertIcon, InfoIcon } from "./icons";
import type { Loadable } from "../state/useCommand";

export function Spinner({ label }: { label?: string }) {
  const { t } = useI18n();
  return (
    <div className="loading" role="status">
      <span className="spinner" aria-hidden="true" />
      <span>{label ?? t("common.loading")}</span>
    </div>
  );
}

export function Unavailable({ command, compact }: { command?: string; compact?: boolean }) {
  const { t } = useI18n();
  if (compact)
    return (
      <span className="pill pill-muted" title={command} data-unavailable={command}>
        {t("common.unavailable.short")}
      </span>
    );
  return (
    <div className="notice notice-muted" data-unavailable={command}>
      <InfoIcon />
      <div>
        <strong>{t("common.unavailable.title")}</strong>
        <p>{t("common.unavailable.body")}</p>
      </div>
    </div>
  );
}

export function ErrorNote({ message, onRetry }: { message: string; onRetry?: () => void }) {
  const { t } = useI18n();
  return (
    <div className="notice notice-error" role="alert">
      <AlertIcon />
      <div>
        <p>{t("common.error", message)}</p>
        {onRetry && (
          <button type="button" className="btn btn-small" onClick={onRetry}>
            {t("common.retry")}
          </button>
        )}
      </div>
    </div>
  );
}

export function EmptyState({ icon, title, body, children }: { icon?: ReactNode; title: string; body?: string; children?: ReactNode }) {
  return (
    <div className="empty">
      {icon && <div className="empty-icon">{icon}</div>}
      <h2>{title}</h2>
      {body && <p>{body}</p>}
      {children}
    </div>
  );
}

/** Renders the ready data, or the loading / unavailable / error state of a command. */
export function Loaded<T>({ value, onRetry, children }: { value: Loadable<T>; onRetry?: () => void; children: (data: T) => ReactNode }) {
  switch (value.state) {
    case "loading":
      return <Spinner />;
    case "unavailable":
      return <Unavailable command={value.command} />;
    case "error":
      return <ErrorNote message={value.message} onRetry={onRetry} />;
    default:
      return <>{children(value.data)}</>;
  }
}
