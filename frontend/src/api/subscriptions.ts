// One subscription per event of the core. Each returns the function that ends it.
import { subscribe } from "./events";
import type { AgentStatus, AgentStep } from "./types";

export type Unsubscribe = () => void;

/** Payload of "agent-event": {kind, data}; the data depends on the kind. */
export type AgentEvent =
  | { kind: "status"; data: AgentStatus }
  | { kind: "step"; data: AgentStep }
  | { kind: "begin"; data: { run: string; step: number; tool: string; input: string; class: string } }
  | { kind: "announce"; data: { class?: string; what?: string; secs?: number; done?: boolean } }
  | { kind: "answer"; data: { answer: string } }
  | { kind: "delta"; data: { answer: string } }
  | { kind: "suggestions"; data: { chat: string; run: string; suggestions: string[] } }
  | { kind: string; data: unknown };

/** Events that carry a {kind, ...} object. */
export interface KindEvent {
  kind?: string;
  [key: string]: unknown;
}

export const EVENT_NAMES = [
  "agent-event",
  "desktop-event",
  "desktop-key",
  "llm-event",
  "ollama-event",
  "update-event",
  "memory-event",
  "settings-changed",
  "emergency_stop",
  "cloud-event",
  "heartbeat-event",
  "code-event",
  "term",
  "term_exit",
  "links-pending",
  "notice-event",
  "mcp-event",
  "quit-event",
] as const;

export type EventName = (typeof EVENT_NAMES)[number];

function asObject(payload: unknown): KindEvent {
  return payload && typeof payload === "object" && !Array.isArray(payload) ? (payload as KindEvent) : {};
}

export const onAgentEvent = (h: (e: AgentEvent) => void): Unsubscribe =>
  subscribe("agent-event", (p) => {
    const o = asObject(p);
    if (typeof o.kind === "string") h({ kind: o.kind, data: o.data ?? null } as AgentEvent);
  });
export const onDesktopEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("desktop-event", (p) => h(asObject(p)));
export const onDesktopKey = (h: (e: unknown) => void): Unsubscribe => subscribe("desktop-key", h);
export const onLlmEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("llm-event", (p) => h(asObject(p)));
export const onOllamaEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("ollama-event", (p) => h(asObject(p)));
export const onUpdateEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("update-event", (p) => h(asObject(p)));
export const onMemoryEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("memory-event", (p) => h(asObject(p)));
export const onSettingsChanged = (h: () => void): Unsubscribe => subscribe("settings-changed", () => h());
export const onEmergencyStop = (h: (e: unknown) => void): Unsubscribe => subscribe("emergency_stop", h);
export const onLinksPending = (h: () => void): Unsubscribe => subscribe("links-pending", () => h());
export const onCloudEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("cloud-event", (p) => h(asObject(p)));
export const onHeartbeatEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("heartbeat-event", (p) => h(asObject(p)));
export const onCodeEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("code-event", (p) => h(asObject(p)));
/** "notice-event": {kind: "damaged" | "dismissed", id}; the list itself comes from list_notices. */
/** "quit-event" {kind: "held", reason, files: [{folder, path}]}: a quit waits for the user's word. */
export const onQuitEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("quit-event", (p) => h(asObject(p)));
export const onNoticeEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("notice-event", (p) => h(asObject(p)));
/** "mcp-event": {kind: "waiting", server, waiting}: a turn waits for that server's start, or no longer. */
export const onMcpEvent = (h: (e: KindEvent) => void): Unsubscribe => subscribe("mcp-event", (p) => h(asObject(p)));
export const onTerm = (h: (e: unknown) => void): Unsubscribe => subscribe("term", h);
export const onTermExit = (h: (e: unknown) => void): Unsubscribe => subscribe("term_exit", h);
