import { describe, expect, it } from "vitest";
import { homeStatus } from "../../src/home/homeRules";
import { availabilityFailureText } from "../../src/pellion/presence/PellionPresenceHead";
import { failedForQuarnStore, quarnStoreRepairLabel, quarnStoreRepairText } from "../../src/pellion/presence/quarnStoreRefusal";
import { coverageFrom, coverageRowText } from "../../src/providers/providerCoverage";
import type { WorkspaceRepairStatus } from "../../src/shell/commands/workspaceCommands";
import type { WorkspaceSnapshot } from "../../src/shell/workspace";

const repairMode = (details: string[]): (() => Promise<WorkspaceRepairStatus>) => () =>
  Promise.resolve({ required: true, message: "ORVEL OS entered non-destructive repair mode; the workspace was not migrated.", details });
const ready = () => Promise.resolve({ required: false, message: "ORVEL OS workspace is ready.", details: [] });
const noStatus = () => Promise.reject(new Error("state not managed for field `state` on command `read_workspace_repair_status`"));
const missingState = "state not managed for field `state` on command `list_quarn_models`. You must call `.manage()` before using this command";

describe("a Quarn call that failed", () => {
  it.each([
    ["a row the store refused", "Quarn v4 row failed authentication: quarn_messages:m-1", ready, true],
    ["a value that failed closed", new Error("Quarn field authentication failed closed"), noStatus, true],
    ["an unfinished binding", { message: "Quarn account-bound crypto migration state is incomplete" }, ready, true],
    ["a start stopped for the store", missingState, repairMode([quarnStoreRepairText]), true],
    ["a start stopped for something else", missingState, repairMode(["workspace_repair_required: backup"]), false],
    ["a provider failure", "pellion runtime host unavailable", ready, false],
    ["a provider text naming Quarn further on", "provider said: Quarn v4 row", noStatus, false],
  ])("%s", async (_name, rejection, readStatus, store) => {
    await expect(failedForQuarnStore(rejection, readStatus)).resolves.toBe(store);
  });

  it("is said without a table or row, and the provider's words stay as they were", () => {
    for (const words of [quarnStoreRepairText, quarnStoreRepairLabel]) expect(words).not.toMatch(/quarn_|v4 row|provider/i);
    expect(availabilityFailureText).toBe("Pellion could not refresh model availability. Open Settings and verify the provider, then try again.");
  });
});

describe("the Overview and Settings when the store needs repair", () => {
  const snapshot = { provider: { assistantAvailable: true, provider: "OpenAI" } } as unknown as WorkspaceSnapshot;

  it("name the store, not the provider", () => {
    const refused = coverageFrom(true, null, null, null, "OpenAI", true);
    expect(homeStatus(snapshot, refused)).toMatchObject({ core: quarnStoreRepairLabel, coreReady: false });
    expect(coverageRowText(true, refused)).toBe(`Ready for Pellion · ${quarnStoreRepairLabel}`);
    expect(coverageRowText(false, coverageFrom(false, null, null, null, "", true))).toBe(quarnStoreRepairLabel);
  });

  it("keep the provider's words when Quarn failed for the provider", () => {
    const failed = coverageFrom(true, null, null, null, "OpenAI");
    expect(homeStatus(snapshot, failed)).toMatchObject({ core: "ORVEL Core ready for Pellion", coreReady: false });
    expect(coverageRowText(true, failed)).toBe("Ready for Pellion");
  });
});
