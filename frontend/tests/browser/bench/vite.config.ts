import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// Page benchmarks run outside the test runner: the harness's few assertions get a stand-in.
export default defineConfig({
  resolve: { alias: { vitest: fileURLToPath(new URL("./vitestStandIn.ts", import.meta.url)) } },
});
