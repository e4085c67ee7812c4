import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createLiveTransport } from "../../src/pellion/liveTransport";
import type { PellionEvent } from "../../src/pellion/transport";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const event = (seq: number, sessionId = "s1"): PellionEvent => ({ kind: "thinking", seq, sessionId, at: 0 });

describe("Pellion live transport", () => {
  it("delivers only newer events of its session, sorted, one poll at a time", async () => {
    let release: (value: PellionEvent[]) => void = () => undefined;
    const answers: (() => Promise<PellionEvent[]>)[] = [
      async () => [event(12), event(11), event(7), event(13, "s2")],
      () => new Promise((resolve) => (release = resolve)),
    ];
    const calls: unknown[] = [];
    const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
      calls.push(args);
      return (answers.shift() ?? (async () => []))();
    });
    const transport = createLiveTransport(invoke as never);
    const batches: number[][] = [];
    const stop = (transport as any).subscribe("s1", 10, (list: PellionEvent[]) => batches.push(list.map((item) => item.seq)));
    await vi.advanceTimersByTimeAsync(0);
    expect(batches).toEqual([[11, 12]]);
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toEqual([{ sessionId: "s1", afterSeq: 10 }, { sessionId: "s1", afterSeq: 12 }]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(2);
    release([event(12), event(3)]);
    await vi.advanceTimersByTimeAsync(250);
    expect(batches).toEqual([[11, 12]]);
    stop();
    const count = calls.length;
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(count);
  });

  it("falls back when status, hosts or headroom fail", async () => {
    let fail = false;
    const invoke = vi.fn(async (command: string) => {
      if (fail) throw "runtime host offline";
      if (command === "pellion_status") return { online: true, hud: "listening", activeModelId: "gpt-5.6-sol", pendingModelId: "x", connections: [{ runtime: "codex" }] };
      return {};
    });
    const transport = createLiveTransport(invoke as never);
    await transport.status();
    fail = true;
    expect(await transport.status()).toMatchObject({ online: false, hud: "offline", activeModelId: "gpt-5.6-sol", connections: [{ runtime: "codex" }] });
    expect((await transport.status()) as object).not.toHaveProperty("pendingModelId");
    expect(await transport.runtimeHosts([], true)).toMatchObject([{ id: "local", reachable: false, connections: [{ runtime: "codex" }] }]);
    expect(await transport.systemHeadroom()).toMatchObject({ ok: false, strained: true, detail: "runtime host offline", commitRequiredGib: 0 });
    expect(await transport.usage()).toEqual([]);
    expect(((await transport.models()) as unknown[]).length).toBe(9);
    await expect(transport.renameSession("s1", "x")).rejects.toBe("runtime host offline");
  });

  it("sends beforeSeq only when it is given and not 0", async () => {
    const invoke = vi.fn(async () => ({ events: [], hasEarlier: false, activeContextStartSeq: null }));
    const transport = createLiveTransport(invoke as never) as any;
    await transport.loadTranscriptPage("s1", 0);
    await transport.loadTranscriptPage("s1", 42);
    await transport.status("s1");
    expect(invoke.mock.calls).toEqual([
      ["pellion_transcript_page", { sessionId: "s1" }],
      ["pellion_transcript_page", { sessionId: "s1", beforeSeq: 42 }],
      ["pellion_status", { sessionId: "s1" }],
    ]);
  });
});
