// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeCore } from "../testCore";
import { closeEvents, setEventSourceFactory } from "../../api/events";
import { SkillsPanels } from "./SkillsPanels";


const skill = { slug: "weekly", name: "Weekly", description: "Fridays", source: "agent", body: "b", files: [], updated: 1, pending: true, package: null };
const preview = {
  name: "Report",
  description: "Writes reports",
  text: "---\nname: Report\n---\nbody",
  files: ["manifest.json", "SIGNATURE"],
  url: "https://github.com/a/b/tree/main/report",
  package: { version: "1", author: "a", authorKey: "k", permissions: ["read"], domains: [], digest: "d", signed: "valid", reviewed: false, revoked: false },
  digest: "all-files",
  existing: { slug: "report", name: "Report", source: "user" },
};

afterEach(() => {
  closeEvents();
  setEventSourceFactory(() => ({ onmessage: null, onerror: null, onopen: null, close() {} }));
  cleanup();
  vi.restoreAllMocks();
});

describe("skills panels", () => {
  it("approves, votes, previews and installs with the preview's digest after asking to replace", async () => {
    const calls = fakeCore({
      list_skills: () => [200, [skill]],
      skill_ratings: () => [200, { votes: {}, totals: {} }],
      approve_skill: () => [200, { ...skill, pending: false }],
      rate_skills: () => [200, null],
      skill_preview: () => [200, preview],
      skill_install: () => [200, { ...skill, slug: "report", name: "Report" }],
      skills_trash: () => [200, [{ id: "old-1", slug: "old", name: "Old", deleted: 1 }]],
      skills_restore: () => [200, null],
      skills_review_estimate: () => [200, { cost_usd: null, model: "m", skills: 1 }],
    });
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(true);
    render(<SkillsPanels />);
    await screen.findByTestId("skill");
    fireEvent.click(screen.getByRole("button", { name: "Approve" }));
    await waitFor(() => expect(calls.find((c) => c.name === "approve_skill")?.args).toEqual({ slug: "weekly" }));
    fireEvent.click(screen.getByRole("button", { name: "Good" }));
    await waitFor(() => expect(calls.find((c) => c.name === "rate_skills")?.args).toEqual({ id: "skill-weekly", slugs: ["weekly"], up: true }));

    fireEvent.change(screen.getByTestId("skill-url"), { target: { value: preview.url } });
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    await screen.findByTestId("skill-preview");
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await waitFor(() =>
      expect(calls.find((c) => c.name === "skill_install")?.args).toEqual({ url: preview.url, expected: preview.text, digest: "all-files", replace: true }),
    );
    expect(confirm).toHaveBeenCalledWith(expect.stringContaining("from user"));
    expect(await screen.findByText("Installed: Report")).toBeTruthy();

    fireEvent.click(await screen.findByRole("button", { name: "Restore" }));
    await waitFor(() => expect(calls.find((c) => c.name === "skills_restore")?.args).toEqual({ id: "old-1" }));
  });

  it("does not install when the user keeps the other skill", async () => {
    const calls = fakeCore({
      list_skills: () => [200, []],
      skill_ratings: () => [200, { votes: {}, totals: {} }],
      skill_preview: () => [200, preview],
      skills_trash: () => [200, []],
      skills_review_estimate: () => [200, { cost_usd: 0.25, model: "m", skills: 0 }],
    });
    vi.spyOn(window, "confirm").mockReturnValue(false);
    render(<SkillsPanels />);
    expect(await screen.findByText(/about \$0\.25/)).toBeTruthy();
    fireEvent.change(screen.getByTestId("skill-url"), { target: { value: preview.url } });
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    fireEvent.click(await screen.findByRole("button", { name: "Install" }));
    expect(calls.some((c) => c.name === "skill_install")).toBe(false);
  });

  it("writes a new skill with an empty slug and shows the core's refusal of a name already taken", async () => {
    let saved = 0;
    const calls = fakeCore({
      list_skills: () => [200, saved > 0 ? [{ ...skill, slug: "weekly-mail", name: "Weekly Mail", source: "user", pending: false }] : []],
      skill_ratings: () => [200, { votes: {}, totals: {} }],
      save_skill: () =>
        ++saved === 1 ? [200, { ...skill, slug: "weekly-mail", name: "Weekly Mail", source: "user" }] : [422, { error: 'A skill "Weekly Mail" already exists (user); choose another name.' }],
      skills_trash: () => [200, []],
      skills_review_estimate: () => [200, { cost_usd: null, model: "m", skills: 0 }],
    });
    render(<SkillsPanels />);
    await screen.findByText(/No skills yet/);
    const write = () => {
      fireEvent.click(screen.getByRole("button", { name: "New skill" }));
      const editor = screen.getByTestId("skill-editor");
      fireEvent.change(within(editor).getByLabelText("Name"), { target: { value: "Weekly Mail" } });
      fireEvent.change(within(editor).getByLabelText("When it fits"), { target: { value: "Fridays" } });
      fireEvent.change(within(editor).getByLabelText("Instructions (Markdown)"), { target: { value: "Send the mail." } });
      fireEvent.click(within(editor).getByRole("button", { name: "Save" }));
    };
    write();
    await waitFor(() =>
      expect(calls.find((c) => c.name === "save_skill")?.args).toEqual({ slug: "", name: "Weekly Mail", description: "Fridays", body: "Send the mail." }),
    );
    expect(await screen.findByTestId("skill")).toBeTruthy();
    expect(screen.queryByTestId("skill-editor")).toBeNull();

    write();
    expect(await screen.findByText(/A skill "Weekly Mail" already exists \(user\); choose another name\./)).toBeTruthy();
    expect(screen.getByTestId("skill-editor")).toBeTruthy();
  });

  it("hands a signed package to the cloud's review and offers nothing for an unsigned one", async () => {
    let shown = preview;
    const calls = fakeCore({
      list_skills: () => [200, []],
      skill_ratings: () => [200, { votes: {}, totals: {} }],
      skill_preview: () => [200, shown],
      skill_submit: () => [200, "pending"],
      skills_trash: () => [200, []],
      skills_review_estimate: () => [200, { cost_usd: 0.25, model: "m", skills: 0 }],
    });
    render(<SkillsPanels />);
    fireEvent.change(screen.getByTestId("skill-url"), { target: { value: preview.url } });
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    fireEvent.click(await screen.findByRole("button", { name: "Submit for review" }));
    expect(await screen.findByText("Sent to the review: pending")).toBeTruthy();
    expect(calls.find((c) => c.name === "skill_submit")?.args).toEqual({ url: preview.url });

    shown = { ...preview, package: { ...preview.package, signed: "invalid" } };
    fireEvent.change(screen.getByTestId("skill-url"), { target: { value: preview.url + "2" } });
    fireEvent.click(screen.getByRole("button", { name: "Preview" }));
    await screen.findByTestId("skill-preview");
    expect(screen.queryByRole("button", { name: "Submit for review" })).toBeNull();
  });
});
