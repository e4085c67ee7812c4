import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { previewInvoke } from "../../src/preview/previewBackend";
import { mockStateKey } from "../../src/preview/previewState";
import { stubWindow } from "./fakeWindow";

let page: ReturnType<typeof stubWindow>;

beforeEach(() => {
  page = stubWindow();
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("browser preview of Quarn's settings and the ORVEL Node graph", () => {
  it("keeps settings, refuses an uncatalogued model unless custom and never stores MCP secret values", async () => {
    const snapshot = await previewInvoke<any>("read_quarn_runtime_snapshot");
    expect(snapshot.identity.id).toBe("quarn");
    const { updatedAt: _ignored, ...settings } = snapshot.settings;
    await expect(previewInvoke("update_quarn_runtime_settings", { input: { ...settings, model: "not-listed", allowCustomModel: false } })).rejects.toThrow("not-listed");
    await previewInvoke("update_quarn_runtime_settings", { input: { ...settings, model: "not-listed", iterationLimit: 321, allowCustomModel: true } });
    await expect(previewInvoke<any>("read_quarn_runtime_snapshot")).resolves.toMatchObject({ settings: { model: "not-listed", iterationLimit: 321 } });

    await previewInvoke("save_quarn_mcp_server", { input: { name: "Echo", transport: "stdio", command: "node", args: [], env: { API_TOKEN: "preview-secret" }, preserveEnvKeys: [], url: "", enabled: true } });
    const stored = page.localStorage.getItem(mockStateKey)!;
    expect(stored).toContain("API_TOKEN");
    expect(stored).not.toContain("preview-secret");
  });

  it("suppresses and restores a profile fact", async () => {
    const suppressed = await previewInvoke<any>("suppress_memory_profile_fact", { request: { key: "preferred_name", reason: "user_suppressed" } });
    expect(suppressed.nodes.find((node: any) => node.nodeId === "profile_fact:preferred_name").suppressed).toBe(true);
    expect(suppressed.counts.suppressedFactCount).toBe(1);
    const restored = await previewInvoke<any>("restore_memory_profile_fact", { request: { key: "preferred_name", reason: "user_restored" } });
    expect(restored.counts.suppressedFactCount).toBe(0);
    await expect(previewInvoke("suppress_memory_profile_fact", { request: { key: "unknown", reason: "user_suppressed" } })).rejects.toThrow("Unknown profile fact unknown.");
  });
});
