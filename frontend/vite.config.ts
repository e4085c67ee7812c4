import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import { artPlugin } from "./build/artPlugin";
import { patience, testLimit } from "./tests/patience";

const shellModules = ["shellCall", "shellEvent"];

// The shell call and event modules are imported lazily by the bridge, yet the page preloads them.
function preloadShellModules(): Plugin {
  return {
    name: "orvel-preload-shell-modules",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, context) {
        const bundle = context.bundle ?? {};
        return Object.values(bundle)
          .filter((chunk) => chunk.type === "chunk" && shellModules.includes(chunk.name) && !html.includes(`/${chunk.fileName}`))
          .map((chunk) => ({
            tag: "link",
            attrs: { rel: "modulepreload", crossorigin: "", href: `/${chunk.fileName}` },
            injectTo: "head" as const,
          }));
      },
    },
  };
}

function chunkFor(id: string): string | undefined {
  if (/node_modules\/(react|react-dom|scheduler)\//.test(id)) return "jsx-runtime";
  if (/node_modules\/lucide-react\/dist\/esm\/(createLucideIcon|Icon|context|shared\/|icons\/(copy|plus)\.mjs)/.test(id)) return "icon-base";
  if (/src\/shell\/kit\/|src\/styles\/ui\.css/.test(id)) return "ui";
  return undefined;
}

export default defineConfig({
  plugins: [react(), artPlugin(), preloadShellModules()],
  envPrefix: ["VITE_", "ORVEL_FRONTEND_"],
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    rollupOptions: { output: { manualChunks: chunkFor } },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    globalSetup: ["tests/browser/globalSetup.ts"],
    environment: "node",
    testTimeout: testLimit,
    hookTimeout: testLimit,
    // Page tests run side by side, each with its own Chromium: a poll waits with the shared patience.
    expect: { poll: { timeout: patience } },
  },
});
