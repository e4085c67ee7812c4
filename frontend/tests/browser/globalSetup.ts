import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const testDist = join(frontend, "test-output", "dist");

// The page tests run against a production build of their own, like the one the shell embeds.
export default function setup() {
  const env = { ...process.env };
  delete env.NODE_ENV;
  delete env.VITEST;
  const result = spawnSync(process.execPath, [join(frontend, "node_modules", "vite", "bin", "vite.js"), "build", "--outDir", testDist, "--emptyOutDir", "--logLevel", "warn"], {
    cwd: frontend,
    env,
    encoding: "utf8",
  });
  if (result.status !== 0) throw new Error(`front-end build for the page tests failed:\n${result.stdout}\n${result.stderr}`);
}
