import { describe, expect, it } from "vitest";
import type { StoredChat, StoredTurn } from "../api/types";
import { CHAT_ID_RULE, historyOf, makeChat, newChatId, newTurnId, replaceLastTurn, sortChats, takeDiskChats, titleFrom, withTurn, withTurnIds } from "./chats";

describe("chats", () => {
  it("makes ids the chat store accepts", () => {
    for (const r of [0, 0.5, 0.999999]) expect(newChatId(1_765_000_000_000, () => r)).toMatch(CHAT_ID_RULE);
    expect(newChatId(1, () => 0.1)).not.toBe(newChatId(1, () => 0.2));
  });

  it("titles a chat with its first line, cut by characters", () => {
    expect(titleFrom("  Book a\n table  ", "New")).toBe("Book a table");
    expect(titleFrom("   ", "New")).toBe("New");
    const long = "界".repeat(70);
    const t = titleFrom(long, "New");
    expect(Array.from(t)).toHaveLength(60);
    expect(t.endsWith("…")).toBe(true);
  });

  it("sends only finished exchanges as history and stamps updates", () => {
    let c: StoredChat = makeChat("c1", "q1", "", 10, "New");
    expect(c.project).toBe("default");
    c = withTurn(c, { prompt: "q1", answer: "a1", ts: 11 }, 11);
    c = withTurn(c, { prompt: "q2", answer: "", ts: 12 }, 12);
    expect(historyOf(c)).toEqual([{ prompt: "q1", answer: "a1" }]);
    c = replaceLastTurn(c, { answer: "a2", done: true }, 13);
    expect(c.updated).toBe(13);
    expect(c.turns[1]).toMatchObject({ prompt: "q2", answer: "a2", done: true });
    expect(historyOf(null)).toEqual([]);
  });

  it("lists chats newest first and drops what the store could not hold", () => {
    const list = sortChats([
      { id: "a", updated: 1, turns: [] },
      { id: "b", updated: 3 },
      { id: "bad id", updated: 9 },
      { id: "c", updated: "x" },
      null,
      { title: "no id" },
    ]);
    expect(list.map((c) => c.id)).toEqual(["b", "a", "c"]);
    expect(list[0].turns).toEqual([]);
  });

  it("gives the turns of chats saved without turn ids the same ids on every load", () => {
    const old = () => ({
      id: "c1",
      updated: 5,
      turns: [
        { prompt: "Plan my week", answer: "Done.", ts: 10 },
        { prompt: "Plan my week", answer: "Again.", ts: 10 },
        { prompt: "Plan my week", answer: "", ts: 11 },
        { prompt: "Kept", answer: "", ts: 12, id: "t-kept" },
        { prompt: "Empty id", answer: "", ts: 13, id: "" },
      ],
    });
    const ids = (list: unknown[]) => sortChats(list)[0].turns.map((t) => (t as { id?: unknown }).id);
    const first = ids([old()]);
    for (const id of first) expect(typeof id === "string" && id !== "").toBe(true);
    expect(new Set(first).size).toBe(first.length);
    expect(first[3]).toBe("t-kept");
    // Another device loading the same chat, with a turn of its own added, agrees on the shared ones.
    const other = old();
    other.turns.push({ prompt: "Mine", answer: "", ts: 14 });
    expect(ids([other]).slice(0, 5)).toEqual(first);
    expect(ids([old()])).toEqual(first);
    // An old turn's id follows its own content, not its place: a chat whose first turns were dropped keeps the others' ids.
    const cut = old();
    cut.turns.splice(0, 1);
    expect(ids([cut]).slice(1)).toEqual(first.slice(2));
  });

  it("makes distinct turn ids with or without randomUUID", () => {
    const bytes = (a: Uint8Array) => (a.fill(7), a);
    const ids = [newTurnId(), newTurnId(), newTurnId({ getRandomValues: bytes as Crypto["getRandomValues"] }), newTurnId({})];
    for (const id of ids) expect(id).toMatch(/^[0-9a-z-]{16,}$/);
    expect(new Set(ids).size).toBe(ids.length);
  });

  it("takes the disk's chats after a sync, keeping what only this window has of a running turn", () => {
    const turn = (id: string, answer = "", status?: string): StoredTurn => ({ id, prompt: id, answer, ts: 1, ...(status ? { status } : {}) });
    const chat = (id: string, updated: number, turns: StoredTurn[]): StoredChat => ({ ...makeChat(id, id, "", updated, "New"), turns });
    const mine = [
      chat("live", 5, [turn("a", "A", "completed"), turn("run")]),
      chat("idle", 4, [turn("b", "B, in full", "completed")]),
      chat("gone", 3, [turn("c")]),
      chat("new", 6, [turn("first")]),
    ];
    const disk = [
      chat("live", 4, [turn("a", "A", "completed"), turn("x", "X", "completed")]),
      chat("idle", 7, [turn("b", "B", "running"), turn("y")]),
    ];
    const turnsOf = (list: StoredChat[]) => Object.fromEntries(list.map((c) => [c.id, c.turns.map((t) => t.id + ":" + t.answer)]));
    expect(turnsOf(takeDiskChats(mine, disk, "live"))).toEqual({
      live: ["a:A", "x:X", "run:"],
      idle: ["b:B, in full", "y:"],
    });
    // The running turn stays last, in the version further on (here the disk's); a new chat not yet on disk stays while it runs.
    const ahead = [chat("live", 4, [turn("run", "So far"), turn("x", "X", "completed")])];
    expect(turnsOf(takeDiskChats(mine, ahead, "live")).live).toEqual(["x:X", "a:A", "run:So far"]);
    expect(turnsOf(takeDiskChats(mine, [], "new"))).toEqual({ new: ["first:"] });
    expect(takeDiskChats(mine, disk, null).find((c) => c.id === "live")?.updated).toBe(5);
  });

  it("derives for old turns the ids the core derives when it reads a chat", () => {
    // The same table as the core's chat tests: both sides must agree, or an old chat's turns double.
    const turns = [
      { prompt: "p1", ts: 1700000000000 },
      { prompt: "p1", ts: 1700000000000 },
      { prompt: 'Grüße 👋 "q"\n\t\u0001', ts: 5 },
      { answer: "no prompt" },
      { prompt: "float", ts: 1.5e-7 },
      { prompt: "big", ts: 1e21 },
      { prompt: "frac", ts: 12.25 },
      { id: "kept", prompt: "p1", ts: 1700000000000 },
    ] as unknown as StoredTurn[];
    expect(withTurnIds(turns).map((t) => t.id)).toEqual([
      "h0aa114f29e427731",
      "h0aa114f29e427731-1",
      "hb8c11ae8a1dbb073",
      "h0e36151bee443b0a",
      "h81eee420043dc5db",
      "h37297059829f83dc",
      "hbd765a7b5b4ac42c",
      "kept",
    ]);
  });
});
