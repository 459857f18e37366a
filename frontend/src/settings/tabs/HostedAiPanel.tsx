// The hosted AI's place in the VELK Cloud settings: how model calls are paid (the plan or the
// user's own keys) and what the plan gives per dollar, as the cloud reports it.
import { useEffect, useState } from "react";
import * as api from "../../api/commands";
import { useI18n } from "../../i18n";
import { Section } from "../parts";

interface AiStatus {
  plan?: unknown;
  source?: unknown;
  own_keys?: unknown;
  tokens_per_usd?: unknown;
}

export function HostedAiPanel({ plan }: { plan: string }) {
  const { t, locale } = useI18n();
  // undefined while asking; null when the cloud gave nothing (the command never fails).
  const [status, setStatus] = useState<AiStatus | null | undefined>(undefined);

  useEffect(() => {
    let live = true;
    api.velkAiStatus().then(
      (s) => live && setStatus(s && typeof s === "object" ? (s as AiStatus) : null),
      () => live && setStatus(null),
    );
    return () => {
      live = false;
    };
    // The plan changing (a refresh or another sign-in) is when the answer may change.
  }, [plan]);

  if (status === undefined) return null;
  const tokens = typeof status?.tokens_per_usd === "number" && status.tokens_per_usd > 0 ? status.tokens_per_usd : 0;
  return (
    <Section title={t("cloud.ai")}>
      <div data-testid="cloud-ai">
        {status === null ? (
          <p className="muted">{t("cloud.aiNone")}</p>
        ) : (
          <>
            <p>{status.source === "own" ? t("cloud.aiSourceOwn") : t("cloud.aiSourceVelk")}</p>
            {tokens > 0 && <p className="muted">{t("cloud.aiTokens", Math.round(tokens).toLocaleString(locale))}</p>}
          </>
        )}
      </div>
    </Section>
  );
}
