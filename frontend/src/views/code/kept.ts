// Where the user was in the code view (the folder, the session, the open file, the tab), kept in
// the page's session storage: the view is rebuilt whenever the user comes back from the chat or
// reloads the page, and should open where it was left.
import { useCallback, useRef, useState } from "react";

export type StorageLike = Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">;

/** The page's session storage, or null where the page may not use it. */
export function safeSessionStorage(): StorageLike | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

const PREFIX = "velk.code.place:";

/** The kept text under `key`, or null (none kept, or a storage that refuses access). */
export function readKept(key: string, storage = safeSessionStorage()): string | null {
  try {
    return storage?.getItem(PREFIX + key) ?? null;
  } catch {
    return null;
  }
}

/** Keeps `value` under `key`; null forgets it. A storage that refuses keeps nothing, silently:
 * the place then lasts as long as the view. */
export function writeKept(key: string, value: string | null, storage = safeSessionStorage()): void {
  try {
    if (value === null) storage?.removeItem(PREFIX + key);
    else storage?.setItem(PREFIX + key, value);
  } catch {
    // Nothing more to do: the view still holds the value itself.
  }
}

/** The `allowed` of a kept choice among `list`. */
export function oneOf<T extends string>(list: readonly T[]): (v: string) => T | null {
  return (v) => ((list as readonly string[]).includes(v) ? (v as T) : null);
}

/**
 * A state that outlives its view: read from the kept value under `key` (and read again when the
 * key changes, e.g. for another folder), written back on every change. `allowed` turns a kept text
 * into a value, or null for one that is not (any longer) a valid choice.
 */
export function useKept<T extends string>(key: string, fallback: T | null, allowed: (v: string) => T | null = (v) => v as T): [T | null, (next: T | null | ((prev: T | null) => T | null)) => void] {
  // `fallback` and `allowed` are constants of their call site: the first ones are the ones used.
  const how = useRef({ fallback, allowed }).current;
  const read = useCallback(
    (k: string): T | null => {
      const v = readKept(k);
      return v === null ? how.fallback : (how.allowed(v) ?? how.fallback);
    },
    [how],
  );
  const [state, setState] = useState(() => ({ key, value: read(key) }));
  const value = state.key === key ? state.value : read(key);
  const set = useCallback(
    (next: T | null | ((prev: T | null) => T | null)) => {
      const prev = state.key === key ? state.value : read(key);
      const v = typeof next === "function" ? next(prev) : next;
      writeKept(key, v);
      setState({ key, value: v });
    },
    [key, read, state],
  );
  return [value, set];
}
