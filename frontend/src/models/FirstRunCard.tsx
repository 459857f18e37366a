// The first-run card of the chat: until the introduction is completed it says whether a model can
// answer yet, leads to the AI settings where a route is set up, and completes the introduction
// once a route is there.
import { useState } from "react";
import * as api from "../api/commands";
import { useOptionalSettings } from "../state/settings";
import { useCommand } from "../state/useCommand";
import { useModelText } from "./texts";
import "./models.css";

interface Availability {
  local: boolean;
  free: boolean;
  paid: boolean;
}

export function FirstRunCard({ onSetUp }: { onSetUp: () => void }) {
  const mt = useModelText();
  const settings = useOptionalSettings();
  const current = settings?.current ?? null;
  const [error, setError] = useState<string | null>(null);
  // Asked again whenever a setting that makes a route changes.
  const key = JSON.stringify([current?.api_keys, current?.paid_enabled, current?.paid_model, current?.paid_provider, current?.local_model, current?.local_enabled, current?.routing_mode]);
  const waiting = current !== null && current.onboarding_completed !== true;
  const [avail] = useCommand(() => (waiting ? (api.getTierAvailability() as Promise<Availability>) : Promise.resolve(null)), [key, waiting]);
  if (!current || current.onboarding_completed === true) return null;
  const routes = avail.state === "ready" && avail.data ? ([avail.data.local && mt("routeLocal"), avail.data.free && mt("routeFree"), avail.data.paid && mt("routePaid")].filter(Boolean) as string[]) : [];
  const ready = routes.length > 0;
  const finish = async () => {
    try {
      await api.completeOnboarding();
      settings?.reload();
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
  };
  return (
    <div className="first-run" role="region" aria-label={mt("firstTitle")} data-testid="first-run" data-ready={avail.state === "ready" && avail.data ? String(ready) : undefined}>
      <h2>{mt("firstTitle")}</h2>
      {avail.state === "ready" && avail.data && <p data-testid="first-run-state">{ready ? mt("firstReady", routes.join(", ")) : mt("firstMissing")}</p>}
      <div className="button-row">
        <button type="button" className={"btn" + (ready ? "" : " btn-primary")} onClick={onSetUp} data-testid="first-run-setup">
          {mt("firstOpen")}
        </button>
        {ready && (
          <button type="button" className="btn btn-primary" onClick={() => void finish()} data-testid="first-run-done">
            {mt("firstDone")}
          </button>
        )}
      </div>
      {error && (
        <p className="save-note save-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
