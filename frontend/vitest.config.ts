import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { availableParallelism } from "node:os";

export default defineConfig({
  plugins: [react()],
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test-setup.ts"],
    testTimeout: 90_000,
    // A test worker that has not started within a minute fails its files, and starting one is
    // slow on a loaded machine: half the cores' workers start (and run) without crowding it out.
    maxWorkers: Math.max(2, Math.floor(availableParallelism() / 2)),
  },
});
