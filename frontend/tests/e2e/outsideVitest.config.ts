import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// For benchmark scripts run by vite-node: the helpers they share with the page tests import
// Vitest, which works only inside a Vitest run; here Vitest stands for a module that refuses use.
export default defineConfig({
  resolve: { alias: { vitest: fileURLToPath(new URL("./outsideVitest.ts", import.meta.url)) } },
});
