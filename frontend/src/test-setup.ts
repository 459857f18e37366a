// Test set-up shared by every Vitest file. The suite runs beside the core's own tests on busy
// machines, so the waits for what a user would see are generous; a test still fails at once when
// the expected text never comes.
import { configure } from "@testing-library/react";
import { beforeEach } from "vitest";

configure({ asyncUtilTimeout: 30_000 });

// The code view keeps where the user was and the unsaved edits in the page's session storage; each
// test starts from a page that has kept nothing.
beforeEach(() => {
  try {
    globalThis.sessionStorage?.clear();
  } catch {
    // Only a page (jsdom) has the storage.
  }
});
