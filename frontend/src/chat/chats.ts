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

/** A fresh turn id. The file sync merges a chat changed on two computers turn by turn, matching
 *  the turns by this id, so it must not repeat on another computer. */
export function newTurnId(c: Partial<Crypto> | undefined = globalThis.crypto): string {
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const bytes = new Uint8Array(16);
  if (typeof c?.getRandomValues === "function") c.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i++) bytes[i] = Math.floor(Math.random() * 256);
  return "t" + Date.now().toString(36) + "-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** Two 32-bit FNV-1a hashes (different offsets) of a text's UTF-16 units, as 16 hex digits. */
function shortHash(text: string): string {
  let a = 0x811c9dc5;
  let b = 0x01000193 ^ 0x5bd1e995;
  for (let i = 0; i < text.length; i++) {
    const u = text.charCodeAt(i);
    a = Math.imul(a ^ u, 0x01000193);
    b = Math.imul(b ^ u, 0x01000193);
  }
  return (a >>> 0).toString(16).padStart(8, "0") + (b >>> 0).toString(16).padStart(8, "0");
}

const hasTurnId = (t: unknown): boolean => !!t && typeof t === "object" && typeof (t as { id?: unknown }).id === "string" && (t as { id: string }).id !== "";

/** Turns saved before turns had ids get one made from what never changes in a turn, its prompt and
 *  start time, so two computers loading the same old chat agree on it without asking each other.
 *  Repeats of the same prompt at the same time are told apart by their count. Not by the place in
 *  the chat: a heartbeat's chat drops its oldest turns. */
export function withTurnIds(turns: StoredTurn[]): StoredTurn[] {
  if (turns.every(hasTurnId)) return turns;
  const seen = new Map<string, number>();
  return turns.map((t) => {
    if (!t || typeof t !== "object" || hasTurnId(t)) return t;
    const key = shortHash(JSON.stringify([t.prompt ?? null, t.ts ?? null]));
    const n = seen.get(key) ?? 0;
    seen.set(key, n + 1);
    return { ...t, id: "h" + key + (n ? "-" + n : "") };
  });
}

/** Chats in listing order: most recently updated first; ids breaking the store's rule dropped. */
export function sortChats(chats: unknown[]): StoredChat[] {
  return chats
    .filter((c): c is StoredChat => !!c && typeof c === "object" && typeof (c as StoredChat).id === "string")
    .filter((c) => CHAT_ID_RULE.test(c.id))
    .map((c) => ({ ...c, turns: withTurnIds(Array.isArray(c.turns) ? c.turns : []), title: typeof c.title === "string" ? c.title : "" }))
    .sort((a, b) => (Number(b.updated) || 0) - (Number(a.updated) || 0));
}

/** How far a turn got, compared as the file sync's merge does: finished first, then the number of
 *  steps, then the answer's length. */
function turnRank(t: StoredTurn): [number, number, number] {
  const finished = t.status === "completed" || t.status === "failed" || t.status === "cancelled";
  return [finished ? 1 : 0, Array.isArray(t.steps) ? t.steps.length : 0, typeof t.answer === "string" ? new TextEncoder().encode(t.answer).length : 0];
}

function ranksAbove(a: StoredTurn, b: StoredTurn): boolean {
  const [x, y] = [turnRank(a), turnRank(b)];
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return x[i] > y[i];
  return false;
}

/**
 * The chats as the disk holds them after a sync run, taken into the window's list. The disk wins,
 * except that a turn this window holds further on (its save may still be under way) stays in that
 * version, and the chat whose turn is running here (`live`) keeps the turns the disk lacks, the
 * running one last, where the run's end writes its answer.
 */
export function takeDiskChats(mine: StoredChat[], disk: StoredChat[], live: string | null): StoredChat[] {
  const held = new Map(mine.map((c) => [c.id, c]));
  const out = disk.map((d) => {
    const m = held.get(d.id);
    return m ? { ...d, turns: mergeTurns(d.turns, m.turns, d.id === live), updated: Math.max(Number(d.updated) || 0, Number(m.updated) || 0) } : d;
  });
  const running = live ? held.get(live) : undefined;
  if (running && !disk.some((d) => d.id === live)) out.push(running);
  return sortChats(out);
}

const turnId = (t: StoredTurn): string | undefined => (hasTurnId(t) ? t.id : undefined);

function mergeTurns(disk: StoredTurn[], mine: StoredTurn[], live: boolean): StoredTurn[] {
  const held = new Map(mine.flatMap((t) => (turnId(t) ? [[turnId(t), t] as const] : [])));
  const turns = disk.map((d) => {
    const m = held.get(turnId(d));
    return m && ranksAbove(m, d) ? m : d;
  });
  const runningId = live ? turnId(mine[mine.length - 1]) : undefined;
  if (!runningId) return turns;
  const onDisk = new Set(turns.map(turnId));
  const running = turns.find((t) => turnId(t) === runningId) ?? mine[mine.length - 1];
  const missing = mine.filter((t) => turnId(t) && !onDisk.has(turnId(t)) && turnId(t) !== runningId);
  return [...turns.filter((t) => turnId(t) !== runningId), ...missing, running];
}

export function upsertChat(chats: StoredChat[], chat: StoredChat): StoredChat[] {
  return sortChats([chat, ...chats.filter((c) => c.id !== chat.id)]);
}
