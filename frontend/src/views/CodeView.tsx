import * as api from "../api/commands";
import { EmptyState, Loaded } from "../components/States";
import { CodeIcon, FolderIcon } from "../components/icons";
import { useI18n } from "../i18n";
import { useCommand } from "../state/useCommand";

interface SessionSummary {
  id: string;
  title?: string;
  folder?: string;
  updated?: number;
  status?: string;
}

function asSessions(v: unknown): SessionSummary[] {
  return Array.isArray(v) ? v.filter((s): s is SessionSummary => !!s && typeof s === "object" && typeof (s as SessionSummary).id === "string") : [];
}

export default function CodeView() {
  const { t, locale } = useI18n();
  const [sessions, reload] = useCommand(async () => asSessions(await api.codeCall({ method: "sessions", params: {} })));
  return (
    <section className="page" aria-label={t("surface.code")} data-testid="code-view">
      <header className="page-head">
        <h1>{t("code.title")}</h1>
      </header>
      <div className="page-body">
        <Loaded value={sessions} onRetry={reload}>
          {(list) =>
            list.length === 0 ? (
              <EmptyState icon={<CodeIcon size={26} />} title={t("code.emptyTitle")} body={t("code.emptyBody")} />
            ) : (
              <ul className="rows">
                {list.map((s) => (
                  <li key={s.id} className="row">
                    <div className="row-main">
                      <span className="row-title">{s.title || s.id}</span>
                      <span className="row-sub">
                        <FolderIcon size={13} /> {s.folder}
                        {s.updated ? " · " + new Date(s.updated).toLocaleString(locale, { dateStyle: "short", timeStyle: "short" }) : ""}
                      </span>
                    </div>
                  </li>
                ))}
              </ul>
            )
          }
        </Loaded>
      </div>
    </section>
  );
}
