export const portraitMotifs = ["orbit", "forge", "shield", "wave", "layers", "lens", "network", "archive"] as const;
export type PortraitMotif = (typeof portraitMotifs)[number];

export const portraitStoreKey = "orvel.identity-portraits.v1";
export const portraitChangeEvent = "orvel:identity-portrait-change";
export const portraitInputTypes = ["image/avif", "image/gif", "image/jpeg", "image/png", "image/webp"] as const;
export const portraitInputLimit = 2 * 1024 * 1024;
export const portraitTextLimit = 480_000;
export const portraitEdge = 320;

// 32-bit FNV-1a over UTF-16 code units.
export function fnv1a(text: string): number {
  let hash = 2166136261;
  for (let index = 0; index < text.length; index += 1) {
    hash ^= text.charCodeAt(index);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

const motifWords: [PortraitMotif, string[]][] = [
  ["forge", ["forge", "build", "engineer", "implement", "create"]],
  ["shield", ["proof", "review", "verify", "security", "guard"]],
  ["wave", ["message", "voice", "communicat", "quarn"]],
  ["layers", ["code", "runtime", "develop", "terminal"]],
  ["lens", ["research", "investigat", "search", "analyst"]],
  ["network", ["coordinate", "team", "route", "orchestrat"]],
  ["archive", ["memory", "archive", "record", "document"]],
  ["orbit", ["atlas", "navigate", "plan", "map"]],
];

export function portraitMotif(identityId: string, role: string | undefined): PortraitMotif {
  const words = `${identityId} ${role ?? ""}`.toLowerCase();
  for (const [motif, needles] of motifWords) if (needles.some((needle) => words.includes(needle))) return motif;
  return portraitMotifs[fnv1a(identityId) % portraitMotifs.length];
}

export function motifTurn(identityId: string): number {
  return (fnv1a(identityId) % 24) - 12;
}

export function portraitHue(identityId: string): number {
  return fnv1a(identityId) % 360;
}

export function runtimeMark(runtimeId: string | undefined): string | null {
  const id = (runtimeId ?? "").toLowerCase();
  if (id.includes("claude")) return "claude-code";
  if (id.includes("codex")) return "codex";
  if (id.includes("grok")) return "grok-cli";
  if (id.includes("hermes")) return "hermes";
  return null;
}

export const runtimeEmblemImages: Record<string, string> = {
  "claude-code": "/runtime-art/claude.png",
  codex: "/runtime-art/codex.png",
  "grok-cli": "/runtime-art/custom-runtime.png",
  hermes: "/runtime-art/hermes.png",
};

export function isPellionIdentity(identityId: string, displayName: string): boolean {
  const id = identityId.toLowerCase();
  return id === "pellion" || id === "agent.pellion" || displayName.toLowerCase() === "pellion";
}
