import type { BrowserPage } from "./browserPage";
import { bytesOf, randomHex } from "./hex";

// "proven"; "unproven" (a proof, but not this token's: this app started again with another);
// "foreign" (an answer with no proof at all: another program); or "unreachable"
// (nothing answered; one that never answers is given up on after a while).
export type ProofOutcome = "proven" | "unproven" | "foreign" | "unreachable";

// The page sends its token, or anything of the user's, only to a shell that has shown it
// holds that token: asked with a fresh challenge and no token, it answers HMAC-SHA256 keyed
// by the token over the label, this address and the challenge. Another program on this port
// (the app gone, or come back elsewhere) can make no such answer, and is sent nothing.
export function shellProof(page: BrowserPage, proofLabel: string) {
  const proofAnswered = (shown: string, challenge: string, answer: unknown): Promise<ProofOutcome> => {
    const given = answer && typeof (answer as { proof?: unknown }).proof === "string" ? (answer as { proof: string }).proof : "";
    const proof = /^[0-9a-f]{64}$/.test(given) ? given : "";
    if (!proof) return Promise.resolve("foreign");
    if (!shown || !(page.crypto && page.crypto.subtle)) return Promise.resolve("unproven");
    const text = new TextEncoder();
    const signed = text.encode(proofLabel + "\n" + page.location.host + "\n" + challenge + "\n");
    return page.crypto.subtle
      .importKey("raw", text.encode(shown), { name: "HMAC", hash: "SHA-256" }, false, ["verify"])
      .then((key) => page.crypto.subtle.verify("HMAC", key, bytesOf(proof), signed))
      .then(
        (good): ProofOutcome => (good ? "proven" : "unproven"),
        (): ProofOutcome => "unproven",
      );
  };
  return (shown: string): Promise<ProofOutcome> => {
    const challenge = randomHex(page.crypto, 32);
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), 15000);
    return page
      .fetch("/__orvel/prove?challenge=" + challenge, { cache: "no-store", credentials: "omit", signal: abort.signal })
      .then(
        (response): Promise<ProofOutcome> | ProofOutcome => {
          if (!response.ok) {
            if (response.body) response.body.cancel().catch(() => {});
            return "foreign";
          }
          return response
            .json()
            .catch(() => null)
            .then((answer) => proofAnswered(shown, challenge, answer));
        },
        (): ProofOutcome => "unreachable",
      )
      .finally(() => clearTimeout(timer));
  };
}
