import { useCallback, useEffect, useRef, useState } from "react";
import { BridgeError, CommandUnavailableError } from "../api/bridge";

export type Loadable<T> =
  | { state: "loading" }
  | { state: "ready"; data: T }
  | { state: "unavailable"; command: string }
  | { state: "error"; message: string };

/** Maps a failed call to what a view shows: "not built yet" is a state, not an error. */
export function failureOf(err: unknown): Loadable<never> {
  if (err instanceof CommandUnavailableError) return { state: "unavailable", command: err.command };
  if (err instanceof BridgeError) return { state: "error", message: err.message };
  return { state: "error", message: err instanceof Error ? err.message : String(err) };
}

/** Runs a read command when the view shows and whenever `deps` change. */
export function useCommand<T>(fn: () => Promise<T>, deps: unknown[] = []): [Loadable<T>, () => void] {
  const [value, setValue] = useState<Loadable<T>>({ state: "loading" });
  const [tick, setTick] = useState(0);
  const fnRef = useRef(fn);
  fnRef.current = fn;
  useEffect(() => {
    let live = true;
    fnRef.current().then(
      (data) => live && setValue({ state: "ready", data }),
      (err) => live && setValue(failureOf(err)),
    );
    return () => {
      live = false;
    };
  }, [tick, ...deps]);
  const reload = useCallback(() => setTick((n) => n + 1), []);
  return [value, reload];
}
