// Events from the core: one Server-Sent Events stream on /events carrying
// {"event": name, "payload": json} messages. The page holds a single stream and fans the
// messages out to the subscribers of each name.
import { bridgeConfig, setOnline } from "./bridge";

export interface CoreEvent {
  event: string;
  payload: unknown;
}

/** Parses the data of one stream message; null for anything outside the protocol. */
export function parseEventData(data: string): CoreEvent | null {
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const rec = value as { event?: unknown; payload?: unknown };
  if (typeof rec.event !== "string" || rec.event === "") return null;
  return { event: rec.event, payload: rec.payload === undefined ? null : rec.payload };
}

export interface EventSourceLike {
  onmessage: ((ev: MessageEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  onopen: ((ev: Event) => void) | null;
  close(): void;
}

export type EventSourceFactory = (url: string) => EventSourceLike;

let factory: EventSourceFactory = (url) => new EventSource(url, { withCredentials: false });
let source: EventSourceLike | null = null;
const handlers = new Map<string, Set<(payload: unknown) => void>>();

export function setEventSourceFactory(f: EventSourceFactory): void {
  closeEvents();
  factory = f;
}

function eventsUrl(): string {
  const { baseUrl, token } = bridgeConfig();
  // EventSource cannot send headers; the token rides in the query when the page has it,
  // otherwise the cookie set on the first page load carries it.
  return baseUrl + "/events" + (token ? "?token=" + encodeURIComponent(token) : "");
}

/** Hands one parsed message to its subscribers; a throwing subscriber does not stop the others. */
export function dispatchEvent(ev: CoreEvent): void {
  const set = handlers.get(ev.event);
  if (!set) return;
  for (const h of [...set]) {
    try {
      h(ev.payload);
    } catch (err) {
      console.error(`handler of ${ev.event} failed`, err);
    }
  }
}

function ensureSource(): void {
  if (source) return;
  let s: EventSourceLike;
  try {
    s = factory(eventsUrl());
  } catch (err) {
    // No stream support here: commands still work; the next subscription tries again.
    console.warn("event stream unavailable", err);
    return;
  }
  s.onmessage = (msg) => {
    const ev = parseEventData(String(msg.data));
    if (ev) dispatchEvent(ev);
  };
  s.onopen = () => setOnline(true);
  // The browser reconnects by itself; the banner shows meanwhile.
  s.onerror = () => setOnline(false);
  source = s;
}

export function subscribe(event: string, handler: (payload: unknown) => void): () => void {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  ensureSource();
  return () => {
    set.delete(handler);
    if (set.size === 0) handlers.delete(event);
  };
}

/** Whether anything listens for `event` now (a view subscribes once it has been shown). */
export function hasSubscribers(event: string): boolean {
  return (handlers.get(event)?.size ?? 0) > 0;
}

export function closeEvents(): void {
  if (source) {
    source.close();
    source = null;
  }
}
