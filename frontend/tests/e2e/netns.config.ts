import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import { patience, testLimit } from "../patience";

// The run inside a network namespace: end-to-end files only, against the core's embedded
// front end, so the page tests' own build (and its shared output folder) stays untouched.
export default defineConfig({
  root: resolve(dirname(fileURLToPath(import.meta.url)), "..", ".."),
  test: {
    include: ["tests/e2e/**/*.test.ts"],
    environment: "node",
    testTimeout: testLimit,
    hookTimeout: testLimit,
    expect: { poll: { timeout: patience } },
  },
});
