// Chats as the page keeps them: one JSON object per chat, stored whole by the core's chat
// store, which reads only "id" and "updated".
import type { ChatTurn, StoredChat, StoredTurn } from "../api/types";

export const CHAT_ID_RULE = /^[A-Za-z0-9_-]{1,80}$/;

export function newChatId(now: number, random: () => number = Math.random): string {
  const rand = Math.floor(random() * 36 ** 6)
    .toString(36)
    .padStart(6, "0");
  return `c${now.toString(36)}${rand}`;
}

/** A title from the first prompt: one line, at most 60 characters (not bytes). */
export function titleFrom(prompt: string, fallback: string): string {
  const line = prompt.replace(/\s+/g, " ").trim();
  if (line === "") return fallback;
  const chars = Array.from(line);
  return chars.length <= 60 ? line : chars.slice(0, 59).join("").trimEnd() + "…";
}

export function makeChat(id: string, prompt: string, project: string, now: number, fallbackTitle: string): StoredChat {
  return { id, title: titleFrom(prompt, fallbackTitle), project: project || "default", created: now, updated: now, turns: [] };
}

export function withTurn(chat: StoredChat, turn: StoredTurn, now: number): StoredChat {
  return { ...chat, turns: [...chat.turns, turn], updated: now };
}

export function replaceLastTurn(chat: StoredChat, patch: Partial<StoredTurn>, now: number): StoredChat {
  if (chat.turns.length === 0) return chat;
  const turns = chat.turns.slice();
  turns[turns.length - 1] = { ...turns[turns.length - 1], ...patch };
  return { ...chat, turns, updated: now };
}

/** The earlier exchanges the agent gets with a new prompt: finished turns only. */
export function historyOf(chat: StoredChat | null): ChatTurn[] {
  if (!chat) return [];
  return chat.turns.filter((t) => t.answer !== "").map((t) => ({ prompt: t.prompt, answer: t.answer }));
}

/** Chats in listing order: most recently updated first; ids breaking the store's rule dropped. */
export function sortChats(chats: unknown[]): StoredChat[] {
  return chats
    .filter((c): c is StoredChat => !!c && typeof c === "object" && typeof (c as StoredChat).id === "string")
    .filter((c) => CHAT_ID_RULE.test(c.id))
    .map((c) => ({ ...c, turns: Array.isArray(c.turns) ? c.turns : [], title: typeof c.title === "string" ? c.title : "" }))
    .sort((a, b) => (Number(b.updated) || 0) - (Number(a.updated) || 0));
}

export function upsertChat(chats: StoredChat[], chat: StoredChat): StoredChat[] {
  return sortChats([chat, ...chats.filter((c) => c.id !== chat.id)]);
}
