// The live desktop's tools in its settings tab: repairing it, opening a page in its browser,
// sending a file into the sandbox, the programs the user installed there, and whether the
// computer could run the sandbox as a virtual machine.
import { useState, type ChangeEvent } from "react";
import * as api from "../../api/commands";
import { toBase64 } from "../../chat/Dictate";
import { ErrorNote, Loaded } from "../../components/States";
import { useI18n } from "../../i18n";
import { useCommand } from "../../state/useCommand";
import { Section } from "../parts";

type Note = { ok: boolean; text: string } | null;

function NoteLine({ note }: { note: Note }) {
  if (!note) return null;
  return note.ok ? (
    <span className="save-note save-ok" role="status">
      {note.text}
    </span>
  ) : (
    <ErrorNote message={note.text} />
  );
}

const message = (err: unknown) => (err instanceof Error ? err.message : String(err));

export function DesktopTools() {
  const { t } = useI18n();
  const [url, setUrl] = useState("");
  const [repairNote, setRepairNote] = useState<Note>(null);
  const [openNote, setOpenNote] = useState<Note>(null);
  const [uploadNote, setUploadNote] = useState<Note>(null);
  const [programs, reloadPrograms] = useCommand(() => api.desktopLocalPrograms() as Promise<{ here?: string[]; cloud?: string[] }>);
  const [virt, reloadVirt] = useCommand(() => api.getVirtualization());

  const repair = () =>
    api.healDesktop().then(
      () => setRepairNote({ ok: true, text: t("desktopTab.repaired") }),
      (err: unknown) => setRepairNote({ ok: false, text: message(err) }),
    );
  const open = () => {
    const address = url.trim();
    if (!address) return;
    api.desktopOpenUrl({ url: address }).then(
      () => setOpenNote({ ok: true, text: t("desktopTab.opened", address) }),
      (err: unknown) => setOpenNote({ ok: false, text: message(err) }),
    );
  };
  const upload = async (e: ChangeEvent<HTMLInputElement>) => {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      const path = await api.uploadToSandbox({ name: file.name, dataB64: toBase64(bytes) });
      setUploadNote({ ok: true, text: t("desktopTab.uploaded", String(path)) });
    } catch (err) {
      setUploadNote({ ok: false, text: message(err) });
    }
  };
  const list = (items: string[] | undefined) => (items && items.length ? items.join(", ") : t("desktopTab.none"));

  return (
    <>
      <Section title={t("desktopTab.repairTitle")}>
        <div className="field">
          <div className="field-text">
            <p className="field-hint">{t("desktopTab.repairHint")}</p>
            <NoteLine note={repairNote} />
          </div>
          <button type="button" className="btn" onClick={() => void repair()} data-testid="desktop-repair">
            {t("desktop.repair")}
          </button>
        </div>
      </Section>
      <Section title={t("desktopTab.browser")}>
        <form
          className="field"
          onSubmit={(e) => {
            e.preventDefault();
            open();
          }}
        >
          <div className="field-text">
            <label htmlFor="desktop-url">{t("desktopTab.address")}</label>
            <NoteLine note={openNote} />
          </div>
          <div className="inline-row">
            <input id="desktop-url" className="input" type="url" placeholder="https://" value={url} onChange={(e) => setUrl(e.target.value)} />
            <button type="submit" className="btn" disabled={!url.trim()}>
              {t("desktopTab.open")}
            </button>
          </div>
        </form>
      </Section>
      <Section title={t("desktopTab.upload")}>
        <div className="field">
          <div className="field-text">
            <label htmlFor="desktop-upload">{t("desktopTab.uploadPick")}</label>
            <p className="field-hint">{t("desktopTab.uploadHint")}</p>
            <NoteLine note={uploadNote} />
          </div>
          <input id="desktop-upload" type="file" onChange={(e) => void upload(e)} data-testid="desktop-upload" />
        </div>
      </Section>
      <Section title={t("desktopTab.programs")}>
        <Loaded value={programs} onRetry={reloadPrograms}>
          {(p) => (
            <dl className="kv" data-testid="desktop-programs">
              <div className="kv-row">
                <dt>{t("desktopTab.here")}</dt>
                <dd>{list(p?.here)}</dd>
              </div>
              <div className="kv-row">
                <dt>{t("desktopTab.other")}</dt>
                <dd>{list(p?.cloud)}</dd>
              </div>
            </dl>
          )}
        </Loaded>
      </Section>
      <Section title={t("desktopTab.virt")}>
        <Loaded value={virt} onRetry={reloadVirt}>
          {(v) => <p data-testid="desktop-virt">{v === "ok" ? t("desktopTab.virtYes") : v === "off" ? t("desktopTab.virtNo") : t("desktopTab.virtUnknown")}</p>}
        </Loaded>
      </Section>
    </>
  );
}
