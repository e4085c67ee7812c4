import { readFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { ensureArtwork } from "../../build/artPlugin";

let root = "";
beforeAll(async () => {
  root = await ensureArtwork();
}, 180_000);

const read = (path: string) => readFileSync(join(root, path));

function pngInfo(bytes: Buffer) {
  expect(bytes.subarray(0, 8).toString("hex")).toBe("89504e470d0a1a0a");
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), hasAlpha: bytes[25] === 6 };
}

function jpegSize(bytes: Buffer) {
  expect(bytes.readUInt16BE(0)).toBe(0xffd8);
  let offset = 2;
  while (offset < bytes.length) {
    const marker = bytes.readUInt16BE(offset);
    const length = bytes.readUInt16BE(offset + 2);
    if (marker >= 0xffc0 && marker <= 0xffc2) return { height: bytes.readUInt16BE(offset + 5), width: bytes.readUInt16BE(offset + 7) };
    offset += 2 + length;
  }
  throw new Error("no frame header");
}

describe("artwork", () => {
  it("has every picture at its size and format", () => {
    const cases: [string, number, number, boolean][] = [
      ["orvel-os-logo.png", 1024, 1024, true],
      ["orvel-os-mark.png", 1024, 1024, true],
      ["orvel-industrial-bg.png", 1672, 941, false],
      ["orvel-industrial-bg-light.png", 1672, 941, false],
      ["orvel-industrial-bg-dark-v2.png", 1672, 941, false],
      ["orvel-industrial-bg-light-v2.png", 1672, 941, false],
      ["orvel-card-surface.png", 1254, 1254, false],
      ["orvel-card-surface-light.png", 1536, 1024, false],
      ["orvel-card-surface-dark-v2.png", 1536, 1024, false],
      ["orvel-card-surface-light-v2.png", 1536, 1024, false],
      ["orvel-lab-bright-dark.png", 1536, 1024, false],
      ["orvel-lab-porcelain-light.png", 1536, 1024, false],
      ["card-art/agents.png", 1774, 887, false],
      ["card-art/hermes.png", 1254, 1254, false],
      ["card-art/openclaw.png", 1254, 1254, false],
      ...["orvel-native", "agent-zero", "claude", "codex", "custom-runtime", "hermes", "openclaw", "openhands"].map(
        (name) => [`runtime-art/${name}.png`, 512, 512, true] as [string, number, number, boolean],
      ),
    ];
    for (const [path, width, height, hasAlpha] of cases) expect(pngInfo(read(path)), path).toEqual({ width, height, hasAlpha });
    for (const name of ["agents", "machines", "memory", "projects"]) {
      for (const variant of ["dark", "light"]) {
        const { width, height } = pngInfo(read(`card-art/${name}-${variant}.png`));
        expect(width / height, name).toBeGreaterThanOrEqual(1.45);
        expect(width / height, name).toBeLessThanOrEqual(2.01);
      }
    }
    expect(jpegSize(read("quarn-core-portrait.jpg"))).toEqual({ width: 1024, height: 1536 });
  });

  it("stores the shared pictures as identical bytes", () => {
    const shared = read("card-art/agents.png");
    for (const name of ["dashboards", "machines", "memory", "codex-cli", "agent-zero"]) expect(read(`card-art/${name}.png`).equals(shared), name).toBe(true);
    expect(read("orvel-os-logo.png").equals(read("orvel-os-mark.png"))).toBe(true);
    expect(read("card-art/agents-dark.png").equals(shared)).toBe(false);
  });

  it("has a favicon with 16, 32 and 48 pixel images", () => {
    const icon = read("favicon.ico");
    expect(icon.readUInt16LE(2)).toBe(1);
    const count = icon.readUInt16LE(4);
    const sizes = Array.from({ length: count }, (_, index) => icon[6 + index * 16]);
    expect(sizes).toEqual([16, 32, 48]);
  });
});
