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
    // A test worker that has not started within a minute fails its files, and on a loaded machine
    // starting one is slow: threads start without a process of their own (a quarter of the system
    // time of forks under load), and half the cores' workers do not crowd each other out.
    pool: "threads",
    maxWorkers: Math.max(2, Math.floor(availableParallelism() / 2)),
  },
});
