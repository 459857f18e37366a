import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build output is embedded into the program; it must run under a policy that admits
// scripts and styles only from the page's own origin (no inline scripts, no CDNs).
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    target: "es2022",
    sourcemap: false,
    rollupOptions: {
      output: {
        // Shared code in one script of its own: the core client, the texts and the components.
        manualChunks(id: string) {
          if (id.includes("/src/components/MenuSelect")) return "MenuSelect";
          if (id.includes("node_modules/react") || id.includes("node_modules/scheduler")) return "ui";
          if (/\/src\/(api|i18n|components|state)\//.test(id)) return "ui";
          return undefined;
        },
      },
    },
  },
});
