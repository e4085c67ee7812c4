import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const frontend = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const testDist = join(frontend, "test-output", "dist");
export const conversationDist = join(frontend, "test-output", "conversation-dist");

function viteBuild(extra: string[], outDir: string, what: string): Promise<void> {
  const env = { ...process.env };
  delete env.NODE_ENV;
  delete env.VITEST;
  const vite = join(frontend, "node_modules", "vite", "bin", "vite.js");
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [vite, "build", ...extra, "--outDir", outDir, "--emptyOutDir", "--logLevel", "warn"], {
      cwd: frontend,
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));
    child.on("error", reject);
    child.on("close", (code) => (code === 0 ? resolve() : reject(new Error(`${what} build failed:\n${output}`))));
  });
}

// The page tests run against production builds of their own, made once before any
// test file starts: the app as the shell embeds it, and the conversation mounted
// alone on a page of its own.
export default async function setup() {
  await Promise.all([
    viteBuild([], testDist, "front-end build for the page tests"),
    viteBuild([join(frontend, "tests", "browser", "conversationPage"), "--config", join(frontend, "vite.config.ts")], conversationDist, "conversation page"),
  ]);
}
