import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMockTransport } from "../../src/preview/mockBrain";
import type { PellionEvent } from "../../src/pellion/transport";

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-12-16T12:00:00Z"));
});

afterEach(() => vi.useRealTimers());

async function firstSession(search = "") {
  const transport = createMockTransport({ search });
  const [session] = await transport.listSessions();
  return { transport: transport as any, sessionId: session.id };
}

async function events(transport: any, sessionId: string): Promise<PellionEvent[]> {
  return (await transport.loadTranscriptPage(sessionId)).events;
}

describe("Pellion mock transport", () => {
  it("seeds two sessions newest first, or none with the empty demo", async () => {
    const transport = createMockTransport({ search: "" });
    expect((await transport.listSessions()).map((session) => session.title)).toEqual(["Chat keyboard follow-up", "Nebula hover labels"]);
    expect(await createMockTransport({ search: "?pellionSessionDemo=empty" }).listSessions()).toEqual([]);
  });

  it("plays a turn, rests on its background job and wakes 8 s later", async () => {
    const { transport, sessionId } = await firstSession();
    const result = await transport.submitTurn(sessionId, "Fix focus", [], "steer", "req-1");
    expect(result).toMatchObject({ status: "started", queuedCount: 0 });
    expect((await events(transport, sessionId))[0]).toMatchObject({ kind: "user_message", seq: 1001, text: "Fix focus" });
    await vi.advanceTimersByTimeAsync(7900);
    let list = await events(transport, sessionId);
    expect(list.map((event) => event.kind)).toEqual([
      "user_message", "thinking", "tool_call", "tool_call", "tool_call", "job", "diff", "command", "assistant_text", "assistant_text", "turn_done",
    ]);
    expect(list.at(-1)).toMatchObject({ outcome: "ok", resting: true });
    const [session] = (await transport.listSessions()).filter((candidate: any) => candidate.id === sessionId);
    expect(session).toMatchObject({ status: "resting", lastLine: "Resting — waiting on backend work (1 job)" });
    await vi.advanceTimersByTimeAsync(8000 + 2400);
    list = await events(transport, sessionId);
    expect(list.find((event) => event.kind === "job" && event.status === "done")?.logTail).toMatch(/Build finished successfully\.$/);
    expect(list.at(-1)).toMatchObject({ kind: "turn_done", summary: "Background build result reported" });
    expect((await transport.listSessions()).find((candidate: any) => candidate.id === sessionId).status).toBe("idle");
  });

  it("refuses a duplicate request id without appending anything", async () => {
    const { transport, sessionId } = await firstSession();
    await transport.submitTurn(sessionId, "One", [], "queue", "req-1");
    const before = (await events(transport, sessionId)).length;
    await expect(transport.submitTurn(sessionId, "One", [], "queue", "req-1")).resolves.toMatchObject({ status: "duplicate" });
    expect((await events(transport, sessionId)).length).toBe(before);
  });

  it("combines queued messages into one turn with prefixes", async () => {
    const { transport, sessionId } = await firstSession();
    await transport.submitTurn(sessionId, "Start", [], "queue", "req-1");
    await expect(transport.submitTurn(sessionId, "Second", [], "queue", "req-2")).resolves.toMatchObject({ status: "queued", queuedCount: 1 });
    await transport.submitTurn(sessionId, "Third", [], "queue", "req-3");
    await vi.advanceTimersByTimeAsync(7900);
    const users = (await events(transport, sessionId)).filter((event) => event.kind === "user_message");
    expect(users.at(-1)?.text).toBe("[Queued message 1 of 2]\nSecond\n\n[Queued message 2 of 2]\nThird");
  });

  it("ends a running turn with a steer before the new message", async () => {
    const { transport, sessionId } = await firstSession();
    await transport.submitTurn(sessionId, "Start", [], "queue", "req-1");
    await vi.advanceTimersByTimeAsync(1000);
    await expect(transport.submitTurn(sessionId, "Change course", [], "steer", "req-2")).resolves.toMatchObject({ status: "steered" });
    const list = await events(transport, sessionId);
    expect(list.slice(-2).map((event) => [event.kind, event.summary ?? event.text])).toEqual([
      ["turn_done", "Superseded by your steer"],
      ["user_message", "Change course"],
    ]);
  });

  it("guards archive, delete and rename", async () => {
    const { transport, sessionId } = await firstSession();
    await transport.submitTurn(sessionId, "Start", [], "queue", "req-1");
    await expect(transport.deleteSession(sessionId)).rejects.toThrow("Interrupt the active run before deleting this thread.");
    await transport.submitTurn(sessionId, "Later", [], "queue", "req-2");
    await transport.interrupt(sessionId);
    await expect(transport.setSessionArchived(sessionId, true)).rejects.toThrow("Remove queued instructions before archiving this thread.");
    await expect(transport.renameSession(sessionId, "   ")).rejects.toThrow("Give this thread a name before renaming it.");
    await expect(transport.renameSession("missing", "x")).rejects.toThrow("Pellion session was not found.");
    await expect(transport.updateQueuedTurn(sessionId, "req-2", "  ")).rejects.toThrow("A queued turn needs an instruction or attachment.");
    await expect(transport.steerQueuedTurn(sessionId, "req-9")).rejects.toThrow("The queued Pellion turn is no longer pending.");
  });

  it("pages a long transcript as the last 200 events with earlier ones reported", async () => {
    const { transport, sessionId } = await firstSession("?pellionTranscriptDemo=chapters");
    const all = (await transport.loadTranscriptPage(sessionId)) as { events: PellionEvent[]; hasEarlier: boolean; activeContextStartSeq: number };
    expect(all.events).toHaveLength(200);
    expect(all.hasEarlier).toBe(true);
    const users = all.events.filter((event) => event.kind === "user_message");
    expect(all.activeContextStartSeq).toBe(users.at(-4)?.seq);
    const earlier = await transport.loadTranscriptPage(sessionId, all.events[0].seq);
    expect(earlier.events.at(-1).seq).toBe(all.events[0].seq - 1);
    expect((await transport.loadTranscriptPage("missing")).events).toEqual([]);
  });

  it("gives a subscriber that joins with a mark only later events, once each", async () => {
    const { transport, sessionId } = await firstSession();
    await transport.submitTurn(sessionId, "Start", [], "queue", "req-1");
    await vi.advanceTimersByTimeAsync(2300);
    const mark = (await events(transport, sessionId)).at(-1)!.seq;
    const received: number[] = [];
    const stop = transport.subscribe(sessionId, mark, (batch: PellionEvent[]) => received.push(...batch.map((event) => event.seq)));
    await vi.advanceTimersByTimeAsync(2000);
    stop();
    await vi.advanceTimersByTimeAsync(6000);
    expect(received.length).toBeGreaterThan(0);
    expect(new Set(received).size).toBe(received.length);
    expect(Math.min(...received)).toBe(mark + 1);
    expect(transport.subscribe("missing", 0, () => undefined)()).toBeUndefined();
  });

  it("switches the model after 1.2 s and records it on the session", async () => {
    const { transport, sessionId } = await firstSession();
    await transport.setModel("gpt-5.6-luna", sessionId);
    expect(await transport.status()).toMatchObject({ hud: "switching", pendingModelId: "gpt-5.6-luna" });
    await vi.advanceTimersByTimeAsync(1200);
    expect(await transport.status(sessionId)).toMatchObject({ hud: "listening", activeModelId: "gpt-5.6-luna", pendingModelId: undefined });
    expect((await events(transport, sessionId)).at(-1)).toMatchObject({ kind: "model_switch", fromModelId: "claude-opus-5", toModelId: "gpt-5.6-luna" });
    expect((await transport.listSessions()).find((candidate: any) => candidate.id === sessionId).runtime).toBe("codex");
  });
});
