import { describe, expect, it } from "vitest";
import type { StoredChat } from "../api/types";
import { CHAT_ID_RULE, historyOf, makeChat, newChatId, replaceLastTurn, sortChats, titleFrom, withTurn } from "./chats";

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
});
