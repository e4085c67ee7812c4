import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { countRecorderSlices, launchChromium, openPage, pageCaughtUp, pageQuiet, recordedSlices, screenshotPath, signedInShellAnswer, signedInSnapshot, startStaticServer, type IpcAnswer } from "./harness";
import { encodePcm16kMono } from "../../src/voice/wav";
import { longPressMs } from "../../src/voice/gestureMachine";
import { spokenWav } from "./spokenAudio";

const themes = [
  ["orvel-dark", {}],
  ["orvel-light", { orvel_theme: "orvel-light" }],
] as const;

// Chromium's fake microphone plays a tone; playback goes to a silent fake output.
// With a file, the fake microphone says that file's words over and over instead.
function launchWithMicrophone(file?: string): Promise<Browser> {
  return launchChromium({
    args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", ...(file ? [`--use-file-for-fake-audio-capture=${file}`] : []), "--autoplay-policy=no-user-gesture-required"],
  });
}

let browser: Browser;
let speakingBrowser: Browser;
let server: Awaited<ReturnType<typeof startStaticServer>>;
beforeAll(async () => {
  server = await startStaticServer();
  browser = await launchWithMicrophone();
  speakingBrowser = await launchWithMicrophone(spokenWav("Quarn, what is the time?"));
});
afterAll(async () => {
  await browser?.close();
  await speakingBrowser?.close();
  await server?.close();
});

function status(overrides: Record<string, unknown> = {}) {
  return {
    accountBound: true, agentId: "agent.quarn", provider: "elevenLabs", credentialConfigured: true, credentialSource: "vaultApiKey", credentialStatus: "verified",
    healthMessage: "ElevenLabs key verified.", lastCheckedAt: null, voiceId: "voice-1", voiceName: "Rachel", sttModel: "scribe_v1", ttsModel: "eleven_flash_v2_5",
    maxRecordingBytes: 12 * 1024 * 1024, rawSecretExposed: false, updatedAt: "2026-12-16T10:00:00Z", sttProvider: "elevenLabs", ttsProvider: "elevenLabs",
    sttRoute: "elevenLabs", ttsRoute: "elevenLabs", sttAvailable: true, ttsAvailable: true, routeMessage: "ElevenLabs speech is ready.", quotaStatus: "ok",
    usage: { period: "2026-12", premiumCharacters: 1234, premiumRequests: 5 }, localSttSupported: false, localSttAvailable: false, activeLocalModel: null,
    ...overrides,
  };
}

// A third of a second of tone as 16 kHz WAV: what the fake synthesis answers with.
const tone = Array.from(encodePcm16kMono([Float32Array.from({ length: 5333 }, (_, index) => Math.sin(index / 6) * 0.3)], 16000));

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => (resolve = done));
  return { promise, resolve };
}

type Handler = (args: Record<string, unknown>) => IpcAnswer | Promise<IpcAnswer>;

// Quarn's provider as the core reports it: the Settings provider while the Vault holds none of
// Quarn's keys, a verified Vault key once it does, and nothing to run on otherwise.
const quarnProviders = {
  fromSettings: { configured: true, provider: "OpenAI", method: "api_key", status: "legacy_verified", assistantAvailable: true },
  fromVault: { configured: true, provider: "OpenAI", method: "api_key", status: "verified", assistantAvailable: true },
  none: { configured: false, provider: "", method: "", status: "needs_setup", assistantAvailable: false },
};

function quarnSnapshot(provider: object = quarnProviders.fromSettings, extra: Record<string, unknown> = {}) {
  return { value: { identity: { id: "quarn" }, provider, conversations: [{ conversationId: "conversation.voice" }], pendingApprovals: [], toolRegistry: [], ...extra } };
}

// The voice and Quarn commands as the core answers them, each overridable by a test.
function core(overrides: Record<string, Handler> = {}, snapshot: () => unknown = signedInSnapshot) {
  return async (command: string, args: Record<string, unknown> | null): Promise<IpcAnswer> => {
    if (overrides[command]) return overrides[command](args ?? {});
    const shell = signedInShellAnswer(command, snapshot);
    if (shell) return shell;
    const input = (args?.input ?? {}) as Record<string, unknown>;
    switch (command) {
      case "read_voice_runtime_status":
        return { value: status() };
      case "list_voice_models":
        return { value: [{ id: "whisper-base", label: "Whisper base", sizeBytes: 145_000_000, sizeLabel: "145 MB", installed: false, active: false, localSttSupported: false, statusMessage: "Not supported in this build" }] };
      case "list_elevenlabs_voices":
        return { value: [{ voiceId: "voice-1", name: "Rachel", category: "premade" }, { voiceId: "voice-2", name: "Adam", category: null }] };
      case "transcribe_voice_audio":
        return { value: { text: "what is on my calendar", languageCode: "en", model: "scribe_v1" } };
      case "synthesize_voice_audio":
        return { value: { audioBytes: tone, mimeType: "audio/wav", model: "eleven_flash_v2_5", voiceId: "voice-1", selectedProvider: "elevenLabs", effectiveProvider: "elevenLabs", fellBack: false, notice: "", usage: { period: "2026-12", premiumCharacters: 1300, premiumRequests: 6 } } };
      case "read_quarn_runtime_snapshot":
        return quarnSnapshot();
      case "read_native_lanes_snapshot":
        return { value: { node: { executionReady: true }, overwatch: { executionReady: true } } };
      case "execute_quarn_turn":
        return { value: { conversationId: input.conversationId, run: { runId: "run.1", status: "completed", errorMessage: null }, assistantMessage: { content: "You have **two** meetings today." } } };
      default:
        return { error: `unknown command ${command}` };
    }
  };
}

// With `clock`, the page's timers run on Playwright's clock, which a test moves past a deadline at once.
async function openOrb(ipc: ReturnType<typeof core>, storage: Record<string, string> = {}, through = browser, options: { clock?: boolean } = {}) {
  const opened = await openPage(through, server.origin, { ipc, storage: { orvel_last_view: "Messages", ...storage }, initScript: countRecorderSlices });
  if (options.clock) await opened.page.clock.install();
  await opened.page.goto("/");
  await opened.page.locator(".voice-orb").waitFor();
  return opened;
}

// A few of the recorder's 500 ms slices are in: the capture holds speech worth sending.
const recordSomeAudio = (page: Page) => recordedSlices(page, 2);

const label = (page: Page) => page.locator(".voice-orb-label").innerText();
const phase = (page: Page) => page.locator(".voice-orb").getAttribute("data-phase");
const inputs = (calls: { command: string; args: Record<string, unknown> | null }[], command: string) =>
  calls.filter((call) => call.command === command).map((call) => (call.args?.input ?? call.args) as Record<string, unknown>);

async function openPanelByDoubleTap(page: Page) {
  await page.locator(".voice-orb").dblclick();
  await page.getByRole("complementary", { name: "Quarn voice" }).waitFor();
}

describe("Quarn voice orb", () => {
  it("goes through a push-to-talk turn, from capture to the spoken reply, in both themes", async () => {
    for (const [theme, storage] of themes) {
      const transcribing = deferred<IpcAnswer>();
      const responding = deferred<IpcAnswer>();
      const { page, shell, context, errors } = await openOrb(
        core({
          transcribe_voice_audio: () => transcribing.promise,
          execute_quarn_turn: () => responding.promise,
        }),
        storage,
      );
      await expect.poll(() => label(page)).toBe("Ready");
      expect(await page.locator(".voice-hint").innerText()).toContain("Tap to talk · hold or double-tap for setup");
      await page.screenshot({ path: screenshotPath(`voice-orb-idle-${theme}.jpg`), animations: "disabled" });

      await page.locator(".voice-orb").click();
      await expect.poll(() => label(page)).toBe("Listening");
      expect(await page.locator(".voice-orb").getAttribute("aria-pressed")).toBe("true");
      await recordSomeAudio(page);
      await openPanelByDoubleTap(page);
      expect(await phase(page)).toBe("listening");
      const panel = page.getByRole("complementary", { name: "Quarn voice" });
      await page.screenshot({ path: screenshotPath(`voice-panel-listening-${theme}.jpg`), animations: "disabled" });
      await panel.getByRole("button", { name: "Stop & send" }).click();

      await expect.poll(() => phase(page)).toBe("transcribing");
      expect(await panel.locator("h2").innerText()).toBe("Transcribing");
      // The phase shows before the recorder's last slice is in and the call goes out.
      await expect.poll(() => inputs(shell.calls, "transcribe_voice_audio").length).toBe(1);
      const sent = inputs(shell.calls, "transcribe_voice_audio")[0];
      expect((sent.audioBytes as number[]).length).toBeGreaterThanOrEqual(128);
      expect(sent.mimeType).toMatch(/^audio\/(webm|ogg)/);
      expect(sent.localOnly).toBe(false);
      await page.screenshot({ path: screenshotPath(`voice-panel-transcribing-${theme}.jpg`), animations: "disabled" });

      transcribing.resolve({ value: { text: "what is on my calendar" } });
      await expect.poll(() => phase(page)).toBe("responding");
      expect(await panel.locator(".voice-transcript").innerText()).toBe("what is on my calendar");
      const turn = inputs(shell.calls, "execute_quarn_turn")[0];
      expect(turn).toMatchObject({ conversationId: "conversation.voice", content: "what is on my calendar", allowMemoryRead: true });
      expect(turn.requestId).toMatch(/^quarn\.request\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      await page.screenshot({ path: screenshotPath(`voice-panel-responding-${theme}.jpg`), animations: "disabled" });

      responding.resolve({ value: { conversationId: "conversation.voice", run: { runId: "run.1", status: "completed" }, assistantMessage: { content: "You have **two** meetings today." } } });
      // The reply is spoken clean of its markup and the turn ends idle with it on screen.
      await expect.poll(() => inputs(shell.calls, "synthesize_voice_audio").length).toBe(1);
      expect(inputs(shell.calls, "synthesize_voice_audio")[0]).toEqual({ text: "You have two meetings today.", contentKind: "finalReply" });
      await expect.poll(() => panel.locator(".voice-detail").innerText()).toBe("Voice turn completed.");
      expect(await label(page)).toBe("Ready");
      expect(await panel.locator(".voice-response").innerText()).toBe("You have two meetings today.");
      expect(await panel.locator(".voice-response strong").innerText()).toBe("two");
      expect(await panel.innerText()).toContain("1,300 premium characters across 6 requests in 2026-12");
      await page.screenshot({ path: screenshotPath(`voice-panel-done-${theme}.jpg`), animations: "disabled" });
      expect(errors).toEqual([]);
      await context.close();
    }
  });

  it("blocks without a ready provider or with an unredacted status, and says why beside the orb", async () => {
    for (const [theme, storage] of themes) {
      const { page, shell, context } = await openOrb(
        core({ read_quarn_runtime_snapshot: () => quarnSnapshot(quarnProviders.none) }, () => signedInSnapshot({ provider: { configured: true, status: "missing", assistantAvailable: false } })),
        storage,
      );
      await expect.poll(() => shell.calls.some((call) => call.command === "read_voice_runtime_status")).toBe(true);
      await page.locator(".voice-orb").click();
      await expect.poll(() => label(page)).toBe("Blocked");
      const feedback = page.locator(".voice-feedback");
      expect(await feedback.innerText()).toContain("Quarn voice is blocked until the ORVEL Core provider is connected and verified.");
      expect(await page.evaluate(() => document.documentElement.classList.contains("voice-feedback-open"))).toBe(true);
      expect(shell.calls.some((call) => call.command === "transcribe_voice_audio")).toBe(false);
      await page.screenshot({ path: screenshotPath(`voice-orb-blocked-${theme}.jpg`), animations: "disabled" });
      await feedback.getByRole("button", { name: "Open voice setup" }).click();
      const panel = page.getByRole("complementary", { name: "Quarn voice" });
      expect(await panel.locator(".voice-detail").innerText()).toBe("Connect and verify the ORVEL Core provider before voice dispatch.");
      expect(await page.evaluate(() => document.documentElement.classList.contains("voice-rail-open"))).toBe(true);
      expect(await panel.innerText()).toContain("Needs a local-STT enabled build");
      await page.screenshot({ path: screenshotPath(`voice-panel-blocked-${theme}.jpg`), animations: "disabled", fullPage: true });
      await page.keyboard.press("Escape");
      await expect.poll(() => panel.count()).toBe(0);
      await context.close();
    }

    const missing = status() as Record<string, unknown>;
    delete missing.rawSecretExposed;
    for (const refused of [missing, status({ rawSecretExposed: "false" })]) {
      const { page, context } = await openOrb(core({ read_voice_runtime_status: () => ({ value: refused }) }));
      await expect.poll(() => label(page)).toBe("Blocked");
      await openPanelByDoubleTap(page);
      expect(await page.locator(".voice-detail").innerText()).toBe("Voice credential status failed the redaction contract.");
      expect(await page.locator(".voice-panel").innerText()).not.toContain("Rachel");
      await context.close();
    }
  });

  it("rests blocked and does not listen while its reply cannot be spoken, and is ready once it can", async () => {
    const silent = "System-local speech is not available on this device.";
    let speaking = false;
    const { page, shell, context } = await openOrb(
      core({
        read_voice_runtime_status: () => ({ value: status(speaking ? {} : { ttsAvailable: false, ttsRoute: "systemLocal", routeMessage: silent }) }),
        update_voice_settings: () => ({ value: status({ ttsProvider: "systemLocal", ttsRoute: "systemLocal", routeMessage: "Voice providers are ready." }) }),
      }),
    );
    await expect.poll(() => label(page)).toBe("Blocked");
    await page.locator(".voice-orb").click();
    const feedback = page.locator(".voice-feedback");
    await expect.poll(() => feedback.innerText()).toContain("The selected reply voice is not ready. Open voice setup to review it.");
    expect(await label(page)).toBe("Blocked");
    // No recording was started.
    expect(await page.evaluate(() => (window as unknown as { __recorderSlices?: number }).__recorderSlices ?? 0)).toBe(0);
    expect(shell.calls.some((call) => call.command === "transcribe_voice_audio")).toBe(false);
    await feedback.getByRole("button", { name: "Open voice setup" }).click();
    const panel = page.getByRole("complementary", { name: "Quarn voice" });
    expect(await panel.locator(".voice-detail").innerText()).toBe(silent);
    expect(await panel.innerText()).toContain("Needs setup");
    await page.screenshot({ path: screenshotPath("voice-panel-cannot-speak.jpg"), animations: "disabled" });

    // A status that can speak (the panel's settings answer with one) lifts the block.
    speaking = true;
    await panel.getByRole("button", { name: "Use system voice" }).click();
    await expect.poll(() => panel.locator(".voice-detail").innerText()).toBe("Ready for a real microphone session.");
    await page.keyboard.press("Escape");
    await expect.poll(() => label(page)).toBe("Ready");
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Listening");
    await context.close();
  });

  it("follows the provider Quarn would run on, which the Vault decides, rather than the one connected in Settings", async () => {
    // An OpenAI key in the Vault alone: Quarn runs on it, so the orb listens.
    const vaultOnly = await openOrb(
      core({ read_quarn_runtime_snapshot: () => quarnSnapshot(quarnProviders.fromVault) }, () => signedInSnapshot({ provider: { configured: false, status: "missing", assistantAvailable: false } })),
    );
    await expect.poll(() => vaultOnly.shell.calls.some((call) => call.command === "read_voice_runtime_status")).toBe(true);
    await vaultOnly.page.locator(".voice-orb").click();
    await expect.poll(() => label(vaultOnly.page)).toBe("Listening");
    expect(await vaultOnly.page.locator(".voice-feedback").count()).toBe(0);
    await vaultOnly.context.close();

    // Anthropic connected in Settings: neither Pellion nor Quarn can run on it, so the orb blocks before any
    // capture, and says so without claiming the provider is not connected and verified.
    let quarnProvider: object = quarnProviders.none;
    const { page, shell, context } = await openOrb(
      core(
        { read_quarn_runtime_snapshot: () => quarnSnapshot(quarnProvider) },
        () => signedInSnapshot({ provider: { configured: true, provider: "Anthropic", method: "api_key", status: "verified", assistantAvailable: true } }),
      ),
    );
    await expect.poll(() => shell.calls.some((call) => call.command === "read_voice_runtime_status")).toBe(true);
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Blocked");
    const feedback = page.locator(".voice-feedback");
    expect(await feedback.innerText()).toContain(
      "Quarn voice needs OpenAI, OpenRouter, or Grok / xAI: connect one in Settings or add a verified key in Vault.",
    );
    await feedback.getByRole("button", { name: "Open voice setup" }).click();
    const panel = page.getByRole("complementary", { name: "Quarn voice" });
    expect(await panel.locator(".voice-detail").innerText()).toBe("Quarn runs only on OpenAI, OpenRouter, or Grok / xAI.");
    await page.keyboard.press("Escape");
    await expect.poll(() => panel.count()).toBe(0);
    expect(shell.calls.some((call) => call.command === "transcribe_voice_audio" || call.command === "execute_quarn_turn")).toBe(false);

    // A key verified in the Vault meanwhile: the core's notice has the orb read Quarn's provider again, and the block lifts.
    quarnProvider = quarnProviders.fromVault;
    await shell.emit("pellion://execution-availability", {});
    await expect.poll(() => label(page)).toBe("Ready");
    expect(await feedback.count()).toBe(0);
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Listening");
    await context.close();
  });

  it("holds a tap made before Quarn's provider or the voice status is known, then listens or blocks by what the read says", async () => {
    const cases = [
      ["read_quarn_runtime_snapshot", quarnProviders.fromSettings, "Listening"],
      ["read_quarn_runtime_snapshot", quarnProviders.none, "Blocked"],
      // A status not read yet is no missing account: the tap is neither blocked nor told to sign in.
      ["read_voice_runtime_status", quarnProviders.fromSettings, "Listening"],
    ] as const;
    for (const [held, provider, settled] of cases) {
      const read = deferred();
      const answers: Record<string, Handler> = {
        read_quarn_runtime_snapshot: async () => (held === "read_quarn_runtime_snapshot" && (await read.promise), quarnSnapshot(provider)),
        read_voice_runtime_status: async () => (held === "read_voice_runtime_status" && (await read.promise), { value: status() }),
      };
      const { page, shell, context } = await openOrb(core(answers), {}, browser, { clock: true });
      await expect.poll(() => shell.calls.some((call) => call.command === "read_quarn_runtime_snapshot")).toBe(true);
      await expect.poll(() => shell.calls.some((call) => call.command === "read_voice_runtime_status")).toBe(true);
      await page.locator(".voice-orb").click();
      // Past the double-tap window the tap has been taken, yet neither a block nor a capture shows.
      await page.clock.runFor(longPressMs);
      await pageCaughtUp(page);
      expect(await phase(page)).toBe("idle");
      expect(await page.locator(".voice-feedback").count()).toBe(0);
      read.resolve();
      await expect.poll(() => label(page), { message: held }).toBe(settled);
      await context.close();
    }
  });

  it("double-tapping opens setup without starting a capture; the panel changes voice and recognition settings", async () => {
    const { page, shell, context } = await openOrb(core({ update_voice_settings: ({ input }) => ({ value: status({ ...(input as object), ttsRoute: (input as { ttsProvider?: string }).ttsProvider ?? "elevenLabs" }) }) }), {}, browser, { clock: true });
    await expect.poll(() => shell.calls.some((call) => call.command === "read_voice_runtime_status")).toBe(true);
    await openPanelByDoubleTap(page);
    // Past the window in which a single tap or a long press would have started a capture.
    await page.clock.runFor(longPressMs);
    await pageCaughtUp(page);
    expect(await phase(page)).toBe("idle");
    expect(await page.evaluate(() => localStorage.getItem("orvel.voice.orb-gesture-hint.v1"))).toBe("seen");
    const panel = page.getByRole("complementary", { name: "Quarn voice" });
    await expect.poll(() => panel.locator("option", { hasText: "Adam" }).count()).toBe(1);
    expect(await panel.locator("option", { hasText: "Rachel · premade" }).count()).toBe(1);

    await panel.getByRole("button", { name: "Use system voice" }).click();
    await expect.poll(() => panel.locator(".voice-output-notice").innerText()).toBe("Quarn now uses the neutral system voice for this account.");
    expect(inputs(shell.calls, "update_voice_settings").at(-1)).toEqual({ voiceId: "", ttsProvider: "systemLocal" });
    expect(await panel.innerText()).toContain("Local now");

    await panel.locator("select").first().selectOption("Adam");
    await panel.getByRole("button", { name: "Use premium voice" }).click();
    await expect.poll(() => inputs(shell.calls, "update_voice_settings").at(-1)).toEqual({ voiceId: "", ttsProvider: "elevenLabs", ttsVoiceName: "Adam" });
    await expect.poll(() => panel.locator(".voice-output-notice").innerText()).toContain("Adam is now Quarn's premium voice.");

    // Without the local model the always-listening switch stays off.
    await panel.getByRole("checkbox", { name: "Always listen for “Quarn”" }).click();
    await expect.poll(() => panel.locator(".voice-output-notice").innerText()).toBe("Always-listening is unavailable in this build because local STT support is not installed.");
    expect(await panel.getByRole("checkbox", { name: "Always listen for “Quarn”" }).isChecked()).toBe(false);
    // The fake devices are listed once the microphone is allowed.
    await panel.getByRole("button", { name: /Allow microphone|Refresh devices/ }).click();
    await expect.poll(() => panel.locator(".voice-output-notice").innerText()).toBe("Microphone permission granted. Only devices reported by the system are shown.");
    expect(await page.evaluate(() => localStorage.getItem("orvel.voice.account.12.audioinput"))).toBeTruthy();
    await context.close();
  });

  it("retries a failed transcription with the same audio, and does not speak a code-only reply", async () => {
    let attempts = 0;
    const { page, shell, context } = await openOrb(core({
      transcribe_voice_audio: () => (++attempts === 1 ? { error: "ElevenLabs transcription timed out" } : { value: { text: "show the script" } }),
      execute_quarn_turn: () => ({ value: { conversationId: "conversation.voice", run: { runId: "run.2", status: "completed" }, assistantMessage: { content: "```sh\nls -la\n```" } } }),
    }));
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Listening");
    await recordSomeAudio(page);
    await openPanelByDoubleTap(page);
    const panel = page.getByRole("complementary", { name: "Quarn voice" });
    await panel.getByRole("button", { name: "Stop & send" }).click();
    await expect.poll(() => label(page)).toBe("Needs attention");
    expect(await panel.locator(".voice-detail").innerText()).toBe("ElevenLabs transcription timed out");
    await page.screenshot({ path: screenshotPath("voice-panel-recovering-orvel-dark.jpg"), animations: "disabled" });
    await panel.getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => panel.locator(".voice-detail").innerText()).toBe("Quarn's reply is complete. Read aloud remains available.");
    const [first, second] = inputs(shell.calls, "transcribe_voice_audio");
    expect(second.audioBytes).toEqual(first.audioBytes);
    expect(shell.calls.some((call) => call.command === "synthesize_voice_audio")).toBe(false);
    expect(await panel.locator(".voice-response").innerText()).toContain("ls -la");
    await context.close();
  });

  it("asks for a tool approval aloud and resolves it from the spoken answer", async () => {
    const answers = ["run it maybe please", "ok approve"];
    const { page, shell, context } = await openOrb(core({
      execute_quarn_turn: ({ input }) => ({ value: { conversationId: (input as { conversationId: string }).conversationId, run: { runId: "run.7", status: "requires_action" }, assistantMessage: null } }),
      read_quarn_runtime_snapshot: () => quarnSnapshot(quarnProviders.fromSettings, { pendingApprovals: [{ approvalId: "approval.3", runId: "run.7", toolId: "shell.exec", preview: { kind: "shell_command", command: "ls notes" }, spokenPreview: { text: "ls notes", coversEffect: true } }], toolRegistry: [{ toolId: "shell.exec", displayName: "Run command" }] }),
      transcribe_voice_audio: () => ({ value: { text: shell.calls.filter((call) => call.command === "transcribe_voice_audio").length === 1 ? "write my notes" : answers.shift() } }),
      resolve_quarn_tool_approval: () => ({ value: { conversationId: "conversation.voice", run: { runId: "run.7", status: "completed" }, assistantMessage: { content: "Notes written." } } }),
    }));
    const speak = async () => {
      await expect.poll(() => label(page)).toBe("Listening");
      await recordSomeAudio(page);
      await page.getByRole("button", { name: "Stop & send" }).click();
    };
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Listening");
    await recordSomeAudio(page);
    await openPanelByDoubleTap(page);
    await page.getByRole("button", { name: "Stop & send" }).click();
    // The question, then the answer window.
    await expect.poll(() => inputs(shell.calls, "synthesize_voice_audio")[0]).toEqual({ text: "Quarn wants to run Run command for ls notes. Approve or reject?", contentKind: "approvalPrompt" });
    await speak();
    // Four words in neither phrase set: asked once more.
    await expect.poll(() => inputs(shell.calls, "synthesize_voice_audio")[1]?.text).toBe("I didn't catch approve or reject. Please say approve or reject.");
    expect(shell.calls.some((call) => call.command === "resolve_quarn_tool_approval")).toBe(false);
    await speak();
    await expect.poll(() => inputs(shell.calls, "resolve_quarn_tool_approval")[0]).toEqual({ approvalId: "approval.3", approve: true, spoken: true });
    await expect.poll(() => inputs(shell.calls, "synthesize_voice_audio").map((call) => call.text)).toContain("Notes written.");
    expect(inputs(shell.calls, "synthesize_voice_audio").map((call) => call.text)).toContain("Approve confirmed.");
    await expect.poll(() => page.locator(".voice-response").innerText()).toBe("Notes written.");
    await expect.poll(() => page.locator(".voice-detail").innerText()).toBe("Voice turn completed.");
    // The turn went out once; the answers never became turns of their own.
    expect(inputs(shell.calls, "execute_quarn_turn")).toHaveLength(1);
    await context.close();
  });

  it("a spoken approval of a command longer than the prompt read aloud is refused aloud and left to the on-screen gate", async () => {
    const command = `echo ${"a".repeat(150)} > padding.txt; echo hidden > outside/hidden.txt`;
    expect(command.length).toBeGreaterThan(120);
    const refusal = "I read only part of this call aloud, so a spoken approval cannot cover it. It is still waiting on screen, where all of it is shown.";
    let pending = true;
    const { page, shell, context } = await openOrb(core({
      execute_quarn_turn: ({ input }) => ({ value: { conversationId: (input as { conversationId: string }).conversationId, run: { runId: "run.8", status: "requires_action" }, assistantMessage: null } }),
      read_quarn_runtime_snapshot: () => quarnSnapshot(quarnProviders.fromSettings, { pendingApprovals: pending ? [{ approvalId: "approval.4", runId: "run.8", toolId: "shell.exec", preview: { kind: "shell_command", command }, spokenPreview: { text: command.slice(0, 120), coversEffect: false } }] : [], toolRegistry: [{ toolId: "shell.exec", displayName: "Run command" }] }),
      transcribe_voice_audio: () => ({ value: { text: shell.calls.filter((call) => call.command === "transcribe_voice_audio").length === 1 ? "tidy the folder" : "approve" } }),
      // As the core answers: a spoken approval of a call it did not read whole is refused, and the call stays.
      resolve_quarn_tool_approval: ({ input }) => {
        if ((input as { spoken?: boolean }).spoken) return { error: refusal };
        pending = false;
        return { value: { conversationId: "conversation.voice", run: { runId: "run.8", status: "completed" }, assistantMessage: { content: "Done." } } };
      },
    }));
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Listening");
    await recordSomeAudio(page);
    await openPanelByDoubleTap(page);
    await page.getByRole("button", { name: "Stop & send" }).click();
    await expect.poll(() => inputs(shell.calls, "synthesize_voice_audio")[0]).toEqual({ text: `Quarn wants to run Run command for ${command.slice(0, 120)}. Approve or reject?`, contentKind: "approvalPrompt" });
    await expect.poll(() => label(page)).toBe("Listening");
    await recordSomeAudio(page);
    await page.getByRole("button", { name: "Stop & send" }).click();
    await expect.poll(() => inputs(shell.calls, "resolve_quarn_tool_approval")[0]).toEqual({ approvalId: "approval.4", approve: true, spoken: true });
    // The refusal is said and shown; nothing claims the command was approved.
    await expect.poll(() => inputs(shell.calls, "synthesize_voice_audio").map((call) => call.text)).toContain(refusal);
    await expect.poll(() => page.locator(".voice-response").innerText()).toBe(refusal);
    expect(inputs(shell.calls, "synthesize_voice_audio").map((call) => call.text)).not.toContain("Approve confirmed.");
    expect(inputs(shell.calls, "resolve_quarn_tool_approval")).toHaveLength(1);
    expect(pending).toBe(true);
    await context.close();
  });

  it("says a spoken rejection confirmed only once the core has taken it, and the core's refusal otherwise", async () => {
    const refusal = "Unable to resolve Quarn approval: it is no longer pending.";
    for (const core_answers_ok of [true, false]) {
      const answered = deferred<IpcAnswer>();
      const { page, shell, context } = await openOrb(core({
        execute_quarn_turn: ({ input }) => ({ value: { conversationId: (input as { conversationId: string }).conversationId, run: { runId: "run.9", status: "requires_action" }, assistantMessage: null } }),
        read_quarn_runtime_snapshot: () => quarnSnapshot(quarnProviders.fromSettings, { pendingApprovals: [{ approvalId: "approval.9", runId: "run.9", toolId: "shell.exec", preview: { kind: "shell_command", command: "ls notes" }, spokenPreview: { text: "ls notes", coversEffect: true } }], toolRegistry: [{ toolId: "shell.exec", displayName: "Run command" }] }),
        transcribe_voice_audio: () => ({ value: { text: shell.calls.filter((call) => call.command === "transcribe_voice_audio").length === 1 ? "write my notes" : "reject" } }),
        resolve_quarn_tool_approval: () => answered.promise,
      }));
      await page.locator(".voice-orb").click();
      await expect.poll(() => label(page)).toBe("Listening");
      await recordSomeAudio(page);
      await openPanelByDoubleTap(page);
      await page.getByRole("button", { name: "Stop & send" }).click();
      await expect.poll(() => inputs(shell.calls, "synthesize_voice_audio")[0]?.contentKind).toBe("approvalPrompt");
      await expect.poll(() => label(page)).toBe("Listening");
      await recordSomeAudio(page);
      await page.getByRole("button", { name: "Stop & send" }).click();
      await expect.poll(() => inputs(shell.calls, "resolve_quarn_tool_approval")[0]).toEqual({ approvalId: "approval.9", approve: false, spoken: true });
      // While the core has not answered, nothing is said of the rejection.
      await pageCaughtUp(page);
      expect(inputs(shell.calls, "synthesize_voice_audio").map((call) => call.text)).not.toContain("Reject confirmed. Nothing was applied.");
      answered.resolve(core_answers_ok ? { value: { conversationId: "conversation.voice", run: { runId: "run.9", status: "failed" }, assistantMessage: null } } : { error: refusal });
      const said = core_answers_ok ? "Reject confirmed. Nothing was applied." : refusal;
      await expect.poll(() => inputs(shell.calls, "synthesize_voice_audio").map((call) => call.text)).toContain(said);
      if (!core_answers_ok) expect(inputs(shell.calls, "synthesize_voice_audio").map((call) => call.text)).not.toContain("Reject confirmed. Nothing was applied.");
      await expect.poll(() => page.locator(".voice-response").innerText()).toBe(core_answers_ok ? "Change rejected. Nothing was applied." : refusal);
      await context.close();
    }
  });

  it("interrupting a turn whose run id is not known yet finds the run by its request id and cancels it", async () => {
    const held = deferred<IpcAnswer>();
    let requestId = "";
    const { page, shell, context } = await openOrb(core({
      execute_quarn_turn: ({ input }) => {
        requestId = String((input as { requestId: string }).requestId);
        return held.promise;
      },
      read_quarn_conversation: () => ({
        value: {
          conversationId: "conversation.voice",
          messages: [{ id: "message.9", role: "user", requestId }],
          runs: [{ runId: "run.old", status: "completed", requesterMessageId: "message.1" }, { runId: "run.9", status: "running", requesterMessageId: "message.9" }],
        },
      }),
      cancel_quarn_run: () => ({ value: null }),
    }));
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Listening");
    await recordSomeAudio(page);
    await openPanelByDoubleTap(page);
    await page.getByRole("button", { name: "Stop & send" }).click();
    await expect.poll(() => phase(page)).toBe("responding");
    await page.getByRole("button", { name: "Interrupt", exact: true }).click();
    await expect.poll(() => shell.calls.filter((call) => call.command === "cancel_quarn_run").map((call) => call.args)).toEqual([{ runId: "run.9" }]);
    expect(await label(page)).toBe("Ready");
    expect(await page.locator(".voice-output-notice").innerText()).toBe("Capture/playback stopped. Any late provider result will be discarded.");
    // The late answer of the cancelled turn is dropped.
    held.resolve({ value: { conversationId: "conversation.voice", run: { runId: "run.9", status: "completed" }, assistantMessage: { content: "Too late." } } });
    await pageQuiet(page, shell);
    expect(await page.locator(".voice-panel").innerText()).not.toContain("Too late.");
    expect(shell.calls.some((call) => call.command === "synthesize_voice_audio")).toBe(false);
    await context.close();
  });

  it("a run's events before the turn's answer wait for that answer, and look the run up in the conversation only when it is late", async () => {
    for (const late of [false, true]) {
      const held = deferred<IpcAnswer>();
      let requestId = "";
      const { page, shell, context } = await openOrb(core({
        execute_quarn_turn: ({ input }) => {
          requestId = String((input as { requestId: string }).requestId);
          return held.promise;
        },
        read_quarn_conversation: () => ({
          value: { conversationId: "conversation.voice", messages: [{ id: "message.9", role: "user", requestId }], runs: [{ runId: "run.9", status: "running", requesterMessageId: "message.9" }] },
        }),
      }));
      await page.locator(".voice-orb").click();
      await expect.poll(() => label(page)).toBe("Listening");
      await recordSomeAudio(page);
      await openPanelByDoubleTap(page);
      await page.getByRole("button", { name: "Stop & send" }).click();
      await expect.poll(() => requestId).not.toBe("");
      await shell.emit("quarn://run", { runId: "run.9", type: "run_started" });
      await shell.emit("quarn://run", { runId: "run.9", type: "token", delta: "It" });
      const conversationReads = () => shell.calls.filter((call) => call.command === "read_quarn_conversation").length;
      // Late: found in the conversation once, whatever else comes meanwhile; in time: never read.
      if (late) await expect.poll(conversationReads).toBe(1);
      held.resolve({ value: { conversationId: "conversation.voice", run: { runId: "run.9", status: "completed" }, assistantMessage: { content: "It is noon." } } });
      await expect.poll(() => page.locator(".voice-response").innerText()).toBe("It is noon.");
      await pageQuiet(page, shell);
      expect(conversationReads(), late ? "late" : "in time").toBe(late ? 1 : 0);
      await context.close();
    }
  });

  it("stops a recording past the safety limit by itself", async () => {
    const { page, shell, context } = await openOrb(core({ read_voice_runtime_status: () => ({ value: status({ maxRecordingBytes: 200 }) }) }));
    await expect.poll(() => shell.calls.some((call) => call.command === "read_voice_runtime_status")).toBe(true);
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Blocked");
    await openPanelByDoubleTap(page);
    expect(await page.locator(".voice-detail").innerText()).toBe("Recording stopped at the configured 12 MB safety limit.");
    expect(shell.calls.some((call) => call.command === "transcribe_voice_audio")).toBe(false);
    await context.close();
  });

  it("hears its name locally: a command after the name becomes the turn, the name alone opens a local capture", async () => {
    const heard = ["Quarn, what is the time?", "quarn", "local question"];
    const local = status({ localSttSupported: true, localSttAvailable: true });
    const model = (installed: boolean) => ({ id: "whisper-base", label: "Whisper base", sizeBytes: 145_000_000, sizeLabel: "145 MB", installed, active: installed, localSttSupported: true, statusMessage: installed ? "Ready" : "Not installed" });
    const { page, shell, context } = await openOrb(
      core({
        read_voice_runtime_status: () => ({ value: local }),
        transcribe_voice_audio: () => ({ value: { text: heard.shift() ?? "" } }),
        list_voice_models: () => ({ value: [model(true)] }),
        delete_voice_model: () => {
          local.localSttAvailable = false;
          return { value: [model(false)] };
        },
      }),
      { "orvel.voice.always-listening.v1.account.12": "on" },
      speakingBrowser,
    );
    await expect.poll(() => label(page)).toBe("Say Quarn");
    await page.screenshot({ path: screenshotPath("voice-orb-wake-listening-orvel-dark.jpg"), animations: "disabled" });
    // The fake microphone's speech is cut into segments and checked on this device.
    await expect.poll(() => inputs(shell.calls, "execute_quarn_turn").length).toBe(1);
    const wakeCheck = inputs(shell.calls, "transcribe_voice_audio")[0];
    expect(wakeCheck.mimeType).toBe("audio/wav");
    expect(wakeCheck.localOnly).toBe(true);
    expect(String.fromCharCode(...(wakeCheck.audioBytes as number[]).slice(0, 4))).toBe("RIFF");
    expect(inputs(shell.calls, "execute_quarn_turn")[0].content).toBe("what is the time?");

    // Back to waiting after the reply; the next segment is only the name.
    await expect.poll(() => label(page)).toBe("Listening");
    expect(inputs(shell.calls, "transcribe_voice_audio")).toHaveLength(2);
    await recordSomeAudio(page);
    await openPanelByDoubleTap(page);
    await page.getByRole("button", { name: "Stop & send" }).click();
    await expect.poll(() => inputs(shell.calls, "execute_quarn_turn").length).toBe(2);
    const capture = inputs(shell.calls, "transcribe_voice_audio")[2];
    expect(capture).toMatchObject({ mimeType: "audio/wav", localOnly: true });
    expect(inputs(shell.calls, "execute_quarn_turn")[1].content).toBe("local question");

    // Removing the model turns always-listening off and clears its stored flag.
    const panel = page.getByRole("complementary", { name: "Quarn voice" });
    await expect.poll(() => panel.getByRole("checkbox", { name: "Always listen for “Quarn”" }).isChecked()).toBe(true);
    await panel.getByRole("button", { name: "Remove" }).click();
    await expect.poll(() => panel.locator(".voice-output-notice").innerText()).toBe("The local voice model was removed.");
    expect(inputs(shell.calls, "delete_voice_model")).toEqual([{ modelId: "whisper-base" }]);
    expect(await page.evaluate(() => localStorage.getItem("orvel.voice.always-listening.v1.account.12"))).toBeNull();
    expect(await panel.getByRole("checkbox", { name: "Always listen for “Quarn”" }).isChecked()).toBe(false);
    await context.close();
  });

  it("listens for its name only while Quarn's own provider would run", async () => {
    let quarnProvider: object = quarnProviders.none;
    const { page, shell, context } = await openOrb(
      core(
        {
          read_voice_runtime_status: () => ({ value: status({ localSttSupported: true, localSttAvailable: true }) }),
          read_quarn_runtime_snapshot: () => quarnSnapshot(quarnProvider),
          transcribe_voice_audio: () => ({ value: { text: "" } }),
        },
        () => signedInSnapshot({ provider: { configured: true, provider: "Anthropic", method: "api_key", status: "verified", assistantAvailable: true } }),
      ),
      { "orvel.voice.always-listening.v1.account.12": "on" },
    );
    // Anthropic in Settings alone: the microphone stays closed, and the closed orb says what a tap would.
    await expect.poll(() => shell.calls.filter((call) => call.command === "read_quarn_runtime_snapshot").length).toBeGreaterThan(0);
    // The wake listener would start on that read's answer.
    await pageQuiet(page, shell);
    await expect.poll(() => label(page)).toBe("Blocked");
    expect(shell.calls.some((call) => call.command === "transcribe_voice_audio")).toBe(false);

    // Once the Vault holds a verified OpenAI key, the notice re-reads Quarn's provider and the wake listener starts.
    quarnProvider = quarnProviders.fromVault;
    await shell.emit("pellion://execution-availability", {});
    await expect.poll(() => label(page)).toBe("Say Quarn");
    await context.close();
  });

  it("waits for a queued run to finish before speaking its reply, woken by the run's event", async () => {
    let finished = false;
    const { page, shell, context } = await openOrb(core({
      execute_quarn_turn: () => ({ value: { conversationId: "conversation.voice", run: { runId: "run.q", status: "queued" }, assistantMessage: null } }),
      read_quarn_run_progress: () => ({
        value: {
          run: { runId: "run.q", status: finished ? "completed" : "running" },
          messages: finished ? [{ messageId: "m.2", role: "assistant", runId: "run.q", content: "It is noon." }] : [],
          hasMoreMessages: false,
        },
      }),
    }));
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Listening");
    await recordSomeAudio(page);
    await openPanelByDoubleTap(page);
    await page.getByRole("button", { name: "Stop & send" }).click();
    await expect.poll(() => shell.calls.some((call) => call.command === "read_quarn_run_progress")).toBe(true);
    expect(await phase(page)).toBe("responding");
    finished = true;
    const asked = shell.calls.filter((call) => call.command === "read_quarn_run_progress").length;
    await shell.emit("quarn://run", { runId: "run.q", type: "run_finished", outcome: "completed" });
    await expect.poll(() => inputs(shell.calls, "synthesize_voice_audio")[0]?.text).toBe("It is noon.");
    // The event woke the wait at once rather than the next second's read.
    expect(shell.calls.filter((call) => call.command === "read_quarn_run_progress").length).toBe(asked + 1);
    await expect.poll(() => page.locator(".voice-response").innerText()).toBe("It is noon.");
    await context.close();
  });

  it("says so while nothing of a run's reply comes, and a tap on the orb then stops the run", async () => {
    const stalledLine = "Nothing has come from the AI provider for a while. Tap the orb to stop this reply.";
    const { page, shell, context } = await openOrb(core({
      execute_quarn_turn: () => ({ value: { conversationId: "conversation.voice", run: { runId: "run.s", status: "queued" }, assistantMessage: null } }),
      read_quarn_run_progress: () => ({ value: { run: { runId: "run.s", status: "running" }, messages: [], hasMoreMessages: false } }),
      cancel_quarn_run: () => ({ value: { runId: "run.s", status: "cancelling" } }),
    }));
    // A reply silent this long says so (the shell hands the page its deadlines).
    await page.evaluate(() => ((window as any).__ORVEL_IPC__.pageDeadlines = { stalledReplyMs: 1500 }));
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Listening");
    await recordSomeAudio(page);
    await openPanelByDoubleTap(page);
    await page.getByRole("button", { name: "Stop & send" }).click();
    await expect.poll(() => shell.calls.some((call) => call.command === "read_quarn_run_progress")).toBe(true);
    await expect.poll(() => page.locator(".voice-detail").innerText()).toBe(stalledLine);
    // Something of the reply came: the line goes.
    await shell.emit("quarn://run", { runId: "run.s", type: "token", delta: "It is" });
    await expect.poll(() => page.locator(".voice-detail").innerText()).toBe("Quarn's real provider run is active.");
    await expect.poll(() => page.locator(".voice-detail").innerText()).toBe(stalledLine);
    await page.locator(".voice-orb").click();
    await expect.poll(() => inputs(shell.calls, "cancel_quarn_run")).toEqual([{ runId: "run.s" }]);
    expect(await phase(page)).not.toBe("responding");
    await context.close();
  });

  it("while a run works reads only the run and its messages after the last one read, a page at a time, never the conversation", async () => {
    // Each read's answer, in turn: a first step, nothing new, a page with more behind it, then the reply.
    const answers = [
      { status: "running", messages: [{ messageId: "m.1", role: "assistant", runId: "run.p", content: "Looking it up." }], hasMoreMessages: false },
      { status: "running", messages: [], hasMoreMessages: false },
      { status: "running", messages: [{ messageId: "m.2", role: "tool", runId: "run.p", content: "{}" }], hasMoreMessages: true },
      { status: "completed", messages: [{ messageId: "m.3", role: "assistant", runId: "run.p", content: "It is half past noon." }], hasMoreMessages: false },
    ];
    const progressReads: Record<string, unknown>[] = [];
    const { page, shell, context } = await openOrb(core({
      execute_quarn_turn: () => ({ value: { conversationId: "conversation.voice", run: { runId: "run.p", status: "queued" }, assistantMessage: null } }),
      read_quarn_run_progress: (args) => {
        const answer = answers[Math.min(progressReads.length, answers.length - 1)];
        progressReads.push(args);
        return { value: { run: { runId: "run.p", status: answer.status }, messages: answer.messages, hasMoreMessages: answer.hasMoreMessages } };
      },
    }));
    await page.locator(".voice-orb").click();
    await expect.poll(() => label(page)).toBe("Listening");
    await recordSomeAudio(page);
    await openPanelByDoubleTap(page);
    await page.getByRole("button", { name: "Stop & send" }).click();
    // The first read at once; the next ones on the one-second poll, the page behind the third at once.
    await expect.poll(() => inputs(shell.calls, "synthesize_voice_audio")[0]?.text).toBe("It is half past noon.");
    expect(progressReads).toEqual([
      { runId: "run.p", afterMessageId: null },
      { runId: "run.p", afterMessageId: "m.1" },
      { runId: "run.p", afterMessageId: "m.1" },
      { runId: "run.p", afterMessageId: "m.2" },
    ]);
    expect(shell.calls.filter((call) => call.command === "read_quarn_conversation")).toEqual([]);
    await context.close();
  });

  it("stops speaking and listens when the user talks over the reply", async () => {
    // Far longer than the monitor takes to hear the fake microphone, however loaded the machine.
    const longTone = Array.from(encodePcm16kMono([Float32Array.from({ length: 16000 * 40 }, (_, index) => Math.sin(index / 6) * 0.3)], 16000));
    const { page, shell, context } = await openOrb(
      core({
        synthesize_voice_audio: () => ({ value: { audioBytes: longTone, mimeType: "audio/wav", effectiveProvider: "elevenLabs", notice: "", usage: { period: "2026-12", premiumCharacters: 10, premiumRequests: 1 } } }),
      }),
      {},
      speakingBrowser,
    );
    await expect.poll(() => shell.calls.some((call) => call.command === "read_voice_runtime_status")).toBe(true);
    await openPanelByDoubleTap(page);
    const panel = page.getByRole("complementary", { name: "Quarn voice" });
    await panel.getByRole("checkbox", { name: "Continue in voice" }).click();
    expect(await panel.getByRole("checkbox", { name: "Interrupt by speaking" }).isChecked()).toBe(true);
    await panel.getByRole("button", { name: "Start" }).click();
    await expect.poll(() => phase(page)).toBe("listening");
    await recordSomeAudio(page);
    await panel.getByRole("button", { name: "Stop & send" }).click();
    await expect.poll(() => phase(page)).toBe("speaking");
    // The fake microphone keeps talking: the monitor hears it over the reply.
    await expect.poll(() => panel.locator(".voice-detail").innerText()).toBe("Quarn stopped speaking and is listening.");
    expect(await phase(page)).toBe("listening");
    expect(inputs(shell.calls, "execute_quarn_turn")).toHaveLength(1);
    await context.close();
  });
});
