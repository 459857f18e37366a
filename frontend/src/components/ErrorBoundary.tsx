import { Component, type ErrorInfo, type ReactNode } from "react";
import { useI18n } from "../i18n";
import { AlertIcon } from "./icons";

function Failed({ message, onReset }: { message: string; onReset: () => void }) {
  const { t } = useI18n();
  return (
    <div className="notice notice-error view-failed" role="alert" data-testid="view-failed">
      <AlertIcon />
      <div>
        <p>{t("view.failed", message)}</p>
        <button type="button" className="btn btn-small" onClick={onReset}>
          {t("view.reload")}
        </button>
      </div>
    </div>
  );
}

/** Keeps one view's failure inside that view: the rest of the window goes on working. */
export class ViewBoundary extends Component<{ children: ReactNode; name: string }, { error: Error | null }> {
  state: { error: Error | null } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error(`view ${this.props.name} failed`, error, info.componentStack);
  }

  render() {
    if (this.state.error) return <Failed message={this.state.error.message} onReset={() => this.setState({ error: null })} />;
    return this.props.children;
  }
}
