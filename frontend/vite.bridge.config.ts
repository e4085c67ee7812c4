import { defineConfig } from "vite";

// The page bridge, built beside the page into its output as one self-contained script: the
// shells run it before any of the page's own, inside a function that hands it their settings.
export default defineConfig({
  publicDir: false,
  build: {
    outDir: "dist/bridge",
    emptyOutDir: false,
    copyPublicDir: false,
    lib: {
      entry: "src/shell/bridge/pageBridge/main.ts",
      formats: ["iife"],
      name: "orvelPageBridge",
      fileName: () => "page-bridge.js",
    },
  },
});
