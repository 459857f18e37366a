import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { configureBridge, isOnline, setOnline } from "./bridge";
import { closeEvents, parseEventData, setEventSourceFactory, type EventSourceLike } from "./events";
import { onAgentEvent, onSettingsChanged, EVENT_NAMES, type AgentEvent } from "./subscriptions";

class FakeSource implements EventSourceLike {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  onopen: ((ev: Event) => void) | null = null;
  closed = false;
  constructor(readonly url: string) {}
  close() {
    this.closed = true;
  }
  send(data: string) {
    this.onmessage?.({ data } as MessageEvent);
  }
}

let sources: FakeSource[] = [];

beforeEach(() => {
  sources = [];
  configureBridge({ baseUrl: "", token: "tok en" });
  setEventSourceFactory((url) => {
    const s = new FakeSource(url);
    sources.push(s);
    return s;
  });
});

afterEach(() => closeEvents());

describe("parseEventData", () => {
  const cases: [string, ReturnType<typeof parseEventData>][] = [
    ['{"event":"agent-event","payload":{"kind":"delta","data":{"answer":"Hi"}}}', { event: "agent-event", payload: { kind: "delta", data: { answer: "Hi" } } }],
    ['{"event":"settings-changed"}', { event: "settings-changed", payload: null }],
    ['{"event":"settings-changed","payload":null}', { event: "settings-changed", payload: null }],
    ["not json", null],
    ["[1,2]", null],
    ['{"payload":{}}', null],
    ['{"event":"","payload":{}}', null],
    ['{"event":7,"payload":{}}', null],
  ];
  for (const [text, want] of cases) it(`parses ${text}`, () => expect(parseEventData(text)).toEqual(want));
});

describe("subscriptions", () => {
  it("opens one stream on /events with the token and hands messages to the right subscribers", () => {
    const agent: AgentEvent[] = [];
    const changed = vi.fn();
    const offA = onAgentEvent((e) => agent.push(e));
    const offS = onSettingsChanged(changed);
    expect(sources).toHaveLength(1);
    expect(sources[0].url).toBe("/events?token=tok%20en");

    const s = sources[0];
    s.send('{"event":"agent-event","payload":{"kind":"step","data":{"step":1}}}');
    s.send('{"event":"settings-changed","payload":null}');
    s.send('{"event":"agent-event","payload":{"data":{}}}'); // no kind: not an agent event
    s.send("garbage");
    expect(agent).toEqual([{ kind: "step", data: { step: 1 } }]);
    expect(changed).toHaveBeenCalledTimes(1);

    offA();
    s.send('{"event":"agent-event","payload":{"kind":"delta","data":{"answer":"x"}}}');
    expect(agent).toHaveLength(1);
    offS();
  });

  it("keeps delivering when one subscriber throws", () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const got: string[] = [];
    const off1 = onAgentEvent(() => {
      throw new Error("boom");
    });
    const off2 = onAgentEvent((e) => got.push(e.kind));
    sources[0].send('{"event":"agent-event","payload":{"kind":"status","data":{}}}');
    expect(got).toEqual(["status"]);
    expect(err).toHaveBeenCalled();
    off1();
    off2();
  });

  it("shows the stream's state as the connection state", () => {
    setOnline(true);
    const off = onSettingsChanged(() => undefined);
    sources[0].onerror?.({} as Event);
    expect(isOnline()).toBe(false);
    sources[0].onopen?.({} as Event);
    expect(isOnline()).toBe(true);
    off();
  });

  it("offers a subscription for each of the core's events", () => {
    expect(EVENT_NAMES).toEqual(expect.arrayContaining(["agent-event", "desktop-event", "desktop-key", "llm-event", "ollama-event", "update-event", "memory-event", "settings-changed", "emergency_stop", "cloud-event", "heartbeat-event", "code-event"]));
  });
});
