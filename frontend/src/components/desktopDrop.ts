// Files and folders dropped on the live desktop: the viewer page hands their bytes to the window
// ("velk_drop_batch"), and the window copies them into the sandbox folder under the drop point.
// One plain file goes up as it is; folders (and anything with a path) travel as one tar archive,
// so the sandbox makes their folders, empty ones included.

/** One dropped file: its path relative to the drop (folders joined with "/") and its bytes as base64. */
export interface DroppedFile {
  path: string;
  data: string;
}

export interface DropBatch {
  files: DroppedFile[];
  dirs: string[];
  at: { x: number; y: number } | null;
  tops: string[];
}

/** Where a drop lands when no file-manager window lies under it. */
export const DROP_FALLBACK = "/home/velk/Desktop";

/** The batch a viewer message carries, or none when it does not read. Paths that could leave the
 *  drop's folder ("..", absolute) are left out. */
export function readDropBatch(m: Record<string, unknown>): DropBatch | null {
  if (!Array.isArray(m.files) || !Array.isArray(m.dirs)) return null;
  const safe = (p: unknown): p is string =>
    typeof p === "string" && p !== "" && !p.startsWith("/") && !p.split("/").some((part) => part === ".." || part === "." || part === "");
  const files = m.files
    .filter((f): f is DroppedFile => !!f && typeof f === "object" && safe((f as DroppedFile).path) && typeof (f as DroppedFile).data === "string")
    .map((f) => ({ path: f.path, data: f.data }));
  const dirs = m.dirs.filter(safe);
  const at = m.at && typeof m.at === "object" && Number.isFinite((m.at as { x: unknown }).x) && Number.isFinite((m.at as { y: unknown }).y)
    ? { x: Math.round((m.at as { x: number }).x), y: Math.round((m.at as { y: number }).y) }
    : null;
  const tops = Array.isArray(m.tops) ? m.tops.filter((t): t is string => typeof t === "string") : [];
  if (files.length === 0 && dirs.length === 0) return null;
  return { files, dirs, at, tops };
}

function base64Bytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function bytesBase64(bytes: Uint8Array): string {
  let bin = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) bin += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(bin);
}

const encoder = new TextEncoder();

// One 512-byte ustar header; names up to 100 bytes go in the name field, longer ones are split
// into prefix (up to 155 bytes) and name at a "/".
function header(path: string, size: number, dir: boolean): Uint8Array {
  const h = new Uint8Array(512);
  let name = encoder.encode(path);
  let prefix = new Uint8Array(0);
  if (name.length > 100) {
    const cut = path.lastIndexOf("/", path.length - 1);
    const head = encoder.encode(path.slice(0, cut));
    const tail = encoder.encode(path.slice(cut + 1));
    if (cut <= 0 || head.length > 155 || tail.length > 100) throw new Error(`name too long: ${path}`);
    prefix = head;
    name = tail;
  }
  const put = (text: string | Uint8Array, at: number) => h.set(typeof text === "string" ? encoder.encode(text) : text, at);
  const octal = (n: number, width: number) => n.toString(8).padStart(width - 1, "0") + "\0";
  put(name, 0);
  put(octal(dir ? 0o755 : 0o644, 8), 100);
  put(octal(0, 8), 108);
  put(octal(0, 8), 116);
  put(octal(size, 12), 124);
  put(octal(0, 12), 136);
  put("        ", 148);
  put(dir ? "5" : "0", 156);
  put("ustar\0" + "00", 257);
  put(prefix, 345);
  let sum = 0;
  for (const b of h) sum += b;
  put(octal(sum, 7) + " ", 148);
  return h;
}

/** A ustar archive of the dropped folders and files (folders first, then files in their order). */
export function tarOfDrop(files: DroppedFile[], dirs: string[]): Uint8Array {
  const parts: Uint8Array[] = [];
  const made = new Set<string>();
  const dir = (path: string) => {
    if (made.has(path)) return;
    made.add(path);
    parts.push(header(path + "/", 0, true));
  };
  for (const d of dirs) dir(d);
  for (const f of files) {
    const bytes = base64Bytes(f.data);
    parts.push(header(f.path, bytes.length, false), bytes);
    const pad = (512 - (bytes.length % 512)) % 512;
    if (pad) parts.push(new Uint8Array(pad));
  }
  parts.push(new Uint8Array(1024));
  const total = parts.reduce((n, p) => n + p.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** What the window calls to put a drop into the sandbox. */
export interface DropPort {
  target: (x: number, y: number, fallback: string) => Promise<unknown>;
  uploadFile: (dir: string, name: string, dataB64: string) => Promise<unknown>;
  uploadTar: (dir: string, dataB64: string) => Promise<unknown>;
}

// The bridge takes an archive of at most 64 MiB; batches stay well below it.
const TAR_BATCH_BYTES = 48 * 1024 * 1024;

/** Copies the batch into the folder under the drop point; answers that folder. */
export async function placeDrop(batch: DropBatch, port: DropPort): Promise<string> {
  let folder = DROP_FALLBACK;
  if (batch.at) {
    const answer = await port.target(batch.at.x, batch.at.y, DROP_FALLBACK);
    if (typeof answer === "string" && answer.startsWith("/home/velk")) folder = answer;
  }
  const plain = batch.dirs.length === 0 && batch.files.every((f) => !f.path.includes("/"));
  if (plain) {
    for (const f of batch.files) await port.uploadFile(folder, f.path, f.data);
    return folder;
  }
  // Folders travel as archives: the empty folders with the first, files in batches by size.
  let files: DroppedFile[] = [];
  let size = 0;
  let dirs = batch.dirs;
  const send = async () => {
    if (files.length === 0 && dirs.length === 0) return;
    await port.uploadTar(folder, bytesBase64(tarOfDrop(files, dirs)));
    files = [];
    dirs = [];
    size = 0;
  };
  for (const f of batch.files) {
    const bytes = Math.floor((f.data.length * 3) / 4);
    if (size > 0 && size + bytes > TAR_BATCH_BYTES) await send();
    files.push(f);
    size += bytes + 1024;
  }
  await send();
  return folder;
}

/** The folder as the person reads it: ~ for the sandbox user's home. */
export function shownFolder(folder: string): string {
  return folder === "/home/velk" ? "~" : folder.startsWith("/home/velk/") ? "~/" + folder.slice("/home/velk/".length) : folder;
}
