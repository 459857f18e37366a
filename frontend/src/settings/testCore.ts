// Test support for the settings panels: a small in-memory core behind the bridge protocol that
// answers from a table and records every call.
import { cleanup } from "@testing-library/react";
import { afterEach, beforeEach } from "vitest";
import { configureBridge } from "../api/bridge";
import { closeEvents, setEventSourceFactory, type EventSourceLike } from "../api/events";

export type Answer = [number, unknown];
export type Answers = Record<string, (args: Record<string, unknown>) => Answer>;
export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export function fakeCore(answers: Answers): Call[] {
  const calls: Call[] = [];
  configureBridge({
    baseUrl: "",
    token: "t",
    fetch: async (url, init) => {
      const name = url.replace("/invoke/", "");
      const args = JSON.parse(String(init?.body ?? "{}")) as Record<string, unknown>;
      calls.push({ name, args });
      const [status, body] = answers[name]?.(args) ?? [422, { error: `Command ${name} is not available yet` }];
      return new Response(JSON.stringify(body), { status });
    },
  });
  return calls;
}

/** An event stream the test feeds by hand: install it with setEventSourceFactory(() => source). */
export class FakeEventSource implements EventSourceLike {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror = null;
  onopen = null;
  close() {}
  push(event: string, payload: unknown) {
    this.onmessage?.(new MessageEvent("message", { data: JSON.stringify({ event, payload }) }));
  }
}

/** For a test file: a fresh FakeEventSource installed before each test (as `events.source`), and
 *  the stream closed and the page cleaned up after it. */
export function useFakeEvents(): { source: FakeEventSource } {
  const events = { source: new FakeEventSource() };
  beforeEach(() => {
    events.source = new FakeEventSource();
    setEventSourceFactory(() => events.source);
  });
  afterEach(() => {
    closeEvents();
    cleanup();
  });
  return events;
}

/** The cloud link's status while this computer is signed out. */
export const cloudSignedOut = {
  server: "https://velk.app",
  logged_in: false,
  email: "",
  plan: "free",
  enabled: false,
  sync_home: true,
  connected: false,
  last_error: "",
  login_code: null,
  update_required: false,
};
