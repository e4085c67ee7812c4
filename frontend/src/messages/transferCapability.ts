import type { OmbrelPairingState } from "../shell/commands/ombrelSyncCommands";

// The device server's addresses, most preferred first, each once.
export function discoveryBases(state: OmbrelPairingState | null | undefined): string[] {
  const server = state?.server;
  if (!server) return [];
  const transports = [...(server.transports ?? [])].sort((a, b) => (a.priority ?? 0) - (b.priority ?? 0)).map((transport) => transport.baseUrl);
  const seen = new Set<string>();
  return [server.localhostUrl, server.serverUrl, ...transports]
    .map((url) => (typeof url === "string" ? url.trim().replace(/\/+$/, "") : ""))
    .filter((url) => url && !seen.has(url) && seen.add(url));
}

function provesBlobTransfer(document: unknown): boolean {
  const endpoints = (document as { endpoints?: Record<string, unknown> } | null)?.endpoints;
  const manifest = endpoints?.blobManifest;
  const chunk = endpoints?.blobChunkTemplate;
  return typeof manifest === "string" && manifest.startsWith("/") && typeof chunk === "string" && chunk.startsWith("/") && chunk.includes("{blobId}") && chunk.includes("{index}");
}

// Whether some address of the device server advertises the blob routes a file transfer needs.
export async function probeTransferCapability(bases: string[], fetcher: typeof fetch = fetch): Promise<boolean> {
  for (const base of bases) {
    try {
      const response = await fetcher(`${base}/.well-known/vaskerune-continuity`, { headers: { accept: "application/json" } });
      if (response.ok && provesBlobTransfer(await response.json())) return true;
    } catch {
      // The next address may answer.
    }
  }
  return false;
}
