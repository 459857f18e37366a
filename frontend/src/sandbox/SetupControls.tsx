// Installing or repairing the sandbox from its status, what the runtime needs on this computer,
// the move into the virtual machine, and the network guard's state.
import { useState } from "react";
import * as api from "../api/commands";
import { failureOf, useCommand } from "../state/useCommand";
import { useSetupText } from "./setupTexts";

interface RuntimeStatus {
  installed: boolean;
  missing: string[];
  wsl_version: string;
  platform?: string;
  sandbox_installed?: boolean;
}
interface EngineInfo {
  engine: string;
  vm_possible?: boolean;
  guard?: { state: string; detail: string; network: boolean };
}

function errorText(err: unknown): string {
  const f = failureOf(err);
  return f.state === "error" ? f.message : f.state === "unavailable" ? f.command : String(err);
}

/**
 * The button a status state offers: set up where there is nothing, repair where something is off.
 * On Linux a sandbox that still stands on the computer's own folders works, but has no system of
 * its own yet: it is offered the set-up too.
 */
export function setupAction(state: string, ownSystem = true): "install" | "repair" | null {
  if (state === "working") return null;
  if (state === "ready") return ownSystem ? null : "install";
  return state === "missing" || state === "unknown" ? "install" : "repair";
}

export function SetupControls({ state, onRunning }: { state: string; onRunning: (running: boolean) => void }) {
  const t = useSetupText();
  const [note, setNote] = useState("");
  const [busy, setBusy] = useState(false);
  const [runtime, reloadRuntime] = useCommand(() => api.getWslStatus() as Promise<RuntimeStatus>);
  const [engine, reloadEngine] = useCommand(() => api.sandboxEngineInfo() as Promise<EngineInfo>);
  const ownSystem = !(runtime.state === "ready" && runtime.data.platform === "linux" && runtime.data.sandbox_installed === false);
  const action = setupAction(state, ownSystem);
  // A long sandbox command: its running note, the status followed meanwhile, its outcome.
  const runLong = async (running: string, command: () => Promise<unknown>) => {
    setBusy(true);
    setNote(running);
    onRunning(true);
    try {
      setNote(String(await command()));
    } catch (err) {
      setNote(errorText(err));
    } finally {
      setBusy(false);
      onRunning(false);
      reloadRuntime();
      reloadEngine();
    }
  };
  const provision = () => runLong(t("running"), api.provisionSandbox);
  // The move into the virtual machine, offered while the sandbox is ready and the machine can take it.
  const canMove = state === "ready" && engine.state === "ready" && engine.data.engine === "wsl" && engine.data.vm_possible === true;
  const moveToVm = () => runLong(t("moveRunning"), api.sandboxMoveToVm);
  const installRuntime = async () => {
    setBusy(true);
    try {
      const r = (await api.installWsl({})) as { message: string };
      setNote(r.message);
      reloadRuntime();
    } catch (err) {
      setNote(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const guard = engine.state === "ready" ? engine.data.guard : undefined;
  return (
    <div className="field" data-testid="sandbox-setup">
      {action && (
        <button type="button" className="btn" disabled={busy} onClick={provision} data-testid="sandbox-provision">
          {t(action)}
        </button>
      )}
      {canMove && (
        <div data-testid="sandbox-move">
          <button type="button" className="btn" disabled={busy} onClick={moveToVm} data-testid="sandbox-move-to-vm">
            {t("moveToVm")}
          </button>
          <p className="field-hint">{t("moveHint")}</p>
        </div>
      )}
      {note && (
        <p className="field-hint" role="status" data-testid="sandbox-setup-note">
          {note}
        </p>
      )}
      {runtime.state === "ready" && (
        <p className="field-hint" data-testid="sandbox-runtime">
          {t("runtime")}:{" "}
          {runtime.data.installed
            ? t("runtimeOk")
            : runtime.data.missing.length > 0
              ? t("runtimeMissing", runtime.data.missing.join(", "))
              : t("runtimeNoNamespaces")}
          {!runtime.data.installed && runtime.data.missing.length > 0 && (
            <button type="button" className="btn" disabled={busy} onClick={installRuntime}>
              {t("installRuntime")}
            </button>
          )}
        </p>
      )}
      {guard && (
        <p className="field-hint" data-testid="sandbox-guard" data-state={guard.state}>
          {t("guard")}:{" "}
          {guard.state === "applied"
            ? t("guardApplied")
            : guard.state === "failed"
              ? t("guardFailed", guard.detail)
              : guard.state === "off"
                ? t("guardOff")
                : t("guardPending")}
        </p>
      )}
    </div>
  );
}
