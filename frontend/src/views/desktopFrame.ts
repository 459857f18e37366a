// The desktop panel frames only the sandbox desktop's own page on port 16080 of this machine,
// the one frame source the page's security policy admits.
export const DESKTOP_ORIGINS = ["http://127.0.0.1:16080", "http://localhost:16080"];
export const DESKTOP_DEFAULT_URL = "http://127.0.0.1:16080/";

export function desktopFrameUrl(viewerUrl: string | undefined | null): string {
  if (viewerUrl) {
    try {
      const u = new URL(viewerUrl);
      if (DESKTOP_ORIGINS.includes(u.origin)) return u.toString();
    } catch {
      // Not a URL: fall back to the desktop's page.
    }
  }
  return DESKTOP_DEFAULT_URL;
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
