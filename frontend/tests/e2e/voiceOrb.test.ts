import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createHash, randomBytes } from "node:crypto";
import { rmSync } from "node:fs";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { countRecorderSlices, launchChromium, recordedSlices, screenshotPath } from "../browser/harness";
import { spokenWav } from "../browser/spokenAudio";
import {
  binaryMissing,
  ipc,
  required,
  sqlite,
  startAccountService,
  startCore,
  startStrictProvider,
  stopAccountService,
  stopCore,
  stopStrictProvider,
  type RunningAccountService,
  type RunningCore,
  type RunningStrictProvider,
} from "./core";
import { startElevenLabsStandIn, type ElevenLabsStandIn } from "./elevenLabsStandIn";
import { textReply } from "./quarn";
import { patience } from "../patience";

// A push-to-talk turn through the real page and core: Chromium's fake microphone says an espeak-ng
// sentence, the orb records it, the core sends it to the ElevenLabs stand-in (which hears it with
// pocketsphinx), Quarn answers through the strict OpenAI stand-in and the core speaks the reply with
// its system voice.

describe.skipIf(binaryMissing && !required)("Quarn voice through the browser shell", () => {
  let core: RunningCore | undefined;
  let accounts: RunningAccountService | undefined;
  let provider: RunningStrictProvider | undefined;
  let elevenlabs: ElevenLabsStandIn | undefined;
  let browser: Browser | undefined;
  const apiKey = `xi-e2e-${randomBytes(12).toString("hex")}`;

  beforeAll(async () => {
    provider = await startStrictProvider("openai");
    // Speech is the core's system voice here; the premium route would get an MP3 frame header.
    elevenlabs = await startElevenLabsStandIn(apiKey, () => Buffer.from([0x49, 0x44, 0x33, 0x04, 0, 0, 0, 0, 0, 0, 0xff, 0xfb, 0x90, 0x64]));
    const user = "voice-e2e@example.test";
    const password = `pw ${randomBytes(9).toString("base64url")}`;
    accounts = await startAccountService(user, password);
    core = await startCore({ ORVEL_ACCOUNT_SERVICE_URL: accounts.url, ORVEL_OPENAI_BASE_URL: provider.url, ORVEL_ELEVENLABS_BASE_URL: elevenlabs.url });
    await ipc(core, "sign_in_account", { input: { handle: user, password } });
    const openAiKey = `sk-e2e-${randomBytes(12).toString("hex")}`;
    await ipc(core, "save_provider_setup", { input: { provider: "openai", method: "api_key", apiKey: openAiKey } });

    const database = join(core.workspace, "system", "orvel.db");
    const [accountRef, revision] = (await sqlite(database, "SELECT active_account_ref, authority_revision FROM ombrel_account_authority")).split("|");
    const intent = { expectedAccountRef: accountRef, expectedAuthorityRevision: Number(revision) };
    await ipc(core, "unlock_api_vault", { input: intent });
    const voiceEntry = await ipc(core, "create_api_vault_entry", { input: { ...intent, requestId: "voice-e2e-key", provider: "elevenlabs", friendlyLabel: "Voice key", secret: apiKey, syncPolicy: "desktop-only" } });
    const voiceEntryId = voiceEntry.snapshot.localEntries.find((entry: any) => entry.friendlyLabel === "Voice key").entryId;
    // With a model key in the Vault, Quarn takes it from there rather than from the connected provider.
    const modelEntry = await ipc(core, "create_api_vault_entry", { input: { ...intent, requestId: "voice-e2e-model-key", provider: "openai", friendlyLabel: "Model key", secret: openAiKey, syncPolicy: "desktop-only" } });
    const modelEntryId = modelEntry.snapshot.localEntries.find((entry: any) => entry.friendlyLabel === "Model key").entryId;
    // Each key is checked against its service's own model list.
    for (const [entryId, requestId] of [[voiceEntryId, "voice-e2e-verify"], [modelEntryId, "voice-e2e-model-verify"]]) {
      const verified = await ipc(core, "verify_api_vault_entry", { input: { ...intent, requestId, entryId, expectedRevision: 1 } });
      const checked = verified.snapshot.localEntries.find((entry: any) => entry.entryId === entryId);
      expect(checked.healthState, JSON.stringify(checked)).toBe("verified");
    }
    const status = await ipc(core, "update_voice_settings", { input: { voiceId: "", sttProvider: "elevenLabs", ttsProvider: "systemLocal" } });
    expect(status.sttAvailable && status.ttsAvailable, JSON.stringify(status)).toBe(true);
    expect(status.healthMessage, JSON.stringify(status)).toBe("ElevenLabs API key is verified in Vault.");
    // Verified last: a Vault change asks for the provider to be verified again.
    await ipc(core, "verify_quarn_provider");

    browser = await launchChromium({
      args: ["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream", `--use-file-for-fake-audio-capture=${spokenWav("what is the weather today")}`, "--autoplay-policy=no-user-gesture-required"],
    });
  });

  afterAll(async () => {
    await browser?.close();
    const ended = core ? await stopCore(core) : undefined;
    if (accounts) await stopAccountService(accounts);
    if (provider) {
      expect((await provider.seen()).refusals).toEqual([]);
      await stopStrictProvider(provider);
    }
    await elevenlabs?.close();
    if (core) {
      rmSync(core.folder, { recursive: true, force: true });
      expect(ended, `the core's stderr:\n${core.stderr()}`).toEqual({ code: 0, signal: null });
    }
  });

  // Opens the app, speaks one push-to-talk turn through the orb and waits for Quarn's answer on the panel.
  async function speakTurn(answer: string) {
    await provider!.script(textReply(answer));
    const context = await browser!.newContext({ viewport: { width: 1440, height: 900 } });
    // The audio the page hands its player, to be held against what the core synthesized.
    await context.addInitScript(() => {
      const made = URL.createObjectURL;
      (window as any).__played = [];
      URL.createObjectURL = (object: Blob | MediaSource) => {
        if (object instanceof Blob && object.type.startsWith("audio/")) (window as any).__played.push(object);
        return made.call(URL, object);
      };
    });
    await context.addInitScript(countRecorderSlices);
    const page = await context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.goto(core!.url);
    const orb = page.locator(".voice-orb");
    await orb.waitFor();
    await expect.poll(() => page.locator(".voice-orb-label").innerText()).toBe("Ready");

    await orb.click();
    await expect.poll(() => page.locator(".voice-orb-label").innerText()).toBe("Listening");
    // The sentence and its pause, once through: seven of the recorder's 500 ms slices.
    await recordedSlices(page, 7);
    await orb.dblclick();
    const panel = page.getByRole("complementary", { name: "Quarn voice" });
    await panel.getByRole("button", { name: "Stop & send" }).click();

    await expect
      .poll(async () => (elevenlabs!.refusals.length ? JSON.stringify(elevenlabs!.refusals) : (await panel.locator(".voice-response").count()) ? panel.locator(".voice-response").innerText() : panel.innerText()), { timeout: 2 * patience })
      .toBe(answer);
    expect(elevenlabs!.refusals).toEqual([]);
    return { context, page, panel, errors };
  }

  it("transcribes a spoken turn in the core and speaks Quarn's answer", async () => {
    const { context, page, panel, errors } = await speakTurn("It is sunny and warm.");
    await page.screenshot({ path: screenshotPath("voice-e2e-answered.jpg"), animations: "disabled" });
    // The transcript the page shows is what the stand-in heard in the recording.
    expect(elevenlabs!.heard).toHaveLength(1);
    expect(elevenlabs!.heard[0].mimeType).toMatch(/^audio\/webm/);
    expect(elevenlabs!.heard[0].text).not.toBe("");
    expect(await panel.locator(".voice-transcript").innerText()).toBe(elevenlabs!.heard[0].text);
    expect(elevenlabs!.refusals).toEqual([]);
    // And it went to Quarn as the turn.
    const snapshot = await ipc(core!, "read_quarn_runtime_snapshot");
    const conversationId = snapshot.conversations[0].conversationId;
    const detail = await ipc(core!, "read_quarn_conversation", { conversationId });
    expect(detail.messages.filter((message: any) => message.role === "user").map((message: any) => message.content)).toEqual([elevenlabs!.heard[0].text]);
    // Spoken with the system voice and played to its end: the very bytes the core synthesized.
    await expect.poll(() => panel.locator(".voice-detail").innerText()).toBe("Voice turn completed.");
    const played = await page.evaluate(async () => {
      const blob: Blob = (window as any).__played.at(-1);
      return { type: blob.type, digest: Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()))) };
    });
    const spoken = await ipc(core!, "synthesize_voice_audio", { input: { text: "It is sunny and warm.", contentKind: "finalReply" } });
    expect(spoken.audioBytes.length).toBeGreaterThan(1000);
    expect(played).toEqual({ type: spoken.mimeType, digest: Array.from(createHash("sha256").update(Buffer.from(spoken.audioBytes)).digest()) });
    expect(errors).toEqual([]);
    await context.close();
  });

  it("takes a spoken turn on the Vault's OpenAI key alone, with no provider connected in Settings", async () => {
    const disconnected = await ipc(core!, "disconnect_provider");
    expect(disconnected.provider.assistantAvailable).toBe(false);
    expect((await ipc(core!, "read_quarn_runtime_snapshot")).provider).toMatchObject({ status: "verified", assistantAvailable: true });
    const { context, panel, errors } = await speakTurn("Rain is on its way.");
    expect(await panel.locator(".voice-transcript").innerText()).toBe(elevenlabs!.heard.at(-1)!.text);
    await expect.poll(() => panel.locator(".voice-detail").innerText()).toBe("Voice turn completed.");
    expect(errors).toEqual([]);
    await context.close();
  });
});
