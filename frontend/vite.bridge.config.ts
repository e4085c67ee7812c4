import { defineConfig } from "vite";

// The scripts the shells run in their pages, built beside the page into its output, each one
// self-contained: the page bridge, and (mode "provider-sign-in") what the provider sign-in window
// runs in another site's page. A shell runs each inside a function that hands it its settings.
const scripts: Record<string, { entry: string; fileName: string }> = {
  "page-bridge": { entry: "src/shell/bridge/pageBridge/main.ts", fileName: "page-bridge.js" },
  "provider-sign-in": { entry: "src/shell/bridge/providerSignIn/main.ts", fileName: "provider-sign-in.js" },
};

export default defineConfig(({ mode }) => {
  const script = scripts[mode] ?? scripts["page-bridge"];
  return {
    publicDir: false,
    build: {
      outDir: "dist/bridge",
      emptyOutDir: false,
      copyPublicDir: false,
      lib: { entry: script.entry, formats: ["iife"], name: "orvelShellScript", fileName: () => script.fileName },
    },
  };
});
