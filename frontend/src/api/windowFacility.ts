// The window has no system frame: the page's own title bar moves and maximizes it through the
// shell's window facility. Where the shell does not offer it (a browser tab, an older core) the
// calls fail quietly and nothing happens.
import { invoke } from "./bridge";

const call = (what: string) => invoke("plugin:window|" + what, { label: "main" }).catch(() => undefined);

export const startWindowDrag = () => call("start_dragging");
export const toggleWindowMaximize = () => call("toggle_maximize");

// Asks the shell to close the native window; false when there is none to close.
export const closeWindow = () =>
  invoke("plugin:window|close", { label: "main" }).then(
    () => true,
    () => false,
  );
