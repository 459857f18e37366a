// A picture that goes with a chat message: dropped onto the chat or pasted into the composer, shown
// as a thumbnail the user can take off again before sending, and sent as the message's `image`
// (a data address) with `start_agent_task`. The core reads it again and fits it for the model.
import { useI18n } from "../i18n";

/** The picture kinds a message takes (the core reads these and no others). */
export const PICTURE_TYPES = ["image/png", "image/jpeg", "image/webp", "image/gif"];
/** The largest picture file a message takes, in MB. */
export const PICTURE_MAX_MB = 10;

export interface ComposerPicture {
  /** "data:image/…;base64,…" */
  dataUrl: string;
  name: string;
}

export type PictureProblem = "notAPicture" | "tooLarge" | "unreadable";

/** The files a drag or a paste carries, pictures or not. */
export function carriedFiles(data: DataTransfer | null): File[] {
  if (!data) return [];
  const files = Array.from(data.files ?? []);
  if (files.length > 0) return files;
  const out: File[] = [];
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== "file") continue;
    const file = item.getAsFile();
    if (file) out.push(file);
  }
  return out;
}

/** Whether a drag carries files at all (its files are only readable at the drop). */
export function dragCarriesFiles(data: DataTransfer | null): boolean {
  return !!data && Array.from(data.types ?? []).includes("Files");
}

/** The first picture among the files, or what is wrong with them. */
export function choosePicture(files: File[]): File | PictureProblem {
  const picture = files.find((f) => PICTURE_TYPES.includes(f.type));
  if (!picture) return "notAPicture";
  if (picture.size > PICTURE_MAX_MB * 1024 * 1024) return "tooLarge";
  return picture;
}

/** Reads a picture file as a data address. */
export function readPicture(file: File): Promise<ComposerPicture> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = typeof reader.result === "string" ? reader.result : "";
      if (url.startsWith("data:image/")) resolve({ dataUrl: url, name: file.name });
      else reject(new Error("unreadable"));
    };
    reader.onerror = () => reject(reader.error ?? new Error("unreadable"));
    reader.readAsDataURL(file);
  });
}

/** What is wrong with the files a drop, a paste or the picture button brought, and their names. */
export type PictureRefusal = { problem: PictureProblem; names: string[] };

/** The text for what is wrong with a dropped, pasted or chosen file: a file that is no picture is
 * named. */
export function usePictureProblemText(): (refusal: PictureRefusal) => string {
  const { t } = useI18n();
  return ({ problem, names }) =>
    problem === "tooLarge"
      ? t("chat.pictureTooLarge", String(PICTURE_MAX_MB))
      : problem === "notAPicture"
        ? names.length > 0
          ? t("chat.pictureNotAPictureNamed", names.join(", "))
          : t("chat.pictureNotAPicture")
        : t("chat.pictureUnreadable");
}

/** The thumbnail above the composer, with the button that takes the picture off again. */
export function PictureThumb({ picture, onRemove }: { picture: ComposerPicture; onRemove: () => void }) {
  const { t } = useI18n();
  return (
    <div className="composer-picture" data-testid="composer-picture">
      <img src={picture.dataUrl} alt={t("chat.picture")} title={picture.name} />
      <button
        type="button"
        className="composer-picture-remove"
        onClick={onRemove}
        aria-label={t("chat.pictureRemove")}
        title={t("chat.pictureRemove")}
        data-testid="composer-picture-remove"
      >
        ×
      </button>
    </div>
  );
}
