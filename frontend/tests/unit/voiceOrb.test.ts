import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { approvalPreview, approvalQuestion, classifyApprovalAnswer } from "../../src/voice/approvalAnswer";
import { GestureMachine } from "../../src/voice/gestureMachine";
import { bufferedEventsPerRun, parseRunEvent, RunEventBuffer } from "../../src/voice/runEvents";
import { SpeechQueue } from "../../src/voice/speechQueue";
import { cleanTextForSpeech } from "../../src/voice/speechText";
import { initialVoiceOrbState, isActivePhase, phaseLabels, voiceOrbReducer, type VoiceAction, type VoiceOrbState, type VoicePhase } from "../../src/voice/voicePhase";
import { VoiceController } from "../../src/voice/voiceController";
import type { createVoiceCommands, VoiceRuntimeStatus } from "../../src/shell/commands/voiceCommands";
import { stubWindow } from "./fakeWindow";

const at = (phase: VoicePhase, extra: Partial<VoiceOrbState> = {}): VoiceOrbState => ({ ...initialVoiceOrbState, phase, ...extra });
const allPhases: VoicePhase[] = ["idle", "idleListening", "wake", "listening", "transcribing", "dispatching", "responding", "speaking", "recovering", "blocked"];

describe("orb reducer", () => {
  // [action, phases it applies in, resulting phase]
  const moves: [VoiceAction, VoicePhase[], VoicePhase][] = [
    [{ type: "idleListen" }, ["idle"], "idleListening"],
    [{ type: "wakeDetected" }, ["idleListening"], "wake"],
    [{ type: "wakeCommand", text: "what's the weather" }, ["wake"], "dispatching"],
    [{ type: "bargeIn" }, ["speaking"], "listening"],
    [{ type: "listen" }, ["idle", "idleListening", "wake", "recovering", "blocked"], "listening"],
    [{ type: "recorded" }, ["listening"], "transcribing"],
    [{ type: "transcript", text: "hello" }, ["transcribing"], "dispatching"],
    [{ type: "dispatched" }, ["dispatching"], "responding"],
    [{ type: "speech", text: "Hi." }, ["responding"], "speaking"],
    [{ type: "completed", text: "Done." }, ["responding"], "idle"],
    [{ type: "retrying", phase: "transcribing", detail: "again" }, ["recovering"], "transcribing"],
    [{ type: "finished", continue: true }, ["speaking"], "listening"],
  ];

  it("moves only from the phases each action names and leaves every other phase untouched", () => {
    for (const [action, from, to] of moves) {
      for (const phase of allPhases) {
        const before = at(phase, { retryable: true, response: "earlier" });
        const after = voiceOrbReducer(before, action);
        if (from.includes(phase)) expect(after.phase, `${action.type} from ${phase}`).toBe(to);
        else expect(after, `${action.type} from ${phase}`).toBe(before);
      }
    }
  });

  it("carries the texts, details and retry flags of the table", () => {
    expect(voiceOrbReducer(at("transcribing"), { type: "transcript", text: "open the files" })).toMatchObject({ transcript: "open the files", detail: "The final transcript is being accepted by Quarn." });
    expect(voiceOrbReducer(at("recovering", { retryable: true }), { type: "listen" })).toMatchObject({ retryable: false, detail: "Microphone is recording." });
    expect(voiceOrbReducer(at("responding", { retryable: true }), { type: "completed", text: "All set." })).toMatchObject({ response: "All set.", retryable: false, detail: "Quarn's reply is complete. Read aloud remains available." });
    expect(voiceOrbReducer(at("speaking", { response: "kept" }), { type: "finished", continue: false })).toMatchObject({ phase: "idle", response: "kept", detail: "Voice turn completed." });
    expect(voiceOrbReducer(at("speaking"), { type: "finished", continue: false, text: "new" }).response).toBe("new");
    expect(voiceOrbReducer(at("speaking"), { type: "finished", continue: true }).detail).toBe("Microphone is recording the next turn.");
    // Read aloud needs a response to read.
    expect(voiceOrbReducer(at("idle"), { type: "readAloud" }).phase).toBe("idle");
    expect(voiceOrbReducer(at("idle", { response: "Hi" }), { type: "readAloud" })).toMatchObject({ phase: "responding", detail: "Generating read-aloud audio." });
  });

  it("cancels, blocks and fails from any phase", () => {
    for (const phase of allPhases) {
      expect(voiceOrbReducer(at(phase, { transcript: "x" }), { type: "cancelled" })).toEqual(initialVoiceOrbState);
      expect(voiceOrbReducer(at(phase, { retryable: true }), { type: "blocked", message: "No mic" })).toMatchObject({ phase: "blocked", detail: "No mic", retryable: false });
      expect(voiceOrbReducer(at(phase), { type: "failed", message: "Timeout", retryable: true })).toMatchObject({ phase: "recovering", detail: "Timeout", retryable: true });
      expect(voiceOrbReducer(at(phase), { type: "failed", message: "Bad", retryable: false })).toMatchObject({ phase: "blocked", retryable: false });
    }
    expect(allPhases.filter(isActivePhase)).toEqual(["wake", "listening", "transcribing", "dispatching", "responding", "speaking"]);
  });
});

describe("orb gestures", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const touch = (x = 0, y = 0, extra: Partial<{ pointerId: number; isPrimary: boolean; pointerType: string; button: number }> = {}) => ({ pointerId: 1, isPrimary: true, pointerType: "touch", button: 0, clientX: x, clientY: y, ...extra });
  function machine() {
    const calls: string[] = [];
    const gestures = new GestureMachine({ activate: () => calls.push("activate"), openPanel: () => calls.push("panel") });
    return { gestures, calls };
  }

  it("activates a single tap 280 ms after release, and a second tap within 280 ms opens the panel instead", () => {
    const single = machine();
    single.gestures.pointerDown(touch());
    vi.advanceTimersByTime(100);
    single.gestures.pointerUp(touch());
    vi.advanceTimersByTime(279);
    expect(single.calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(single.calls).toEqual(["activate"]);

    const double = machine();
    double.gestures.pointerDown(touch());
    double.gestures.pointerUp(touch());
    vi.advanceTimersByTime(200);
    double.gestures.pointerDown(touch());
    double.gestures.pointerUp(touch());
    vi.advanceTimersByTime(2000);
    expect(double.calls).toEqual(["panel"]);
  });

  it("opens the panel on a 520 ms hold and does nothing more on release", () => {
    const { gestures, calls } = machine();
    gestures.pointerDown(touch());
    vi.advanceTimersByTime(519);
    expect(calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(calls).toEqual(["panel"]);
    gestures.pointerUp(touch());
    vi.advanceTimersByTime(1000);
    expect(calls).toEqual(["panel"]);
    expect(gestures.stage).toBe("idle");
  });

  it("cancels tap and hold when the pointer moves more than 10 px, but not at 10 px", () => {
    const moved = machine();
    moved.gestures.pointerDown(touch(100, 100));
    moved.gestures.pointerMove(touch(111, 100));
    vi.advanceTimersByTime(600);
    moved.gestures.pointerUp(touch(111, 100));
    vi.advanceTimersByTime(600);
    expect(moved.calls).toEqual([]);

    const still = machine();
    still.gestures.pointerDown(touch(100, 100));
    still.gestures.pointerMove(touch(110, 100));
    still.gestures.pointerUp(touch(110, 100));
    vi.advanceTimersByTime(300);
    expect(still.calls).toEqual(["activate"]);
  });

  it("ignores secondary pointers and mouse buttons other than the main one, and keys follow their roles", () => {
    const { gestures, calls } = machine();
    expect(gestures.pointerDown(touch(0, 0, { isPrimary: false }))).toBe(false);
    expect(gestures.pointerDown(touch(0, 0, { pointerType: "mouse", button: 2 }))).toBe(false);
    vi.advanceTimersByTime(1000);
    expect(calls).toEqual([]);
    const keys: [string, boolean, boolean, string | null][] = [
      ["Enter", false, false, "activate"],
      [" ", false, false, "activate"],
      ["Enter", true, false, "panel"],
      [" ", true, false, "panel"],
      ["F10", true, false, "panel"],
      ["ContextMenu", false, false, "panel"],
      ["Enter", false, true, null],
      ["a", false, false, null],
    ];
    for (const [key, shiftKey, repeat, expected] of keys) {
      calls.length = 0;
      gestures.key({ key, shiftKey, repeat });
      expect(calls, `${shiftKey ? "Shift+" : ""}${key}${repeat ? " (repeat)" : ""}`).toEqual(expected ? [expected] : []);
    }
    // A pointer-cancel while pressing drops the tap.
    calls.length = 0;
    gestures.pointerDown(touch());
    gestures.pointerCancel(touch());
    vi.advanceTimersByTime(1000);
    expect(calls).toEqual([]);
  });
});

describe("spoken approval answers", () => {
  it("decides only on exact phrases of one set", () => {
    const cases: [string, string][] = [
      ["ok approve", "approve"],
      ["Okay, approve!", "approve"],
      ["Yes.", "approve"],
      ["go ahead", "approve"],
      ["don\u2019t", "reject"],
      ["Don\u2019t do it.", "reject"],
      ["no", "reject"],
      ["Cancel it", "reject"],
      ["please run the tool", "uncertain"],
      ["yes no", "uncertain"],
      ["", "uncertain"],
      ["approve approve approve approve approve approve approve", "uncertain"],
    ];
    for (const [answer, decision] of cases) expect(classifyApprovalAnswer(answer), answer).toBe(decision);
  });

  it("asks about the tool with a short preview", () => {
    expect(approvalQuestion("Write file", approvalPreview({ path: "notes/today.md" }))).toBe("Quarn wants to run Write file for notes/today.md. Approve or reject?");
    expect(approvalQuestion("Fetch", approvalPreview({ url: "https://example.org" }))).toBe("Quarn wants to run Fetch for request https://example.org. Approve or reject?");
    expect(approvalPreview({ command: "ls   -la\n /tmp" })).toBe("ls -la /tmp");
    expect(approvalPreview({ command: "x".repeat(300) })).toHaveLength(120);
    expect(approvalQuestion("Shell", approvalPreview(null))).toBe("Quarn wants to run Shell. Approve or reject?");
  });
});

describe("text cleaning for speech", () => {
  it("keeps prose and drops code, markup and table rules", () => {
    const cases: [string, string][] = [
      ["```ts\nconst x = 1;\n```", ""],
      ["Run `npm test` now.", "Run now."],
      ["See [the docs](https://x.org) and ![a chart](c.png).", "See the docs and a chart."],
      ["# Title\n- one\n- two", "Title. one. two"],
      ["> quoted **bold** _it_", "quoted bold it"],
      ["| a | b |\n|---|---|\n| 1 | 2 |", "a. b. 1. 2."],
      ["Line one.\n\nLine two", "Line one. Line two"],
      ["<b>Hi</b> there", "Hi there"],
    ];
    for (const [text, spoken] of cases) expect(cleanTextForSpeech(text), JSON.stringify(text)).toBe(spoken);
  });

  it("cuts long replies to 8000 characters ending in an ellipsis", () => {
    const spoken = cleanTextForSpeech("word ".repeat(4000));
    expect(spoken.length).toBeLessThanOrEqual(8000);
    expect(spoken.endsWith("word…")).toBe(true);
  });
});

describe("run event buffer", () => {
  it("keeps the newest 200 events per run and hands them over once", () => {
    const buffer = new RunEventBuffer();
    for (let index = 0; index < 250; index += 1) buffer.add({ runId: "run-1", type: `event-${index}` });
    buffer.add({ runId: "run-2", type: "run_finished" });
    const taken = buffer.take("run-1");
    expect(taken).toHaveLength(bufferedEventsPerRun);
    expect(taken[0].type).toBe("event-50");
    expect(buffer.take("run-1")).toEqual([]);
    expect(buffer.take("run-2")).toEqual([{ runId: "run-2", type: "run_finished" }]);
    expect(parseRunEvent({ runId: 7, type: "x" })).toBeNull();
    expect(parseRunEvent({ runId: "r", type: "approval_pending", approvalId: "a" })).toEqual({ runId: "r", type: "approval_pending", approvalId: "a" });
  });
});

describe("speech queue", () => {
  it("speaks one item at a time, and cancel stops the current item and drops the rest", async () => {
    const queue = new SpeechQueue();
    const spoken: string[] = [];
    const releases: (() => void)[] = [];
    const speak = (text: string, signal: AbortSignal) =>
      new Promise<void>((resolve) => {
        spoken.push(text);
        releases.push(resolve);
        signal.addEventListener("abort", () => resolve());
      });
    expect(queue.enqueue("```\ncode only\n```", speak, () => undefined)).toBe(false);
    queue.enqueue("First.", speak, () => undefined);
    queue.enqueue("Second.", speak, () => undefined);
    await Promise.resolve();
    expect(spoken).toEqual(["First."]);
    releases[0]();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(spoken).toEqual(["First.", "Second."]);
    queue.enqueue("Third.", speak, () => undefined);
    queue.cancel();
    await queue.whenIdle();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(spoken).toEqual(["First.", "Second."]);
  });

  it("empties itself and reports a failure of the current item", async () => {
    const queue = new SpeechQueue();
    const errors: unknown[] = [];
    const spoken: string[] = [];
    queue.enqueue("Fails.", async () => {
      throw new Error("synthesis refused");
    }, (error) => errors.push(error));
    queue.enqueue("Never.", async (text) => void spoken.push(text), () => undefined);
    await queue.whenIdle();
    expect(errors).toHaveLength(1);
    expect(spoken).toEqual([]);
  });
});

describe("the closed orb and a tap, by what the voice status can run", () => {
  beforeEach(() => {
    stubWindow();
    // A page without media capture: a tap that passes the checks stops at the microphone.
    vi.stubGlobal("navigator", {});
  });
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  const routeMessage = "System-local speech is not available on this device.";
  function status(sttAvailable: boolean, ttsAvailable: boolean): VoiceRuntimeStatus {
    return {
      accountBound: true, credentialStatus: "verified", credentialSource: "vaultApiKey", rawSecretExposed: false, sttAvailable, ttsAvailable,
      localSttAvailable: false, localSttSupported: false, sttProvider: "elevenLabs", ttsProvider: "systemLocal", sttRoute: "elevenLabs", ttsRoute: "systemLocal",
      routeMessage, healthMessage: "ElevenLabs API key is verified in Vault.", voiceId: "", voiceName: null, maxRecordingBytes: 12 * 1024 * 1024,
    } as unknown as VoiceRuntimeStatus;
  }

  async function settled(controller: VoiceController) {
    controller.open();
    await vi.waitFor(() => expect(controller.view().status).not.toBeNull());
  }

  // [listening available, speaking available, the closed orb, the notice a tap shows (none: the tap goes on to the microphone)]
  const table: [boolean, boolean, string, string | null][] = [
    [true, true, "Ready", null],
    [true, false, "Blocked", "The selected reply voice is not ready. Open voice setup to review it."],
    [false, true, "Blocked", "The selected speech recognition provider is not ready. Open voice setup to review it."],
    [false, false, "Blocked", "The selected speech recognition provider is not ready. Open voice setup to review it."],
  ];

  it("rests blocked with the route message unless both listening and speaking can run, and a tap meets the same checks", async () => {
    for (const [stt, tts, label, notice] of table) {
      const voice = { readVoiceRuntimeStatus: vi.fn(async () => status(stt, tts)) } as unknown as ReturnType<typeof createVoiceCommands>;
      const controller = new VoiceController({ inShell: true, binding: "account.7", providerReady: true, voice });
      await settled(controller);
      const row = `listening ${stt}, speaking ${tts}`;
      expect(phaseLabels[controller.view().orb.phase].label, row).toBe(label);
      if (label === "Blocked") expect(controller.view().orb.detail, row).toBe(routeMessage);

      controller.activate();
      if (notice) {
        await vi.waitFor(() => expect(controller.view().activationNotice, row).toBe(notice));
        expect(controller.view().orb, row).toMatchObject({ phase: "blocked", detail: routeMessage });
      } else {
        // Past the checks: the tap reaches the microphone, which this test page does not have.
        await vi.waitFor(() => expect(controller.view().orb.detail, row).toBe("Microphone capture is unavailable in this WebView."));
      }
      controller.close();
    }
  });

  it("lifts the block once a fresh status can speak, and blocks again when it no longer can", async () => {
    let speaking = false;
    const voice = { readVoiceRuntimeStatus: vi.fn(async () => status(true, speaking)) } as unknown as ReturnType<typeof createVoiceCommands>;
    const controller = new VoiceController({ inShell: true, binding: "account.7", providerReady: true, voice });
    await settled(controller);
    expect(controller.view().orb.phase).toBe("blocked");
    speaking = true;
    await controller.loadStatus();
    expect(controller.view().orb.phase).toBe("idle");
    speaking = false;
    await controller.loadStatus();
    expect(controller.view().orb).toMatchObject({ phase: "blocked", detail: routeMessage });
    controller.close();
  });
});

describe("a turn whose run the core ended as interrupted", () => {
  beforeEach(() => stubWindow());
  afterEach(() => vi.unstubAllGlobals());

  it("leaves the orb out of progress, showing the interruption and offering a retry", async () => {
    const queued = { runId: "quarn.run.1", status: "queued", errorMessage: null };
    const interrupted = {
      ...queued, status: "failed", errorCode: "runtime_interrupted", errorMessage: "Quarn runtime was interrupted before terminal persistence",
    };
    const quarn = {
      readQuarnRuntimeSnapshot: vi.fn(async () => ({ conversations: [{ conversationId: "quarn.conversation.1" }] })),
      executeQuarnTurn: vi.fn(async () => ({ conversationId: "quarn.conversation.1", run: queued, assistantMessage: null })),
      readQuarnRunProgress: vi.fn(async () => ({ run: interrupted, messages: [], hasMoreMessages: false })),
    };
    const voice = { readVoiceRuntimeStatus: vi.fn(async () => null) } as unknown as ReturnType<typeof createVoiceCommands>;
    const controller = new VoiceController({ inShell: true, binding: "account.7", providerReady: true, voice, quarn } as never);
    // The text of a spoken turn, as the transcription hands it on.
    await (controller as unknown as { sendTurn(text: string): Promise<void> }).sendTurn("Are you there?");
    expect(quarn.readQuarnRunProgress).toHaveBeenCalledWith("quarn.run.1", null);
    expect(controller.view().orb).toMatchObject({
      phase: "recovering", detail: "Quarn runtime was interrupted before terminal persistence", retryable: true,
    });
    expect(isActivePhase(controller.view().orb.phase)).toBe(false);
    controller.close();
  });
});
