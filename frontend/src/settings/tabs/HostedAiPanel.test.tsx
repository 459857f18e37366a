// @vitest-environment jsdom
// The hosted AI's place in the cloud settings: how calls are paid and what the plan gives, and a
// plain line when the cloud says nothing.
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { fakeCore } from "../testCore";
import { HostedAiPanel } from "./HostedAiPanel";

afterEach(cleanup);

describe("hosted AI panel", () => {
  it.each([
    [{ plan: "pro", source: "velk", own_keys: false, tokens_per_usd: 250000 }, ["paid through your VELK plan", "About 250,000 tokens per US dollar"]],
    [{ plan: "free", source: "own", own_keys: true, tokens_per_usd: 0 }, ["use your own API keys"]],
    [null, ["No information about the hosted AI right now."]],
  ])("shows %j", async (answer, expected) => {
    const calls = fakeCore({ velk_ai_status: () => [200, answer] });
    render(<HostedAiPanel plan="pro" />);
    const text = (await screen.findByTestId("cloud-ai")).textContent ?? "";
    for (const part of expected) expect(text).toContain(part);
    if (answer && !answer.tokens_per_usd) expect(text).not.toContain("tokens per US dollar");
    expect(calls.filter((c) => c.name === "velk_ai_status")).toHaveLength(1);
  });
});
