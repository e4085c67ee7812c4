import { describe, expect, it } from "vitest";
import { avatarSource, dayLabel, deliveryMark, fingerprint, identityLine, identityOf, listTime, mapMessagesError, nextInterval, outboundKey, outboxTexts, rosterOf, rosterWindow, shortId, sortConversations, statusLabel } from "../../src/messages/messagesRules";
import { discoveryBases, probeTransferCapability } from "../../src/messages/transferCapability";
import type { OmbrelContactAgent, OmbrelConversation, OmbrelMessagesSnapshot } from "../../src/shell/commands/ombrelMessagesCommands";

const contacts: OmbrelContactAgent[] = [{ entityId: "contact.q", kind: "agent", agentId: "agent.q", displayName: "Quarn", runtimeId: "runtime.local" }];

describe("Messages rules", () => {
  it("resolves a conversation's identity in order", () => {
    const conversation = (fields: Partial<OmbrelConversation>): OmbrelConversation => ({ conversationId: "c1", ...fields });
    const cases: [OmbrelConversation, unknown[], string][] = [
      [conversation({ conversationId: "transfer.self" }), [], "Transfer"],
      [conversation({ participantIds: ["agent.q"] }), [], "Quarn"],
      [conversation({ metadata: { contactId: "contact.q", title: "Release room" } }), [], "Release room"],
      [conversation({ metadata: { title: "c1", displayName: "Night shift" } }), [], "Night shift"],
      [conversation({}), [{ messageId: "m", conversationId: "c1", role: "agent", senderAgentId: "agent.q", text: "", format: "plain" }], "Quarn"],
      [conversation({}), [{ messageId: "m", conversationId: "c1", role: "agent", text: "", format: "plain", metadata: { authorName: "Grace" } }], "Grace"],
      [conversation({}), [], "Unknown contact"],
    ];
    for (const [entry, messages, name] of cases) expect(identityOf(entry, contacts, messages as never).name).toBe(name);
  });

  it("files a conversation under the phone's roster for a phone runtime in any case or none, else under the local team", () => {
    const cases: [string | undefined, "local" | "synced"][] = [
      ["runtime.ombrel.phone-1", "synced"],
      ["Runtime.Ombrel.phone-1", "synced"],
      ["RUNTIME.OMBREL.", "synced"],
      [undefined, "synced"],
      ["", "synced"],
      ["   ", "synced"],
      ["runtime.local.quarn", "local"],
      ["runtime.ombrel", "local"],
      ["my.runtime.ombrel.x", "local"],
    ];
    for (const [runtimeId, roster] of cases) {
      const directory: OmbrelContactAgent[] = [{ entityId: "contact.x", kind: "agent", agentId: "agent.x", displayName: "X", runtimeId }];
      expect(rosterOf(identityOf({ conversationId: "c1", participantIds: ["agent.x"] }, directory)), String(runtimeId)).toBe(roster);
    }
    // Without a contact, a titled conversation's own metadata names its runtime.
    expect(rosterOf(identityOf({ conversationId: "c1", metadata: { title: "Codex room", runtimeId: "runtime.local.codex" } }, []))).toBe("local");
    expect(rosterOf(identityOf({ conversationId: "c1", metadata: { title: "Night shift" } }, []))).toBe("synced");
  });

  it("finds a conversation's contact by any of its ids, the first in the directory where several carry them", () => {
    const directory: OmbrelContactAgent[] = [
      { entityId: "contact.a", kind: "agent", displayName: "Ash", runtimeId: "runtime.shared" },
      { entityId: "contact.b", kind: "agent", agentId: "agent.b", contactId: "person.b", displayName: "Birch" },
      { entityId: "contact.c", kind: "agent", agentId: "agent.c", displayName: "Cedar", runtimeId: "runtime.shared" },
    ];
    const cases: [Partial<OmbrelConversation>, string][] = [
      [{ participantIds: ["agent.c", "agent.b"] }, "Birch"],
      [{ metadata: { contactId: "person.b" } }, "Birch"],
      [{ metadata: { runtimeId: "runtime.shared" } }, "Ash"],
      [{ participantIds: ["agent.c"], metadata: { runtimeId: "runtime.shared" } }, "Ash"],
      [{ participantIds: ["contact.c"] }, "Cedar"],
      [{ participantIds: ["agent.gone"] }, "Unknown contact"],
    ];
    for (const [fields, name] of cases) expect(identityOf({ conversationId: "c1", ...fields }, directory).name, JSON.stringify(fields)).toBe(name);
  });

  it("names and roles a contact's conversation from its record and profile", () => {
    const conversation: OmbrelConversation = { conversationId: "c1", participantIds: ["agent.x"] };
    const contact = (fields: Partial<OmbrelContactAgent>): OmbrelContactAgent[] => [{ entityId: "contact.x", kind: "agent", agentId: "agent.x", displayName: "", ...fields }];
    const cases: [string, Partial<OmbrelContactAgent>, string, string][] = [
      ["display name, agent kind", { displayName: "Rook" }, "Rook", "Agent"],
      ["a kind that contains agent", { displayName: "Rook", kind: "remote_agent" }, "Rook", "Agent"],
      ["any other kind is the role", { displayName: "Ada", kind: "person" }, "Ada", "person"],
      ["the profile's role as given", { displayName: "Ada", kind: "person", profile: { relationship: "team_lead" } }, "Ada", "team_lead"],
      ["blank display name: the profile's", { displayName: "  ", profile: { displayName: "Profiled", name: "Named" } }, "Profiled", "Agent"],
      ["the profile's name last", { profile: { name: "Named" } }, "Named", "Agent"],
      ["a name that is an id counts as none", { displayName: "agent.x", profile: { displayName: "contact.x", name: "Real" } }, "Real", "Agent"],
      ["only ids", { displayName: "contact.x", profile: { name: "agent.x" } }, "Unknown contact", "Agent"],
    ];
    for (const [name, fields, expectedName, role] of cases) {
      const identity = identityOf(conversation, contact(fields));
      expect(identity.name, name).toBe(expectedName);
      expect(identity.role, name).toBe(role);
    }
    // The conversation's title still comes first, and a sender's contact is named the same way.
    expect(identityOf({ conversationId: "c1", metadata: { agentId: "agent.x", title: "War room" } }, contact({ displayName: "Rook" })).name).toBe("War room");
    const sent = identityOf({ conversationId: "c2" }, contact({ displayName: "agent.x", profile: { name: "Sender" }, kind: "person" }), [
      { messageId: "m", conversationId: "c2", role: "agent", senderAgentId: "agent.x", text: "", format: "plain" },
    ] as never);
    expect([sent.name, sent.role]).toEqual(["Sender", "person"]);
  });

  it("maps failures to the screen's sentences", () => {
    const cases: [string, string][] = [
      ["account_authority_denied", "Sign in to load your messages."],
      ["Please SIGN IN first", "Sign in to load your messages."],
      ["Protected data is locked", "Secure message storage needs attention before this conversation can open."],
      ["transport_repair_required", "Ombrel connection needs attention. Open Sync to review the connection."],
      ["Clipboard denied", "Copy is not available in this desktop session."],
      ["database is locked", "Messages couldn’t be updated. Please try again."],
    ];
    for (const [text, sentence] of cases) expect(mapMessagesError(text)).toBe(sentence);
  });

  it("doubles quiet intervals to five minutes and returns to the base on change", () => {
    let wait = 60_000;
    const waits = [wait];
    for (let index = 0; index < 4; index += 1) waits.push((wait = nextInterval(wait, 60_000, false)));
    expect(waits).toEqual([60_000, 120_000, 240_000, 300_000, 300_000]);
    expect(nextInterval(300_000, 15_000, true)).toBe(15_000);
  });

  it("labels message days as the long date format would, today and yesterday by name", () => {
    const at = (year: number, month: number, day: number, hour = 12) => new Date(year, month, day, hour).toISOString();
    const long = (value: string) => new Date(value).toLocaleDateString(undefined, { weekday: "short", month: "long", day: "numeric" });
    const cases: [string | undefined, Date, string][] = [
      [at(2026, 2, 10, 0), new Date(2026, 2, 10, 23), "Today"],
      [at(2026, 2, 9, 23), new Date(2026, 2, 10, 1), "Yesterday"],
      [at(2026, 1, 28), new Date(2026, 2, 1, 8), "Yesterday"],
      [at(2025, 11, 31), new Date(2026, 0, 1, 8), "Yesterday"],
      [at(2026, 2, 8), new Date(2026, 2, 10), long(at(2026, 2, 8))],
      [at(2025, 2, 10), new Date(2026, 2, 10), long(at(2025, 2, 10))],
      [at(2026, 2, 11), new Date(2026, 2, 10), long(at(2026, 2, 11))],
      ["not a time", new Date(2026, 2, 10), "Earlier"],
      [undefined, new Date(2026, 2, 10), "Earlier"],
    ];
    // Twice each: the second answer comes from the labels kept for earlier days.
    for (const [value, now, label] of [...cases, ...cases]) expect(dayLabel(value, now), `${value} on ${now.toISOString()}`).toBe(label);
  });

  it("lists conversations newest first, ties and untimed ones by id, and times rows as the locale would", () => {
    const listed = sortConversations([
      { conversationId: "b", lastMessageAt: "2026-03-10T10:00:00Z" },
      { conversationId: "c" },
      { conversationId: "a", updatedAt: "2026-03-10T10:00:00Z" },
      { conversationId: "d", lastMessageAt: "2026-03-11T10:00:00Z", updatedAt: "2020-01-01T00:00:00Z" },
      { conversationId: "e", lastMessageAt: "not a time" },
    ]);
    expect(listed.map((conversation) => conversation.conversationId)).toEqual(["d", "a", "b", "c", "e"]);
    const at = (day: number, hour: number) => new Date(2026, 2, day, hour, 5).toISOString();
    const now = new Date(2026, 2, 10, 23);
    expect(listTime(at(10, 0), now)).toBe(new Date(at(10, 0)).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" }));
    expect(listTime(at(9, 23), now)).toBe("Yesterday");
    expect(listTime(at(8, 12), now)).toBe(new Date(at(8, 12)).toLocaleDateString(undefined, { month: "short", day: "numeric" }));
    expect(listTime("", now)).toBe("");
    expect(listTime("not a time", now)).toBe("");
  });

  it("draws a roster's first rows and the selected one beyond them", () => {
    const roster = Array.from({ length: 120 }, (_, index) => ({ conversationId: `c${index}` }));
    const ids = (rows: { conversationId: string }[]) => rows.map((row) => row.conversationId);
    const cases: [number, string | null, number, string | null, number][] = [
      [50, null, 50, null, 70],
      [50, "c3", 50, null, 70],
      [50, "c49", 50, null, 70],
      [50, "c50", 50, "c50", 70],
      [50, "c119", 50, "c119", 70],
      [50, "elsewhere", 50, null, 70],
      [100, "c119", 100, "c119", 20],
      [150, "c119", 120, null, 0],
    ];
    for (const [shown, selected, rows, beyond, remaining] of cases) {
      const window = rosterWindow(roster, shown, selected);
      expect(ids(window.rows), `${shown} ${selected}`).toEqual(ids(roster.slice(0, rows)));
      expect(window.beyond?.conversationId ?? null, `${shown} ${selected}`).toBe(beyond);
      expect(window.remaining, `${shown} ${selected}`).toBe(remaining);
    }
  });

  it("fingerprints only what a refresh should notice", () => {
    const snapshot = (unread: number, extra = {}): OmbrelMessagesSnapshot => ({ contactsAgents: [], conversations: [{ conversationId: "c", unreadCount: unread, ...extra }], outbox: [], updatedAt: "t", warning: null });
    expect(fingerprint(snapshot(1), null)).toBe(fingerprint(snapshot(1, { lastMessageText: "changed preview" }), null));
    expect(fingerprint(snapshot(1), null)).not.toBe(fingerprint(snapshot(2), null));
  });

  it("words delivery marks, outbox rows and long ids", () => {
    expect(["failed", "read", "acknowledged", "sent", "pending", undefined].map((status) => deliveryMark(status))).toEqual(["!", "✓✓", "✓✓", "✓", "○", "○"]);
    expect(outboxTexts({ status: "pending", lastError: "Phone unreachable." })).toEqual({ title: "Couldn’t send", detail: "Phone unreachable.", retry: true });
    expect(outboxTexts({ status: "acknowledged" })).toEqual({ title: "Delivered", detail: "Acknowledged by the phone", retry: false });
    expect(outboxTexts({ status: "sent" }).detail).toBe("Waiting for phone acknowledgement");
    expect(shortId("message.orvel.transfer.0123456789abcdef")).toBe("message.orve…789abcdef");
    expect(shortId("short-id")).toBe("short-id");
  });

  it("loads avatars only from a stored reference or a web link", () => {
    const contact = (avatar: string): OmbrelContactAgent => ({ entityId: "e", kind: "agent", displayName: "A", profile: { avatar } });
    const cases: [string, ReturnType<typeof avatarSource>][] = [
      ["avatar.0123abcd", { kind: "reference", value: "avatar.0123abcd" }],
      ["https://cdn.example.net/a.png", { kind: "link", value: "https://cdn.example.net/a.png" }],
      ["mailto:ada@example.org", null],
      ["javascript:alert(1)", null],
      ["data:image/png;base64,AAAA", null],
      ["https://cdn.example.net/a\u0007.png", null],
      ["", null],
    ];
    for (const [avatar, source] of cases) expect(avatarSource(contact(avatar)), avatar).toEqual(source);
  });

  it("proves the transfer capability only from a discovery document with both blob routes", async () => {
    const bases = discoveryBases({
      session: null,
      server: { localhostUrl: "http://127.0.0.1:4/", serverUrl: "https://desk.example.net", transports: [{ kind: "lan", priority: 2, baseUrl: "https://lan.example.net/" }, { kind: "tailnet", priority: 1, baseUrl: "https://desk.example.net" }] },
      pairingStatus: "paired",
      pairedDevices: [],
    });
    expect(bases).toEqual(["http://127.0.0.1:4", "https://desk.example.net", "https://lan.example.net"]);
    const documents: Record<string, unknown> = {
      "http://127.0.0.1:4": { endpoints: { blobManifest: "/blobs", blobChunkTemplate: "/blobs/{blobId}" } },
      "https://desk.example.net": null,
      "https://lan.example.net": { endpoints: { blobManifest: "/blobs", blobChunkTemplate: "/blobs/{blobId}/chunks/{index}" } },
    };
    const asked: string[] = [];
    const fetcher = (async (url: string) => {
      const base = url.replace("/.well-known/vaskerune-continuity", "");
      asked.push(base);
      if (documents[base] === null) throw new Error("refused");
      return new Response(JSON.stringify(documents[base]), { status: 200 });
    }) as typeof fetch;
    await expect(probeTransferCapability(bases, fetcher)).resolves.toBe("proven");
    expect(asked).toEqual(bases);
    // A document without the chunk placeholders disproves it: the desktop needs an update.
    await expect(probeTransferCapability(bases.slice(0, 2), fetcher)).resolves.toBe("missing");
    // Nothing this page may read (every address refused) disproves nothing.
    await expect(probeTransferCapability(bases.slice(1, 2), fetcher)).resolves.toBe("unreadable");
    await expect(probeTransferCapability([], fetcher)).resolves.toBe("unreadable");
  });
});

describe("Messages labels and identity states", () => {
  it("shows state words as labels, unknown ones spaced and capitalised", () => {
    const table: [string, string][] = [
      ["acknowledged", "Delivered"], ["active", "Active"], ["complete", "Delivered"], ["completed", "Complete"],
      ["connected", "Online"], ["delivered", "Delivered"], ["disconnected", "Offline"], ["error", "Needs attention"],
      ["failed", "Needs attention"], ["in_progress", "Working"], ["offline", "Offline"], ["online", "Online"],
      ["open", "Active"], ["pending", "Pending"], ["queued", "Pending"], ["read", "Read"], ["ready", "Available"],
      ["ready_to_pair", "Ready to pair"], ["running", "Working"], ["seen", "Read"], ["sent", "Sent"], ["sending", "Sending"],
      ["streaming", "Working"], ["thinking", "Thinking"], ["working", "Working"],
      ["READY_TO_PAIR", "Ready to pair"], ["waiting_for_phone", "Waiting For Phone"], ["", ""],
    ];
    for (const [value, label] of table) expect(statusLabel(value), value).toBe(label);
  });

  it("reads the runtime, active and voice states of a contact and lines them up for the header", () => {
    const conversation: OmbrelConversation = { conversationId: "c1", participantIds: ["agent.v"], status: "open" };
    const withProfile = (profile: Record<string, unknown>): OmbrelContactAgent[] => [{ entityId: "contact.v", kind: "agent", agentId: "agent.v", displayName: "Vox", profile }];
    const cases: [Record<string, unknown>, string][] = [
      [{ runtimeStatus: "online", activeRunState: "thinking", voiceModeState: "ready" }, "Online · Thinking · Voice available"],
      [{ connectionStatus: "disconnected", runState: "in_progress" }, "Offline · Working"],
      [{ connected: true, activityState: "idle", voiceState: "muted" }, "Online · Idle · Voice available"],
      [{ available: false }, "Offline"],
      [{}, "Active"],
    ];
    for (const [profile, line] of cases) expect(identityLine(identityOf(conversation, withProfile(profile)), conversation.status), JSON.stringify(profile)).toBe(line);
  });

  it("keys each outbound message as this desktop's", () => {
    const key = outboundKey();
    expect(key).toMatch(/^idempotency\.orvel\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(outboundKey()).not.toBe(key);
  });
});
