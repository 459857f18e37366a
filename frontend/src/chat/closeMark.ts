// Closing the window from its title bar leaves it as hiding it does: what the activity log holds
// until now happened with the user there, so the next start does not list it as "while you were
// away". The away card, while it shows, decides (it knows whether the user had left the computer).
import * as api from "../api/commands";

let mark: (() => Promise<void>) | null = null;

/** How long a close waits for the mark before the window goes all the same. */
const CLOSE_MARK_MS = 2_000;

/** Lets the shown card mark the log on a close; the returned function takes the card's mark back. */
export function setCloseMark(cardMark: () => Promise<void>): () => void {
  mark = cardMark;
  return () => {
    if (mark === cardMark) mark = null;
  };
}

export function markWatchedOnClose(): Promise<void> {
  const run = mark ?? (() => api.activitySeen({ at: Date.now() }).then(() => undefined));
  let timer: number | undefined;
  const limit = new Promise<void>((done) => (timer = window.setTimeout(done, CLOSE_MARK_MS)));
  return Promise.race([run().catch(() => undefined), limit]).finally(() => window.clearTimeout(timer));
}
