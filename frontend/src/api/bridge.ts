// The page's link to the core: commands over POST /invoke/<name>, quit over POST /quit.
// The core answers 200 with the result, 422 with {"error": text}; anything else is a transport
// problem. Errors are typed so the views can tell "not built yet" from a real failure.

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

export interface BridgeConfig {
  /** Origin of the core, "" for the page's own origin. */
  baseUrl: string;
  /** Per-run token; null when the page relies on the cookie the core set. */
  token: string | null;
  fetch: FetchLike;
}

const config: BridgeConfig = {
  baseUrl: "",
  token: null,
  fetch: (input, init) => globalThis.fetch(input, init),
};

export function configureBridge(next: Partial<BridgeConfig>): void {
  Object.assign(config, next);
}

export function bridgeConfig(): Readonly<BridgeConfig> {
  return config;
}

/** A command answered with a failure text (422). */
export class CommandError extends Error {
  readonly command: string;
  readonly code: string;
  constructor(command: string, code: string) {
    super(code);
    this.name = "CommandError";
    this.command = command;
    this.code = code;
  }
}

/** The core knows the name but has no body for it yet, or does not know the name at all. */
export class CommandUnavailableError extends CommandError {
  constructor(command: string, code: string) {
    super(command, code);
    this.name = "CommandUnavailableError";
  }
}

/** The core could not be reached, refused the request, or answered out of protocol. */
export class BridgeError extends Error {
  readonly kind: "network" | "forbidden" | "http" | "protocol";
  readonly status: number;
  constructor(kind: BridgeError["kind"], message: string, status = 0) {
    super(message);
    this.name = "BridgeError";
    this.kind = kind;
    this.status = status;
  }
}

const UNAVAILABLE = [/\bnot available yet\b/i, /^Command \S+ not found\.?$/];

export function isUnavailableText(text: string): boolean {
  return UNAVAILABLE.some((re) => re.test(text));
}

export function isUnavailable(err: unknown): err is CommandUnavailableError {
  return err instanceof CommandUnavailableError;
}

// Connection state for the calm banner: the last request either reached the core or it did not.
type ConnectionListener = (online: boolean) => void;
const connectionListeners = new Set<ConnectionListener>();
let online = true;

export function isOnline(): boolean {
  return online;
}

export function setOnline(next: boolean): void {
  if (next === online) return;
  online = next;
  for (const l of [...connectionListeners]) l(next);
}

export function onConnectionChange(listener: ConnectionListener): () => void {
  connectionListeners.add(listener);
  return () => connectionListeners.delete(listener);
}

function headers(json: boolean): Record<string, string> {
  const h: Record<string, string> = {};
  if (json) h["Content-Type"] = "application/json";
  if (config.token) h["X-Velk-Token"] = config.token;
  return h;
}

async function post(path: string, body: string | undefined, json: boolean): Promise<Response> {
  try {
    const res = await config.fetch(config.baseUrl + path, {
      method: "POST",
      headers: headers(json),
      body,
      credentials: "same-origin",
    });
    setOnline(true);
    return res;
  } catch (err) {
    setOnline(false);
    throw new BridgeError("network", err instanceof Error ? err.message : String(err));
  }
}

async function readText(res: Response): Promise<string> {
  try {
    return await res.text();
  } catch {
    return "";
  }
}

/** Calls one command of the core with its arguments (camelCase keys). */
export async function invoke<T = unknown>(name: string, args: object = {}): Promise<T> {
  const res = await post("/invoke/" + encodeURIComponent(name), JSON.stringify(args), true);
  const text = await readText(res);
  if (res.status === 200) {
    if (text.trim() === "") return null as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      throw new BridgeError("protocol", `invalid JSON in the answer to ${name}`, 200);
    }
  }
  if (res.status === 422) {
    let code = text;
    try {
      const body = JSON.parse(text) as unknown;
      if (body && typeof body === "object" && typeof (body as { error?: unknown }).error === "string") {
        code = (body as { error: string }).error;
      }
    } catch {
      // A plain-text failure is taken as it is.
    }
    if (isUnavailableText(code)) throw new CommandUnavailableError(name, code);
    throw new CommandError(name, code);
  }
  if (res.status === 403) throw new BridgeError("forbidden", "the core refused the request", 403);
  if (res.status === 404 || res.status === 501) {
    // An older core without the route at all: treat as not built.
    throw new CommandUnavailableError(name, `Command ${name} is not available yet`);
  }
  throw new BridgeError("http", `HTTP ${res.status} from ${name}`, res.status);
}

/** Asks the program to end (title bar close, tray quit). */
/** Asks the core to quit; true when the quit waits for the user's word (unsaved drafts). */
export async function quitApp(): Promise<boolean> {
  const res = await post("/quit", undefined, false);
  if (res.status === 403) throw new BridgeError("forbidden", "the core refused the request", 403);
  if (res.status !== 200) throw new BridgeError("http", `HTTP ${res.status} from quit`, res.status);
  try {
    const answer = JSON.parse(await readText(res)) as { held?: unknown } | null;
    return answer?.held === true;
  } catch {
    return false;
  }
}

/**
 * Takes the token from the page address (the core opens "/?token=…"), keeps it in memory for
 * the header and removes it from the address bar so it is not copied or shown.
 */
export function adoptTokenFromLocation(loc: Location, hist: History | null): string | null {
  const params = new URLSearchParams(loc.search);
  const token = params.get("token");
  if (!token) return null;
  configureBridge({ token });
  params.delete("token");
  const rest = params.toString();
  if (hist) {
    try {
      hist.replaceState(hist.state, "", loc.pathname + (rest ? "?" + rest : "") + loc.hash);
    } catch {
      // Some embedders refuse history changes; the token then simply stays in the address.
    }
  }
  return token;
}
