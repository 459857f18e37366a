// Failures of the window itself reach the core's crash reporter (`report_error`), which sends them
// only while the user allows crash reports and redacts them first.
import { reportError } from "./commands";

interface ErrorSource {
  addEventListener(type: "error", listener: (e: ErrorEvent) => void): void;
  addEventListener(type: "unhandledrejection", listener: (e: PromiseRejectionEvent) => void): void;
}

function describe(reason: unknown): { message: string; stack: string } {
  if (reason instanceof Error) return { message: `${reason.name}: ${reason.message}`, stack: reason.stack ?? "" };
  return { message: String(reason), stack: "" };
}

export function installErrorReporting(target: ErrorSource, report: typeof reportError = reportError): void {
  const send = (reason: unknown, fallback: string) => {
    const { message, stack } = describe(reason ?? fallback);
    // A failing report must not raise a new failure.
    report({ message: message || fallback, stack }).catch(() => undefined);
  };
  target.addEventListener("error", (e) => send(e.error, e.message));
  target.addEventListener("unhandledrejection", (e) => send(e.reason, "Unhandled promise rejection"));
}
