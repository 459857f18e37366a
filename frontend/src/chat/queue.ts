// A message sent while a scheduled task (a heartbeat) holds the agent: the agent runs one task at a
// time and the scheduled one came first, so the message waits for its end and then starts, and the
// chat says which task it waits for. A task of the user's own still refuses a second one, as before.
import * as api from "../api/commands";
import type { ChatTurn } from "../api/types";
import { isBusy } from "./run";

/** What a chat's new turn asks the agent to start. */
export interface TaskStart {
  chat: string;
  prompt: string;
  history: ChatTurn[];
  project: string;
  /** The picture that goes with the message, as a data address. */
  image?: string;
}

/** A start that waits for the scheduled task named `behind`. */
export interface Waiting extends TaskStart {
  behind: string;
}

/** How often a waiting message asks whether the agent is free, besides the agent's own events. */
export const WAIT_LOOK_MS = 5_000;

/**
 * The name of the scheduled task that holds the agent now, or null when no scheduled task does
 * (the agent is free, or busy with a task of the user's). Its heartbeat's name, else its chat's
 * title (`titleOf`), else the first line of its task.
 */
export async function heartbeatHolding(titleOf: (chat: string) => string | undefined): Promise<string | null> {
  const status = await api.getAgentState().catch(() => null);
  const chat = typeof status?.chat === "string" ? status.chat : "";
  if (!status || !isBusy(status.status) || !chat.startsWith("hb-")) return null;
  const id = chat.slice(3);
  const list = await api.listHeartbeats().catch(() => []);
  const heartbeat = Array.isArray(list) ? list.find((h) => h.id === id) : undefined;
  const line = (typeof status.task === "string" ? status.task : "")
    .split("\n")
    .map((l) => l.trim())
    .find((l) => l !== "" && !l.startsWith("[velk:"));
  return heartbeat?.name || titleOf(chat) || line || id;
}
