import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const here = dirname(fileURLToPath(import.meta.url));
const artSources = join(here, "art");
const artRoot = join(here, "..", ".art");
export const artOutput = join(artRoot, "public");

function sourceDigest(): string {
  const hash = createHash("sha256");
  for (const name of readdirSync(artSources).sort()) hash.update(name).update(readFileSync(join(artSources, name)));
  return hash.digest("hex");
}

// Draws the pictures once per change of their recipes and serves them as the public folder.
export async function ensureArtwork(): Promise<string> {
  const digest = sourceDigest();
  const stamp = join(artRoot, "digest");
  if (existsSync(stamp) && readFileSync(stamp, "utf8") === digest) return artOutput;
  const { renderArtwork } = await import("./art/artwork");
  rmSync(artRoot, { recursive: true, force: true });
  for (const file of renderArtwork()) {
    const target = join(artOutput, file.path);
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, file.bytes);
  }
  writeFileSync(stamp, digest);
  return artOutput;
}

export function artPlugin(): Plugin {
  return {
    name: "orvel-artwork",
    async config() {
      return { publicDir: await ensureArtwork() };
    },
  };
}
