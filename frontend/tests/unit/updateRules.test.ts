import { describe, expect, it } from "vitest";
import {
  attemptMarker,
  autoUpdatesEnabled,
  creepProgress,
  installerEntry,
  isNewerVersion,
  manifestVerificationText,
  shortHash,
  storedChannel,
} from "../../src/settings/updateRules";
import { createMaintenanceCommands, type UpdateManifest } from "../../src/shell/commands/maintenanceCommands";

const hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

describe("update version compare", () => {
  it("compares dot-separated parts as integers against the current version", () => {
    const cases: [string | null | undefined, boolean][] = [
      ["0.2.10", true],
      ["0.3", true],
      ["1", true],
      ["0.2.8-beta", false], // "8-beta" is not a number, so it counts as 0
      ["0.2.7.0", false],
      ["0.2.7", false],
      ["0.2.6", false],
      ["0.2", false],
      ["0.10.0", true],
      ["v1.0", false], // "v1" counts as 0
      ["", false],
      ["  ", false],
      [null, false],
      [undefined, false],
    ];
    for (const [candidate, newer] of cases) expect(isNewerVersion(candidate, "0.2.7"), String(candidate)).toBe(newer);
    expect(isNewerVersion("0.2.7.1", "0.2.7")).toBe(true);
    expect(isNewerVersion("0.2.7", "0.2.10")).toBe(false);
  });
});

describe("installer entry", () => {
  it("prefers the listed linux-x64 package, then a top-level package for Linux", () => {
    const listed = { url: "https://dl/a.exe", sha256: hash, fileName: "a.exe" };
    const cases: [string, UpdateManifest, unknown][] = [
      ["listed", { version: "0.3.0", url: "https://dl/top.exe", platforms: { "linux-x64": listed } }, listed],
      ["listed without url falls to top", { version: "0.3.0", url: "https://dl/top.exe", package: "top.exe", platforms: { "linux-x64": { sha256: hash } } }, { url: "https://dl/top.exe", sha256: undefined, size: undefined, sizeBytes: undefined, fileName: "top.exe", package: "top.exe" }],
      ["platform Linux", { version: "0.3.0", platform: " Linux ", url: "https://dl/l.run", fileName: "l.run", size: "12 MB", sizeBytes: 12 }, { url: "https://dl/l.run", sha256: undefined, size: "12 MB", sizeBytes: 12, fileName: "l.run", package: undefined }],
      ["a Windows package only", { version: "0.3.0", url: "https://dl/top.exe", platforms: { "windows-x64": listed } , platform: "windows-x64" }, null],
      ["platform linux-x64", { version: "0.3.0", platform: "LINUX-X64", url: "https://dl/x.exe" }, { url: "https://dl/x.exe", sha256: undefined, size: undefined, sizeBytes: undefined, fileName: undefined, package: undefined }],
      ["another platform", { version: "0.3.0", platform: "macos-arm64", url: "https://dl/m.dmg" }, null],
      ["no url", { version: "0.3.0", sha256: hash }, null],
      ["blank url", { version: "0.3.0", url: "  " }, null],
    ];
    for (const [name, manifest, expected] of cases) expect(installerEntry(manifest), name).toEqual(expected);
    expect(installerEntry(null)).toBeNull();
  });

  it("words the verification by what the entry publishes", () => {
    expect(manifestVerificationText({ version: "0.3.0", platforms: { "linux-x64": { url: "https://dl/a.exe", sha256: hash } } }, "downloads.example")).toBe(
      "Linux x64 installer verified by SHA-256 9f86d081...b0f00a08.",
    );
    expect(manifestVerificationText({ version: "0.3.0", url: "https://dl/a.exe" }, "downloads.example")).toBe(
      "Manifest loaded from downloads.example. Linux installer checksum is not published yet.",
    );
    expect(manifestVerificationText({ version: "0.3.0", platform: "windows", url: "https://dl/a.exe", sha256: hash }, "downloads.example")).toBe(
      "Manifest loaded, but no Linux x64 installer entry was found.",
    );
  });

  it("shortens only hashes longer than 18 characters", () => {
    expect(shortHash("0123456789abcdef01")).toBe("0123456789abcdef01");
    expect(shortHash("0123456789abcdef012")).toBe("01234567...bcdef012");
  });
});

describe("update overlay and preferences", () => {
  it("creeps from 8 to 92 and no further, leaving a value set above it alone", () => {
    const seen = [8];
    for (let tick = 0; tick < 40; tick += 1) seen.push(creepProgress(seen[seen.length - 1]));
    expect(seen.slice(0, 12)).toEqual([8, 15, 22, 29, 36, 43, 47, 51, 55, 59, 63, 67]);
    expect(Math.max(...seen)).toBe(92);
    expect(seen[seen.length - 1]).toBe(92);
    for (let index = 1; index < seen.length; index += 1) expect(seen[index]).toBeGreaterThanOrEqual(seen[index - 1]);
    expect(creepProgress(91)).toBe(92);
    expect(creepProgress(96)).toBe(96);
  });

  it("reads the stored preferences and marks an attempt by both versions", () => {
    expect([null, "true", "", "no"].map(autoUpdatesEnabled)).toEqual([true, true, true, true]);
    expect(autoUpdatesEnabled("false")).toBe(false);
    expect([null, "Preview", "Development", "stable", "Nightly"].map(storedChannel)).toEqual(["Stable", "Preview", "Development", "Stable", "Stable"]);
    expect(attemptMarker("0.3.0")).toBe("0.2.7->0.3.0");
    expect(attemptMarker("")).toBe("0.2.7->unknown");
    expect(attemptMarker(undefined, "0.2.8")).toBe("0.2.8->unknown");
  });
});

describe("maintenance wrappers", () => {
  it("send the update address and pass start fresh and wipe through the desktop-only wrappers", async () => {
    const sent: [string, unknown][] = [];
    const system = {
      startFreshApp: async (input: Record<string, unknown>) => (sent.push(["start_fresh_app", input]), { receiptId: "r1", backupPath: "/b", backupSha256: hash, sqliteIntegrity: "ok", cleared: [] }),
      wipeEverything: async (input: Record<string, unknown>) => (sent.push(["wipe_everything", input]), { backupPath: "/b" }),
    };
    const commands = createMaintenanceCommands(async (command, args) => (sent.push([command, args]), null) as never, system);
    await commands.checkUpdateManifest("https://dl/latest.json");
    await commands.installUpdateFromManifest("https://dl/latest.json");
    await expect(commands.startFreshApp({ confirm: "RESET", clearQuarn: true, clearMemory: false })).resolves.toMatchObject({ backupPath: "/b" });
    await commands.wipeEverything({ confirm: "WIPE" });
    expect(sent).toEqual([
      ["check_update_manifest", { url: "https://dl/latest.json" }],
      ["install_update_from_manifest", { url: "https://dl/latest.json" }],
      ["start_fresh_app", { confirm: "RESET", clearQuarn: true, clearMemory: false }],
      ["wipe_everything", { confirm: "WIPE" }],
    ]);
  });
});
