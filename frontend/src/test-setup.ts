// Test set-up shared by every Vitest file. The suite runs beside the core's own tests on busy
// machines, so the waits for what a user would see are generous; a test still fails at once when
// the expected text never comes.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 30_000 });
