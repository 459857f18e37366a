// Whether a phone is paired with this computer: only then can a protected setting's question talk
// about the phone. The cloud link's status counts the paired phones; it is read once for all
// fields and kept current through the cloud's status events.
import { useEffect, useState } from "react";
import * as api from "../api/commands";
import { onCloudEvent } from "../api/subscriptions";

let known: boolean | null = null;
let asking: Promise<void> | null = null;
const listeners = new Set<(paired: boolean) => void>();

function phonesOf(status: unknown): boolean {
  const s = status as { phones?: unknown } | null;
  return typeof s?.phones === "number" && s.phones > 0;
}

function publish(paired: boolean) {
  known = paired;
  for (const l of listeners) l(paired);
}

function ask() {
  asking ??= api.cloudStatus().then(
    (status) => publish(phonesOf(status)),
    // No cloud link: no phone can reach this computer.
    () => publish(false),
  );
  return asking;
}

/** True once a paired phone is known, false when none is; the first answer is awaited lazily. */
export function usePhonePaired(): boolean {
  const [paired, setPaired] = useState<boolean>(known ?? false);
  useEffect(() => {
    listeners.add(setPaired);
    void ask();
    const off = onCloudEvent((e) => {
      if (e.kind === "status" && e.status && typeof e.status === "object") publish(phonesOf(e.status));
    });
    return () => {
      listeners.delete(setPaired);
      off();
    };
  }, []);
  return paired;
}

/** Forgets the answer (tests start each case afresh). */
export function resetPhonePaired() {
  known = null;
  asking = null;
}
