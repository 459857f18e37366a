import type { ReactNode } from "react";
import { useI18n, type MessageKey, type Translate } from "../i18n";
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

// Failures the core answers as a bare word or code, in every language alike: the window says them
// in the user's language.
const KNOWN_FAILURES: Record<string, MessageKey> = {
  "not signed in": "failure.signedOut",
  dictation_unsupported: "failure.dictation",
};

/** The failure in the user's words: a known code in the window's language, else the core's text. */
export function failureText(t: Translate, message: string): string {
  const key = KNOWN_FAILURES[message.trim()];
  return key ? t(key) : message;
}

export function ErrorNote({ message, onRetry }: { message: string; onRetry?: () => void }) {
  const { t } = useI18n();
  return (
    <div className="notice notice-error" role="alert">
      <AlertIcon />
      <div>
        <p>{t("common.error", failureText(t, message))}</p>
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
