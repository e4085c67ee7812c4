import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { previewDelayMs, previewInvoke } from "../../src/preview/previewBackend";
import { fnv1aHex, indexNotes } from "../../src/preview/noteIndex";
import { mockStateKey, pairingContractId, previewMemoryContentsKey } from "../../src/preview/previewState";
import { stubWindow } from "./fakeWindow";

let page: ReturnType<typeof stubWindow>;

beforeEach(() => {
  page = stubWindow();
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("browser preview backend", () => {
  it("answers no sooner than 200 ms and names unsupported commands", async () => {
    vi.useFakeTimers();
    let answered = false;
    const answer = previewInvoke("bootstrap_workspace").then(() => (answered = true));
    await vi.advanceTimersByTimeAsync(previewDelayMs - 1);
    expect(answered).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await answer;
    expect(answered).toBe(true);
    vi.useRealTimers();
    await expect(previewInvoke("pellion_runtime_hosts")).rejects.toThrow("Unsupported mock command: pellion_runtime_hosts");
  });

  it("starts signed out with the unconfigured provider and persists changes", async () => {
    const state = await previewInvoke<any>("bootstrap_workspace");
    expect(state.account).toMatchObject({ signedIn: false, status: "signed_out" });
    expect(state.provider).toMatchObject({ configured: false, status: "not_configured", assistantAvailable: false });
    await previewInvoke("skip_provider_setup");
    expect(JSON.parse(page.localStorage.getItem(mockStateKey)!).provider.status).toBe("skipped");
  });

  it("refuses a second agent key and stale revisions", async () => {
    const minted = await previewInvoke<any>("mint_node_agent_key", { input: { agentId: "agent.scout" } });
    expect(minted.revealedKey).toMatch(/^orvel_node_preview_[0-9a-f]{32}$/);
    await expect(previewInvoke("mint_node_agent_key", { input: { agentId: "agent.scout" } })).rejects.toThrow("This preview already has a key for that agent.");
    await expect(previewInvoke("revoke_node_agent_key", { input: { keyId: minted.key.keyId, expectedRevision: 2 } })).rejects.toThrow("Agent key changed; refresh and retry.");
    const regenerated = await previewInvoke<any>("regenerate_node_agent_key", { input: { keyId: minted.key.keyId, expectedRevision: 1 } });
    expect(regenerated.key).toMatchObject({ revision: 2, status: "active" });
    const revoked = await previewInvoke<any>("revoke_node_agent_key", { input: { keyId: minted.key.keyId, expectedRevision: 2 } });
    expect(revoked.key).toMatchObject({ revision: 3, status: "revoked" });
  });

  it("loads a state saved with a legacy sync contract under the pairing contract", async () => {
    page.localStorage.setItem(
      mockStateKey,
      JSON.stringify({ account: { signedIn: true, accountId: 7 }, ombrelSync: { contractId: "ombrel.desktop.continuation.v1", status: "old", domains: [] } }),
    );
    const state = await previewInvoke<any>("bootstrap_workspace");
    expect(state.account).toMatchObject({ signedIn: true, accountId: 7 });
    expect(state.ombrelSync.contractId).toBe(pairingContractId);
    expect(state.ombrelSync.companionRoute).toBe("/android/sync-contract");
    expect(state.ombrelSync.domains).toHaveLength(4);
    expect(state.agentSeats).toHaveLength(2);
  });

  it("refuses to save a memory file with a stale hash and changes nothing", async () => {
    page.localStorage.setItem(previewMemoryContentsKey, JSON.stringify({ "ORVEL_OS/memory/vault/a.md": "# A\n" }));
    await previewInvoke("sync_memory_vault");
    const read = await previewInvoke<any>("read_memory_file", { input: { path: "a.md" } });
    await expect(previewInvoke("save_memory_file", { input: { path: "a.md", content: "changed", previousHash: "preview-00000000" } })).rejects.toThrow(
      "Memory file changed after it was loaded. Sync the vault before saving.",
    );
    expect(JSON.parse(page.localStorage.getItem(previewMemoryContentsKey)!)["ORVEL_OS/memory/vault/a.md"]).toBe("# A\n");
    const saved = await previewInvoke<any>("save_memory_file", { input: { path: "a.md", content: "changed", previousHash: read.hash } });
    expect(saved.hash).not.toBe(read.hash);
  });

  it("returns no candidates for a cancelled network scan", async () => {
    vi.useFakeTimers();
    const scan = previewInvoke<any>("scan_local_network", { input: { scanId: "scan-1" } });
    // The scan is under way when the cancel comes.
    await vi.advanceTimersByTimeAsync(previewDelayMs + 1);
    const cancelled = previewInvoke("cancel_local_network_scan", { input: { scanId: "scan-1" } });
    await vi.runAllTimersAsync();
    await cancelled;
    await expect(scan).resolves.toMatchObject({ status: "cancelled", candidates: [] });
  });

  it("validates provider set-up", async () => {
    await expect(previewInvoke("save_provider_setup", { input: { provider: "Custom", method: "oauth" } })).rejects.toThrow(
      "OAuth setup requires authorization URL, token URL, client ID, and redirect URI.",
    );
    const state = await previewInvoke<any>("save_provider_setup", { input: { provider: "OpenAI", method: "oauth" } });
    const url = new URL(state.provider.oauthAuthUrl);
    expect(url.searchParams.get("code_challenge_method")).toBe("S256");
    expect(url.searchParams.get("originator")).toBe("ombrel-summit");
    expect(state.provider).toMatchObject({ status: "oauth_pending", oauthListenerReady: true });
    await expect(previewInvoke("complete_provider_oauth", { input: { codeOrCallback: "  " } })).rejects.toThrow("Paste an OAuth callback URL or authorization code.");
    const keyed = await previewInvoke<any>("save_provider_setup", { input: { provider: "OpenRouter", method: "api_key", apiKey: "sk-test" } });
    expect(keyed.provider).toMatchObject({ configured: true, assistantAvailable: true, credentialRef: "mock-provider:openrouter" });
    expect(JSON.stringify(keyed)).not.toContain("sk-test");
  });

  it("does not sign in on a reply without a session", async () => {
    vi.stubGlobal("fetch", async () => new Response("<!doctype html><title>ORVEL OS</title>", { status: 200 }));
    await expect(previewInvoke("sign_in_account", { input: { handle: "ada@example.org", password: "pw" } })).rejects.toThrow("Vaskerune request failed with 200");
    vi.stubGlobal("fetch", async () => Response.json({ error: { detail: "Wrong password." } }, { status: 401 }));
    await expect(previewInvoke("sign_in_account", { input: { handle: "ada@example.org", password: "pw" } })).rejects.toThrow("Wrong password.");
    vi.stubGlobal("fetch", async () => Response.json({ access_token: "t", account: { id: 9, email: "ada@example.org", username: "ada" } }));
    const state = await previewInvoke<any>("sign_in_account", { input: { handle: "ada@example.org", password: "pw" } });
    expect(state.account).toMatchObject({ signedIn: true, accountId: 9, displayName: "ada", authorityRevision: 1 });
    expect(JSON.stringify(state)).not.toContain('"t"');
  });

  it("refuses canonical memory mutations and desktop-only user commands", async () => {
    await expect(previewInvoke("write_memory_record")).rejects.toThrow("Canonical memory mutations require the authenticated desktop runtime.");
    await expect(previewInvoke("add_user_profile")).rejects.toThrow("Users require the installed ORVEL OS desktop app.");
  });
});

describe("vault note indexing", () => {
  it("hashes with 32-bit FNV-1a", () => {
    expect(fnv1aHex("")).toBe("811c9dc5");
    expect(fnv1aHex("a")).toBe("e40c292c");
    expect(fnv1aHex("foobar")).toBe("bf9cf968");
  });

  it("reads titles, links, tags, front matter and backlinks", () => {
    const notes = indexNotes([
      { relativePath: "ideas/Plan.md", text: "---\nstatus: draft\n\n---\n# Launch plan\nSee [[Quarn|the agent]] and [[Missing#part]] #orvel #project/alpha\n![shot](img.png)" },
      { relativePath: "Quarn.md", text: "Works with agent hermes. [[Launch plan]]" },
    ]);
    expect(notes.map((note) => note.title)).toEqual(["Launch plan", "Quarn"]);
    const [plan, quarn] = notes;
    expect(plan).toMatchObject({ id: "note-ideas-plan-md", links: ["Quarn", "Missing"], tags: ["orvel", "project/alpha"], frontMatter: ["status: draft"], attachments: ["img.png"] });
    expect(plan.backlinks).toEqual(["Quarn"]);
    expect(quarn.backlinks).toEqual(["Launch plan"]);
    expect(quarn.agentRefs).toContain("hermes");
  });
});
