// The main view's surface, remembered in the page's local storage. Only "code" selects the
// code surface; any other value (or none, or a storage that refuses access) means chat.
export type Surface = "chat" | "code";

export const SURFACE_KEY = "velk.surface";

type StorageLike = Pick<Storage, "getItem" | "setItem">;

export function loadSurface(storage: StorageLike | null | undefined): Surface {
  try {
    return storage?.getItem(SURFACE_KEY) === "code" ? "code" : "chat";
  } catch {
    return "chat";
  }
}

export function saveSurface(storage: StorageLike | null | undefined, surface: Surface): void {
  try {
    storage?.setItem(SURFACE_KEY, surface);
  } catch {
    // Private modes may refuse storage; the choice then lasts for this page only.
  }
}

export function safeLocalStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}
