import { describe, expect, it } from "vitest";
import { createOmbrelClient } from "../../src/sync/ombrelClient";
import { normaliseSession, normaliseSummary, publicHttpsOrigin, qrTextOf, readinessOf } from "../../src/sync/ombrelRecords";
import { absoluteDate, countdownText, groupStreamGaps, pairingEvident, relativeTime, setupCodeDisplay } from "../../src/sync/syncRules";
import { mergeSignals, signalsOf } from "../../src/sync/companionRules";
import type { InvokeFn } from "../../src/shell/bridge/commandBridge";

describe("Ombrel pairing records", () => {
  it("keeps only public HTTPS origins", () => {
    const cases: [string, string | null][] = [
      ["https://desk.tail1234.ts.net/android/pair?x=1#y", "https://desk.tail1234.ts.net"],
      ["https://192.168.1.20:1456/", "https://192.168.1.20:1456"],
      ["https://127.0.0.1:1456", null],
      ["https://127.8.9.10", null],
      ["https://[::1]:1456", null],
      ["https://localhost", null],
      ["https://app.localhost", null],
      ["https://0.0.0.0", null],
      ["http://desk.tail1234.ts.net", null],
      ["not a url", null],
    ];
    for (const [address, origin] of cases) expect(publicHttpsOrigin(address), address).toBe(origin);
  });

  it("builds the QR text from the setup code and the public server, in the phone's parameter order", () => {
    expect(qrTextOf({ setupCode: "AB12", serverUrl: "https://desk.example.net/path" })).toBe(
      "ombrel://pair/orvel?protocolId=orvel.os.ombrel.pairing.v1&version=1&messageType=bootstrap&u=https%3A%2F%2Fdesk.example.net&c=AB12",
    );
    expect(qrTextOf({ setupCode: "AB12", serverUrl: "https://127.0.0.1:1456" })).toBe("");
    expect(qrTextOf({ code: "AB12", serverUrl: "http://desk.example.net" })).toBe("");
    // The core's own text wins over a built one.
    expect(normaliseSession({ qrPayloadText: "ombrel://pair/orvel?c=X", setupCode: "AB12", serverUrl: "https://desk.example.net" }).qrPayloadText).toBe("ombrel://pair/orvel?c=X");
    const built = normaliseSession({ setupCode: "AB12", serverUrl: "https://desk.example.net", expiresAt: "2026-12-18T10:00:00Z" });
    expect(built.expiresAtEpochMs).toBe(Date.parse("2026-12-18T10:00:00Z"));
    expect(built.qrPayload).toMatchObject({ pairing: { consumeUrl: "https://desk.example.net/android/pair" } });
  });

  it("reads pairing statuses by the readiness rule", () => {
    const cases: [unknown, string][] = [["Connected", "paired"], ["paired", "paired"], ["pairing_pending", "pairing"], ["sync_recent", "sync_recent"], ["push failed", "sync_error"], [undefined, "ready_to_pair"], ["idle", "ready_to_pair"]];
    for (const [status, readiness] of cases) expect(readinessOf(status), String(status)).toBe(readiness);
  });

  it("drops gaps without a device, reads other states as requested, and groups a stream's gaps", () => {
    const summary = normaliseSummary({
      state: { pairingStatus: "paired" },
      openGaps: [
        { streamId: "s1", deviceId: "d1", status: "open", missingFrom: 9, missingThrough: 12 },
        { streamId: "s1", deviceId: "d1", status: "abandoned", missingFrom: 2, missingThrough: 4 },
        { streamId: "s2", status: "open", missingFrom: 1, missingThrough: 2 },
        { streamId: "s3", deviceId: "d1", status: "abandoned", missingFrom: 5, missingThrough: 5 },
      ],
    });
    expect(summary.openGaps.map((gap) => [gap.streamId, gap.status])).toEqual([["s1", "requested"], ["s1", "abandoned"], ["s3", "abandoned"]]);
    expect(groupStreamGaps(summary.openGaps)).toEqual([
      { streamId: "s1", deviceId: "d1", status: "requested", gapCount: 2, missingFrom: 2, missingThrough: 12 },
      { streamId: "s3", deviceId: "d1", status: "abandoned", gapCount: 1, missingFrom: 5, missingThrough: 5 },
    ]);
    expect(summary.pairingStatus).toBe("paired");
    expect(pairingEvident(summary)).toBe(true);
    expect(pairingEvident(normaliseSummary({}))).toBe(false);
  });

  it("fails desktop-only operations outside the shell without calling the core", async () => {
    const calls: string[] = [];
    const invoke = (async (command: string) => (calls.push(command), {})) as InvokeFn;
    const client = createOmbrelClient(invoke, () => false);
    await expect(client.createPairingSession()).rejects.toBe("Pairing session creation requires the installed ORVEL OS desktop app.");
    await expect(client.syncNow()).rejects.toBe("One-tap Ombrel sync requires the installed ORVEL OS desktop app.");
    await expect(client.removePhone("  ")).rejects.toBe("Choose a paired phone to remove.");
    await expect(client.readPairingState()).resolves.toMatchObject({ session: null, server: { port: 1456, phoneReady: false } });
    expect(calls).toEqual([]);
  });
});

describe("Ombrel page texts", () => {
  it("counts down in minutes and rounded-up seconds, and expires at zero", () => {
    const cases: [number, string][] = [[125_000, "Expires in 2:05"], [1, "Expires in 0:01"], [59_001, "Expires in 1:00"], [0, "Pairing session expired. Refresh QR to create a new payload."], [-5, "Pairing session expired. Refresh QR to create a new payload."]];
    for (const [remaining, text] of cases) expect(countdownText(1_000_000 + remaining, 1_000_000)).toBe(text);
    expect(countdownText(Number.NaN, 0)).toContain("expired");
  });

  it("shows a short setup code only as ready, a longer one by its ends", () => {
    expect(setupCodeDisplay(" AB1 ")).toBe("Setup code ready");
    expect(setupCodeDisplay("K7Q2-M9XP")).toBe("K7...XP");
  });

  it("words relative times", () => {
    const now = Date.parse("2026-12-18T12:00:00Z");
    const cases: [string | null, string][] = [[null, "Time unavailable"], ["garbage", "Time unavailable"], ["2026-12-18T11:59:30Z", "just now"], ["2026-12-18T11:59:00Z", "1 minute ago"], ["2026-12-18T11:30:00Z", "30 minutes ago"], ["2026-12-18T09:00:00Z", "3 hours ago"], ["2026-12-17T12:00:00Z", "1 day ago"]];
    for (const [value, text] of cases) expect(relativeTime(value, "Time unavailable", now), String(value)).toBe(text);
  });

  it("merges Overwatch signals newest first, dropping malformed ones", () => {
    const incoming = signalsOf({ overwatch: [{ workIdentity: "a", transition: "blocked", preview: "A" }, { workIdentity: "b", transition: "terminal", preview: "B" }, "x", { workIdentity: " ", transition: "blocked", preview: "" }, { workIdentity: "c", transition: "done", preview: "C" }, { workIdentity: "d", transition: "blocked" }] });
    expect(incoming.map((signal) => signal.workIdentity)).toEqual(["a", "b"]);
    const earlier = ["x", "a", "y", "z"].map((workIdentity) => ({ workIdentity, transition: "blocked" as const, preview: workIdentity }));
    expect(mergeSignals(incoming, earlier).map((signal) => signal.workIdentity)).toEqual(["b", "a", "x", "y", "z"]);
  });
});

describe("sync summary normalisation", () => {
  it("changes nothing when applied to its own result", () => {
    for (const answer of [{}, { state: { pairingStatus: "paired", lastSyncAt: "2026-12-18T09:00:00Z" } }, { memorySummary: { nodeCount: 2 }, updatedAt: "2026-12-18T09:00:00Z" }]) {
      const once = normaliseSummary(answer);
      expect(normaliseSummary(once)).toEqual(once);
    }
  });
});

describe("the Sync screen's words after a phone synced over continuity", () => {
  // The state as the core answers once a paired phone pushed messages in three
  // conversations: it derives "sync_recent" from the last sync beside an active device.
  const pushed = { state: { enabled: true, pairingStatus: "sync_recent", lastSyncAt: "2026-03-01T08:00:00Z", syncedConversationCount: 3, pairedDevices: [{ id: "device.phone.one", label: "Ada's Pixel", status: "paired" }], status: "Ombrel state synced recently through the native ORVEL OS pairing service.", updatedAt: "2026-03-01T08:00:00Z" } };

  it("counts the conversations, dates the last sync and no longer waits for a payload", () => {
    const summary = normaliseSummary(pushed);
    expect(summary.syncedConversationCount).toBe(3);
    expect(summary.lastSyncAt).toBe("2026-03-01T08:00:00Z");
    expect(absoluteDate(summary.lastSyncAt)).not.toBe("Not yet");
    expect(summary.limitation).toBe("Native ORVEL OS has recently imported Ombrel state through the paired desktop service.");
  });

  it("still waits while the paired phone has never synced", () => {
    const summary = normaliseSummary({ state: { ...pushed.state, pairingStatus: "paired", lastSyncAt: null, syncedConversationCount: 0 } });
    expect(absoluteDate(summary.lastSyncAt)).toBe("Not yet");
    expect(summary.limitation).toBe("Ombrel is paired. Waiting for the next sync payload from Android.");
  });
});

// The summary the real core answered after a phone's payload was imported (recorded through the browser shell).
import recorded from "./fixtures/recordedSyncSummary.json";

describe("the core's sync summary as the desktop's records", () => {
  const summary = normaliseSummary(recorded);
  const summaryTime = recorded.state.updatedAt;

  it("keeps the core's state and states the desktop's role", () => {
    expect(summary).toMatchObject({
      enabled: true,
      syncMode: "pull_only",
      readiness: "ready_to_pair",
      syncSource: "native",
      lastImportedAt: recorded.state.lastSyncAt,
      desktopRole: "ORVEL OS is the desktop continuation surface for Ombrel mobile context.",
      advertisedStreamIds: recorded.advertisedStreamIds,
      folderStatus: null,
    });
  });

  it("turns the node memory into nodes, events, edges, default context cards and imported records", () => {
    const details = summary.memoryDetails;
    expect(details.nodes).toEqual([
      { id: "node-desk", label: "Desk", kind: "device", summary: "The desktop", source: "phone", confidence: "native", updatedAt: summaryTime },
      // Kinds outside the known ones read as memory.
      { id: "node-quarn", label: "Quarn", kind: "memory", summary: "Imported ORVEL Node memory record.", source: "native Ombrel sync", confidence: "native", updatedAt: summaryTime },
    ]);
    expect(details.events).toEqual([{ id: "event-met", title: "Paired", actor: "Phone", occurredAt: summaryTime, summary: "The phone paired.", source: "native Ombrel sync" }]);
    expect(details.edges).toEqual([
      { id: "edge-node-quarn-runs-on-node-desk", from: "Quarn", to: "Desk", fromId: "node-quarn", toId: "node-desk", relation: "runs_on", evidence: "Imported Ombrel relation.", source: "native Ombrel sync" },
    ]);
    expect(details.contextCards.map((card) => [card.id, card.title, card.role, card.body, card.source])).toEqual([
      ["context-desktop-continuation", "Desktop continuation", "Architecture", "ORVEL OS presents Ombrel context on the desktop while live sync remains gated by pairing.", "native Ombrel sync"],
      ["context-agent-export", "Agent context export", "Codex handoff", "2 imported agent context records can be exported to clean local folders.", `native ${summaryTime}`],
    ]);
    expect(details.importedRecords.map((item) => [item.id, item.type, item.sourcePath, item.title])).toEqual([
      ["record-node-desk", "node", "native://ombrel/memory/nodes", "Desk"],
      ["record-node-quarn", "node", "native://ombrel/memory/nodes", "Quarn"],
      ["record-event-met", "event", "native://ombrel/memory/events", "Paired"],
      ["record-edge-node-quarn-runs-on-node-desk", "edge", "native://ombrel/memory/edges", "Quarn -> Desk"],
      ["record-context-desktop-continuation", "context", "native://ombrel/memory/context-cards", "Desktop continuation"],
      ["record-context-agent-export", "context", "native://ombrel/memory/context-cards", "Agent context export"],
      ["record-agent.codex", "context", "native://ombrel/agents/context", "Codex Hand-off"],
      ["record-ombrel-agent-field-scout", "context", "native://ombrel/agents/context", "Field Scout"],
    ]);
    expect(details.importedRecords.every((item) => item.status === "indexed")).toBe(true);
  });

  it("summarises the memory with its first three pieces and the counts", () => {
    expect(summary.memorySummary).toEqual({
      simpleStatus: recorded.state.orvelNodeMemory.summaryMd,
      highlights: ["The phone met the desktop", "Quarn runs on the desktop", "A project started"],
      nodeCount: 2,
      eventCount: 1,
      edgeCount: 1,
      contextCardCount: 2,
      importedRecordCount: 8,
    });
    const empty = normaliseSummary({ state: { updatedAt: summaryTime } });
    expect(empty.memorySummary).toMatchObject({ simpleStatus: "No imported ORVEL Node memory summary is available yet.", highlights: ["Pair Android for live sync or import a preview payload for desktop review."], contextCardCount: 2 });
    expect(empty.memoryDetails.contextCards[1].body).toBe("Imported agent context records will appear here after Android sync or preview import.");
  });

  it("derives each agent's context, folders following the export", () => {
    expect(summary.agentContexts.map((agent) => [agent.id, agent.runtimeKind, agent.profileStatus, agent.runtimeStatus, agent.contextStatus, agent.responsePersonality, agent.notes, agent.folderPath])).toEqual([
      ["agent.codex", "Codex", "imported", "needs_pairing", "preview_ready", "Calm and exact", ["Works on the desktop shell."], null],
      ["ombrel-agent-field-scout", "Hermes", "missing", "available", "preview_ready", "Safe response personality summary imported.", ["No imported context summary is available yet."], null],
    ]);
    const exported = normaliseSummary(recorded, { exportRoot: "C:\\Exports\\", exists: true, fileCount: 7, latestReceipt: { exportRoot: "C:\\Exports\\", createdAt: "2026-12-20T10:00:00Z", fileCount: 7 }, updatedAt: "2026-12-21T10:00:00Z" });
    expect(exported.agentContexts[0]).toMatchObject({ runtimeStatus: "available", contextStatus: "exported", folderPath: "C:\\Exports\\agents\\codex-handoff" });
    expect(exported.folderStatus).toMatchObject({ rootPath: "C:\\Exports", status: "exported", codexReadyPath: "C:\\Exports\\agents\\codex-handoff", itemCount: 7, exportedAt: "2026-12-21T10:00:00Z" });
    expect(exported.memoryDetails.importedRecords.at(-1)).toMatchObject({ id: "record-latest-export", type: "receipt", sourcePath: "C:\\Exports\\", updatedAt: "2026-12-20T10:00:00Z" });
    const noAgents = normaliseSummary({ state: { updatedAt: summaryTime } }, { exportRoot: "C:\\Exports\\", exists: false });
    expect(noAgents.folderStatus?.folders.map((folder) => folder.path)).toEqual(["C:\\Exports\\agents\\codex-handoff", "C:\\Exports\\memory\\orvel-node"]);
  });

  it("takes a summary the preview already made, with a placeholder record when it has no details", () => {
    const taken = normaliseSummary({ memorySummary: { nodeCount: 0 }, contractId: "ombrel.desktop.continuation.v1", companionRoute: "/sync/state", updatedAt: summaryTime });
    expect(taken).toMatchObject({ enabled: true, syncSource: "imported", lastImportedAt: summaryTime, contractId: "orvel.os.ombrel.pairing.v1", companionRoute: "/android/sync-contract", status: "Ombrel sync state loaded." });
    expect(taken.memoryDetails.importedRecords).toEqual([{ id: "native-sync-placeholder", title: "Ombrel sync contract", type: "context", sourcePath: null, updatedAt: null, status: "indexed" }]);
    expect(normaliseSummary(summary)).toEqual(summary);
  });

  it("checks the member id before the shell", async () => {
    const calls: unknown[] = [];
    const invoke = (async (command: string, args: unknown) => (calls.push([command, args]), { scoped: true })) as InvokeFn;
    const outside = createOmbrelClient(invoke, () => false);
    await expect(outside.pairMember("  ")).rejects.toBe("Choose a team member to pair.");
    await expect(outside.unpairMember("")).rejects.toBe("Choose a team member to unpair.");
    await expect(outside.pairMember("member.1")).rejects.toBe("Member pairing requires the installed ORVEL OS desktop app.");
    await expect(outside.unpairMember("member.1")).rejects.toBe("Member unpairing requires the installed ORVEL OS desktop app.");
    expect(calls).toEqual([]);
    await createOmbrelClient(invoke, () => true).pairMember(" member.1 ");
    expect(calls).toEqual([["pair_ombrel_member", { memberId: "member.1" }]]);
  });
});
