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

export type TransferCapability = "proven" | "missing" | "unreadable";

// Whether some address of the device server advertises the blob routes a file transfer needs.
// "missing" needs an answer that disproves it; when no address can be read from this page at all
// (the device server refuses cross-origin pages and sends no CORS headers), nothing is disproved
// and the transfer goes ahead: the file is stored and queued on this desktop either way.
export async function probeTransferCapability(bases: string[], fetcher: typeof fetch = fetch): Promise<TransferCapability> {
  let answered = false;
  for (const base of bases) {
    try {
      const response = await fetcher(`${base}/.well-known/vaskerune-continuity`, { headers: { accept: "application/json" } });
      answered = true;
      if (response.ok && provesBlobTransfer(await response.json().catch(() => null))) return "proven";
    } catch {
      // The next address may answer.
    }
  }
  return answered ? "missing" : "unreadable";
}
