// The desktop panel frames only the sandbox desktop's own viewer page on this machine's loopback
// (port 16080 unless the program was started with another one); the page's security policy
// admits that frame source.
export const DESKTOP_ORIGINS = ["http://127.0.0.1:16080", "http://localhost:16080"];
export const DESKTOP_DEFAULT_URL = "http://127.0.0.1:16080/";

function isViewerOrigin(u: URL): boolean {
  if (DESKTOP_ORIGINS.includes(u.origin)) return true;
  return u.protocol === "http:" && u.hostname === "127.0.0.1" && /^\d{1,5}$/.test(u.port) && u.pathname === "/velk.html";
}

/** The viewer address with the window's origin, so the page talks to this window and no other;
 *  `audio: false` keeps the desktop's sound off in the viewer. */
export function desktopFrameUrl(viewerUrl: string | undefined | null, appOrigin?: string, opts: { audio?: boolean } = {}): string {
  let u = new URL(DESKTOP_DEFAULT_URL);
  if (viewerUrl) {
    try {
      const given = new URL(viewerUrl);
      if (isViewerOrigin(given)) {
        u = given;
        if (appOrigin) u.searchParams.set("app", appOrigin);
      }
    } catch {
      // Not a URL: fall back to the desktop's page.
    }
  }
  if (opts.audio === false) u.searchParams.set("audio", "0");
  return u.toString();
}

export type DesktopPhase = "stopped" | "starting" | "running" | "error";

export function desktopPhase(state: string | undefined | null): DesktopPhase {
  switch (state) {
    case "running":
      return "running";
    case "starting":
    case "installing":
      return "starting";
    case "error":
      return "error";
    default:
      return "stopped";
  }
}
