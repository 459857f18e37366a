// What a "velk://" link asks of the window. The core keeps the links that started the program (or
// a second start of it) in an inbox; the window takes them at start, when the core says more came
// and when it gains the focus, and acts on each here.
import { useEffect } from "react";
import * as api from "../api/commands";
import { onLinksPending } from "../api/subscriptions";
import type { TabId } from "./SettingsView";
import { TAB_IDS } from "./SettingsView";

export type CloudAction = "login" | "pair";

export type LinkRoute =
  | { kind: "cloud"; action: CloudAction }
  | { kind: "settings"; tab: TabId }
  | { kind: "unknown"; link: string };

// "velk://login", "velk://pair", "velk://cloud/login", "velk://cloud/pair" and
// "velk://settings/<tab>"; a query or fragment and a final "/" are ignored. Anything else is
// unknown: a link never runs anything beyond opening the place it names.
export function routeLink(link: string): LinkRoute {
  if (!link.startsWith("velk://")) return { kind: "unknown", link };
  const path = link.slice("velk://".length).split(/[?#]/)[0].replace(/\/+$/, "");
  const parts = path.split("/");
  if (parts[0] === "cloud" && parts.length <= 2) {
    const action = parts[1] ?? "";
    if (action === "") return { kind: "settings", tab: "cloud" };
    if (action === "login" || action === "pair") return { kind: "cloud", action };
  }
  if (parts.length === 1 && (parts[0] === "login" || parts[0] === "pair")) return { kind: "cloud", action: parts[0] };
  if (parts[0] === "settings" && parts.length === 2 && (TAB_IDS as readonly string[]).includes(parts[1]))
    return { kind: "settings", tab: parts[1] as TabId };
  return { kind: "unknown", link };
}

// The cloud place acts on a link's request once it shows; a request waits here until then.
let pendingCloud: CloudAction | null = null;
const cloudListeners = new Set<() => void>();

export function requestCloudAction(action: CloudAction) {
  pendingCloud = action;
  for (const l of cloudListeners) l();
}

export function takeCloudAction(): CloudAction | null {
  const a = pendingCloud;
  pendingCloud = null;
  return a;
}

export function onCloudAction(listener: () => void): () => void {
  cloudListeners.add(listener);
  return () => cloudListeners.delete(listener);
}

// Takes the inbox at start, on "links-pending" and on focus, and hands each link's route to `open`.
export function useDeepLinks(open: (route: LinkRoute) => void) {
  useEffect(() => {
    let active = true;
    const take = () => {
      api.takeLinks().then(
        (links) => {
          if (!active || !Array.isArray(links)) return;
          for (const link of links) open(routeLink(link));
        },
        () => undefined,
      );
    };
    take();
    const stop = onLinksPending(take);
    window.addEventListener("focus", take);
    return () => {
      active = false;
      stop();
      window.removeEventListener("focus", take);
    };
  }, [open]);
}
