import { errorText } from "../shell/bridge/commandBridge";
import { pageDeadline } from "../shell/bridge/ipc";
import { createQuarnCommands } from "../shell/commands/quarnCommands";
import type { LooseRecord } from "../shell/commands/commandTypes";
import { createVoiceCommands, type ElevenLabsVoice, type VoiceModel, type VoiceProvider, type VoiceRuntimeStatus } from "../shell/commands/voiceCommands";
import { approvalQuestion, classifyApprovalAnswer, spokenApprovalPreview } from "./approvalAnswer";
import { BargeInMonitor } from "./bargeInMonitor";
import { playWakeChime } from "./chime";
import { deviceLists, deviceStorageKey, resolveDevice, type AudioDevice, type DeviceKind } from "./devices";
import { microphoneConstraints, microphoneErrorText, releaseStream } from "./microphone";
import { PushToTalkRecorder, RecorderError, type RecordedAudio } from "./recorder";
import { parseRunEvent, RunEventBuffer, type QuarnRunEvent } from "./runEvents";
import { SpeechQueue } from "./speechQueue";
import { cleanTextForSpeech } from "./speechText";
import { readSynthesizedVoice } from "./synthesizedReply";
import { initialVoiceOrbState, runActiveText, voiceOrbReducer, type VoiceAction, type VoiceOrbState, type VoicePhase } from "./voicePhase";
import { matchWakeWord } from "./wakeWord";
import { WakeListener } from "./wakeListener";
import { encodeWav16kMono } from "./wav";
import { readLocal, writeLocal } from "../shell/primitives/localPreferences";
import { newUuid } from "../shell/primitives/uuid";
import { onThisPlatform } from "../shell/primitives/platformWords";

export const gestureHintKey = "orvel.voice.orb-gesture-hint.v1";
export const activationNoticeMs = 7000;
const providerBlock = "Connect and verify the ORVEL Core provider before voice dispatch.";
const providerNotice = "Quarn voice is blocked until the ORVEL Core provider is connected and verified.";

// What a tap says when Quarn has no provider it can use.
export interface ProviderProblem {
  block: string;
  notice: string;
}

export function alwaysListeningKey(binding: string): string {
  return `orvel.voice.always-listening.v1.${binding}`;
}

export interface VoiceControllerOptions {
  inShell: boolean;
  binding: string | null;
  // Whether Quarn's provider would run; null until it has first been read.
  providerReady: boolean | null;
  // Why it would not, in the words the rest of the page uses; the generic texts when absent.
  providerProblem?: ProviderProblem | null;
  voice?: ReturnType<typeof createVoiceCommands>;
  quarn?: ReturnType<typeof createQuarnCommands>;
}

export interface VoiceView {
  orb: VoiceOrbState;
  status: VoiceRuntimeStatus | null;
  voiceName: string | null;
  models: VoiceModel[];
  modelBusy: boolean;
  download: { modelId: string; percent: number; state: string } | null;
  roster: ElevenLabsVoice[];
  markedVoice: string | null;
  inputs: AudioDevice[];
  outputs: AudioDevice[];
  input: string | null;
  output: string | null;
  permission: string;
  alwaysListening: boolean;
  continueInVoice: boolean;
  interruptBySpeaking: boolean;
  visualOnly: boolean;
  panelOpen: boolean;
  activationNotice: string | null;
  outputNotice: string | null;
}

interface PendingRun {
  conversationId: string;
  operation: number;
  requestId: string;
  runId: string | null;
  cancelRequested: boolean;
  // Settles with the turn's own answer, which names the run.
  answered?: Promise<void>;
}

interface ApprovalWait {
  approvalId: string;
  runId: string;
  clarified: boolean;
}

interface ListenOptions {
  localOnly?: boolean;
  fromWake?: boolean;
  bargeIn?: boolean;
}

function requestId(): string {
  return `quarn.request.${newUuid()}`;
}

function humanise(value: string): string {
  const words = value.replace(/[_-]+/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : value;
}

const unsettledStatuses: ReadonlySet<string> = new Set(["queued", "running", "cancelling"]);
const settlePollMs = 1000;
const answerWaitMs = 1000;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export class VoiceController {
  private listeners = new Set<() => void>();
  private snapshotView: VoiceView;
  private readonly voice: ReturnType<typeof createVoiceCommands>;
  private readonly quarn: ReturnType<typeof createQuarnCommands>;
  private generation = 0;
  private operation = 0;
  private settingsCall = 0;
  private recorder: PushToTalkRecorder | null = null;
  private captureLocalOnly = false;
  private sentCapture = false;
  private wake: WakeListener | null = null;
  private wakeChecking = false;
  private monitor: BargeInMonitor | null = null;
  private readonly queue = new SpeechQueue();
  private audio: HTMLAudioElement | null = null;
  private audioUrl: string | null = null;
  private retryAction: (() => void) | null = null;
  private conversationId: string | null = null;
  private pending: PendingRun | null = null;
  private trackedRunId: string | null = null;
  private readonly buffer = new RunEventBuffer();
  private approval: ApprovalWait | null = null;
  private readonly approvalLookups = new Set<string>();
  private readonly runLookups = new Set<string>();
  private readonly runWakers = new Set<() => void>();
  // Taps made before the voice status and Quarn's provider were first read.
  private readonly readinessWaiters = new Set<() => void>();
  // The voice status read since the orb opened has answered, or failed.
  private statusAnswered = false;
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  // When the run followed last had something come of it (an event, or a message read).
  private runHeardAt = 0;
  private options: VoiceControllerOptions;

  constructor(options: VoiceControllerOptions) {
    this.options = options;
    this.voice = options.voice ?? createVoiceCommands();
    this.quarn = options.quarn ?? createQuarnCommands();
    this.snapshotView = this.freshView();
  }

  private freshView(): VoiceView {
    return {
      orb: initialVoiceOrbState, status: null, voiceName: null, models: [], modelBusy: false, download: null, roster: [], markedVoice: null,
      inputs: [], outputs: [], input: null, output: null, permission: "unsupported", alwaysListening: false,
      continueInVoice: false, interruptBySpeaking: true, visualOnly: false, panelOpen: false, activationNotice: null, outputNotice: null,
    };
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  view = (): VoiceView => this.snapshotView;

  private set(changes: Partial<VoiceView>): void {
    this.snapshotView = { ...this.snapshotView, ...changes };
    for (const listener of this.listeners) listener();
  }

  private dispatch(action: VoiceAction): void {
    const orb = voiceOrbReducer(this.snapshotView.orb, action);
    if (orb !== this.snapshotView.orb) this.set({ orb });
    if (orb.phase === "idle") this.syncResting();
    this.syncWake();
  }

  // The orb at rest shows what a tap would meet: blocked by the tap's own checks, and no longer
  // blocked once those checks pass. Blocks left by a failed step stay until the next step.
  private readinessBlock: string | null = null;

  private syncResting(): void {
    const phase = this.phase;
    if (phase !== "idle" && phase !== "blocked") return;
    if (!this.options.binding || !this.snapshotView.status || this.options.providerReady === null) return;
    const problem = this.readinessProblem(false);
    const heldByReadiness = phase === "blocked" && this.snapshotView.orb.detail === this.readinessBlock;
    if (problem && (phase === "idle" || heldByReadiness)) {
      if (heldByReadiness && this.snapshotView.orb.detail === problem.block) return;
      this.readinessBlock = problem.block;
      this.dispatch({ type: "blocked", message: problem.block });
    } else if (!problem && heldByReadiness) {
      this.readinessBlock = null;
      this.dispatch({ type: "cancelled" });
    }
  }

  private get phase(): VoicePhase {
    return this.snapshotView.orb.phase;
  }

  private note(text: string): void {
    this.set({ outputNotice: text });
  }

  private showActivationNotice(text: string): void {
    clearTimeout(this.noticeTimer);
    this.set({ activationNotice: text });
    this.noticeTimer = setTimeout(() => this.set({ activationNotice: null }), activationNoticeMs);
  }

  // A result is applied only while its generation, binding and (for turn steps) operation still hold.
  private guard(operation?: number): () => boolean {
    const generation = this.generation;
    const binding = this.options.binding;
    return () => generation === this.generation && binding === this.options.binding && (operation === undefined || operation === this.operation);
  }

  private nextOperation(): number {
    this.operation += 1;
    return this.operation;
  }

  // ---- lifecycle

  open(): void {
    this.cleanUp();
    this.generation += 1;
    this.snapshotView = this.freshView();
    const { inShell, binding } = this.options;
    if (!inShell) {
      this.dispatch({ type: "blocked", message: "Desktop voice requires the installed ORVEL OS runtime." });
      return;
    }
    if (!binding) {
      this.dispatch({ type: "blocked", message: "Sign in to bind voice credentials and settings to your account." });
      return;
    }
    this.set({ alwaysListening: readLocal(alwaysListeningKey(binding)) === "on" });
    this.statusAnswered = false;
    void this.loadStatus();
    if (this.snapshotView.alwaysListening) {
      void this.loadLists();
      void this.discoverDevices();
    }
  }

  close(): void {
    this.cleanUp();
    this.generation += 1;
    this.buffer.clear();
  }

  setProviderReady(ready: boolean | null, problem: ProviderProblem | null = null): void {
    const shownNotice = this.providerTexts().notice;
    this.options = { ...this.options, providerReady: ready, providerProblem: problem };
    if (ready !== null) this.wakeReadinessWaiters();
    // A notice for want of a provider no longer holds once Quarn's provider is ready.
    if (ready && this.snapshotView.activationNotice === shownNotice) this.set({ activationNotice: null });
    this.syncResting();
    this.syncWake();
  }

  private providerTexts(): ProviderProblem {
    return this.options.providerProblem ?? { block: providerBlock, notice: providerNotice };
  }

  // Whether a tap now would be judged before what it depends on was read.
  private awaitingReadiness(): boolean {
    if (!this.options.binding) return false;
    return !this.statusAnswered || (this.options.providerReady === null && Boolean(this.snapshotView.status?.accountBound));
  }

  private readinessRead(): Promise<void> {
    return new Promise((resolve) => this.readinessWaiters.add(resolve));
  }

  private wakeReadinessWaiters(): void {
    const waiters = [...this.readinessWaiters];
    this.readinessWaiters.clear();
    for (const wake of waiters) wake();
  }

  private cleanUp(): void {
    this.nextOperation();
    void this.cancelPendingRun();
    this.recorder?.cancel();
    this.recorder = null;
    this.stopWake();
    this.stopMonitor();
    this.queue.cancel();
    this.stopPlayback();
    this.approval = null;
    this.trackedRunId = null;
    this.retryAction = null;
    this.approvalLookups.clear();
    this.runLookups.clear();
    this.wakeRunWaiters();
    this.wakeReadinessWaiters();
    clearTimeout(this.noticeTimer);
  }

  // ---- status, lists and settings

  private acceptStatus(status: VoiceRuntimeStatus): boolean {
    if ((status as { rawSecretExposed?: unknown }).rawSecretExposed !== false) {
      this.dispatch({ type: "blocked", message: "Voice credential status failed the redaction contract." });
      return false;
    }
    this.set({ status, voiceName: status.voiceName, markedVoice: this.snapshotView.markedVoice ?? status.voiceName, ...(status.credentialStatus === "verified" ? {} : { roster: [] }) });
    return true;
  }

  async loadStatus(): Promise<void> {
    const valid = this.guard();
    try {
      const status = await this.voice.readVoiceRuntimeStatus();
      if (!valid()) return;
      this.statusAnswered = true;
      const accepted = this.acceptStatus(status);
      this.wakeReadinessWaiters();
      if (!accepted) return;
      // A fresh status clears what an earlier one left; the orb then rests on the tap's checks.
      if (this.phase === "blocked" || this.phase === "recovering") {
        this.readinessBlock = this.snapshotView.orb.detail;
        if (this.phase === "recovering" || !this.readinessProblem(false)) this.dispatch({ type: "cancelled" });
      }
      this.syncResting();
      this.syncWake();
      if (this.snapshotView.panelOpen || this.snapshotView.alwaysListening) void this.loadRoster();
    } catch (error) {
      if (!valid()) return;
      this.statusAnswered = true;
      this.dispatch({ type: "blocked", message: errorText(error) });
      this.wakeReadinessWaiters();
    }
  }

  private async loadLists(): Promise<void> {
    const valid = this.guard();
    try {
      const models = await this.voice.listVoiceModels();
      if (valid()) this.set({ models });
    } catch (error) {
      if (valid()) this.note(`Local model status unavailable: ${errorText(error)}`);
    }
    await this.loadRoster();
  }

  private async loadRoster(): Promise<void> {
    if (this.snapshotView.status?.credentialStatus !== "verified") return;
    const valid = this.guard();
    try {
      const roster = await this.voice.listElevenlabsVoices();
      if (valid()) this.set({ roster });
    } catch (error) {
      if (valid()) {
        this.set({ roster: [] });
        this.note(`ElevenLabs voices unavailable: ${errorText(error)}`);
      }
    }
  }

  private async updateSettings(voiceId: string, changes: { sttProvider?: VoiceProvider; ttsProvider?: VoiceProvider; ttsVoiceName?: string }, notice: string): Promise<void> {
    const call = ++this.settingsCall;
    const valid = this.guard();
    try {
      const status = await this.voice.updateVoiceSettings({ voiceId, ...changes });
      if (!valid() || call !== this.settingsCall) return;
      if (!this.acceptStatus(status)) return;
      this.note(notice);
      // The answer is a status too: the resting orb follows what it can run now.
      this.syncResting();
    } catch (error) {
      if (valid() && call === this.settingsCall) this.dispatch({ type: "failed", message: errorText(error), retryable: false });
    }
  }

  usePremiumVoice(): void {
    const name = this.snapshotView.markedVoice;
    if (!name) return;
    void this.updateSettings("", { ttsProvider: "elevenLabs", ttsVoiceName: name }, `${name} is now Quarn's premium voice. The provider ID will be resolved from the live roster when Quarn speaks.`);
  }

  useSystemVoice(): void {
    void this.updateSettings("", { ttsProvider: "systemLocal" }, onThisPlatform("Quarn now uses the neutral Windows system voice for this account."));
  }

  markVoice(name: string | null): void {
    if (name === null) this.useSystemVoice();
    else this.set({ markedVoice: name });
  }

  chooseRecognition(provider: VoiceProvider): void {
    const notice = provider === "systemLocal" ? "Speech recognition is configured to stay on this device." : "Speech recognition is configured for ElevenLabs. Audio is sent only when you start a voice turn.";
    void this.updateSettings(this.snapshotView.status?.voiceId ?? "", { sttProvider: provider }, notice);
  }

  refreshRoster(): void {
    void this.loadRoster();
  }

  async downloadModel(modelId: string): Promise<void> {
    const valid = this.guard();
    this.set({ modelBusy: true, download: { modelId, percent: 0, state: "downloading" } });
    try {
      const models = await this.voice.downloadVoiceModel(modelId);
      if (!valid()) return;
      this.set({ models });
      await this.loadStatus();
      if (valid()) this.note("The verified local voice model is active. Always-listening is now available.");
    } catch (error) {
      if (valid()) this.note(errorText(error));
    } finally {
      if (valid()) this.set({ modelBusy: false, download: null });
    }
  }

  async deleteModel(modelId: string): Promise<void> {
    const valid = this.guard();
    this.set({ modelBusy: true });
    try {
      const models = await this.voice.deleteVoiceModel(modelId);
      if (!valid()) return;
      this.set({ models });
      this.setAlwaysListeningStored(false);
      this.stopWake();
      if (this.phase === "idleListening") this.dispatch({ type: "cancelled" });
      await this.loadStatus();
      if (valid()) this.note("The local voice model was removed.");
    } catch (error) {
      if (valid()) this.note(errorText(error));
    } finally {
      if (valid()) this.set({ modelBusy: false });
    }
  }

  modelProgress(payload: unknown): void {
    const record = payload as { modelId?: unknown; percent?: unknown; state?: unknown } | null;
    if (!record || typeof record.modelId !== "string" || !this.snapshotView.modelBusy) return;
    this.set({ download: { modelId: record.modelId, percent: Number(record.percent) || 0, state: String(record.state ?? "") } });
  }

  private setAlwaysListeningStored(on: boolean): void {
    const binding = this.options.binding;
    if (binding) writeLocal(alwaysListeningKey(binding), on ? "on" : null);
    this.set({ alwaysListening: on });
  }

  setAlwaysListening(on: boolean): void {
    if (on) {
      if (!this.snapshotView.status?.localSttAvailable) {
        this.note(this.snapshotView.status?.localSttSupported || this.snapshotView.models.some((model) => model.localSttSupported)
          ? "Download the local voice model before turning on always-listening."
          : "Always-listening is unavailable in this build because local STT support is not installed.");
        return;
      }
      this.setAlwaysListeningStored(true);
      void this.discoverDevices();
      this.syncWake();
      return;
    }
    this.setAlwaysListeningStored(false);
    this.stopWake();
    if (this.phase === "idleListening") this.dispatch({ type: "cancelled" });
  }

  setContinueInVoice(on: boolean): void {
    this.set(on ? { continueInVoice: true, interruptBySpeaking: true } : { continueInVoice: false });
    if (!on) this.stopMonitor();
  }

  setInterruptBySpeaking(on: boolean): void {
    this.set({ interruptBySpeaking: on });
    if (!on) this.stopMonitor();
  }

  setVisualOnly(on: boolean): void {
    this.set({ visualOnly: on });
    if (on) {
      this.queue.cancel();
      this.stopPlayback();
    }
  }

  // ---- panel and devices

  openPanel(): void {
    writeLocal(gestureHintKey, "seen");
    if (this.snapshotView.panelOpen) return;
    this.set({ panelOpen: true });
    if (this.options.inShell && this.options.binding) {
      void this.loadLists();
      void this.discoverDevices();
    }
  }

  closePanel(): void {
    this.set({ panelOpen: false });
  }

  chooseDevice(kind: DeviceKind, deviceId: string): void {
    const binding = this.options.binding;
    if (binding) writeLocal(deviceStorageKey(binding, kind), deviceId);
    this.set(kind === "audioinput" ? { input: deviceId } : { output: deviceId });
  }

  async discoverDevices(): Promise<void> {
    const binding = this.options.binding;
    if (!this.options.inShell || !binding) return;
    const valid = this.guard();
    if (!navigator.mediaDevices?.enumerateDevices) {
      this.dispatch({ type: "blocked", message: "This WebView cannot enumerate audio devices." });
      return;
    }
    try {
      const { inputs, outputs } = deviceLists(await navigator.mediaDevices.enumerateDevices());
      let permission = "unsupported";
      try {
        permission = (await navigator.permissions.query({ name: "microphone" as PermissionName })).state;
      } catch {
        // Browsers that cannot tell keep "unsupported".
      }
      if (!valid()) return;
      const input = resolveDevice(inputs, readLocal(deviceStorageKey(binding, "audioinput")));
      const output = resolveDevice(outputs, readLocal(deviceStorageKey(binding, "audiooutput")));
      if (input) writeLocal(deviceStorageKey(binding, "audioinput"), input);
      if (output) writeLocal(deviceStorageKey(binding, "audiooutput"), output);
      this.set({ inputs, outputs, input, output, permission });
    } catch (error) {
      if (valid()) this.dispatch({ type: "blocked", message: `Audio device discovery failed: ${errorText(error)}` });
    }
  }

  async allowMicrophone(): Promise<void> {
    const valid = this.guard();
    try {
      const stream = await navigator.mediaDevices.getUserMedia(microphoneConstraints(this.snapshotView.input));
      releaseStream(stream);
      await this.discoverDevices();
      if (valid()) this.note(onThisPlatform("Microphone permission granted. Only devices reported by Windows are shown."));
    } catch (error) {
      if (!valid()) return;
      this.set({ permission: "denied" });
      this.dispatch({ type: "blocked", message: microphoneErrorText(error) });
    }
  }

  // ---- activation and capture

  private readinessProblem(localOnly: boolean): { block: string; notice: string } | null {
    const status = this.snapshotView.status;
    if (!this.options.binding || !status?.accountBound) {
      return { block: "Voice account authority is unavailable.", notice: "Quarn voice needs a signed-in ORVEL account before listening can start." };
    }
    if (this.options.providerReady === false) {
      return this.providerTexts();
    }
    if (localOnly && !status.localSttAvailable) {
      return { block: "Install the local voice model before local listening can start.", notice: "This wake pathway needs the local voice model. Open voice setup to review it." };
    }
    if (!localOnly && !status.sttAvailable) {
      return { block: status.routeMessage, notice: "The selected speech recognition provider is not ready. Open voice setup to review it." };
    }
    // A turn needs the reply spoken too, unless only the wake check listens; a status without a
    // speaking route leaves the orb blocked with its route message, as listening does.
    if (!localOnly && !status.ttsAvailable) {
      return { block: status.routeMessage, notice: "The selected reply voice is not ready. Open voice setup to review it." };
    }
    return null;
  }

  activate(): void {
    writeLocal(gestureHintKey, "seen");
    if (this.isActive()) {
      this.interrupt();
      return;
    }
    void this.listen({});
  }

  isActive(): boolean {
    const phase = this.phase;
    return phase !== "idle" && phase !== "idleListening" && phase !== "blocked" && phase !== "recovering";
  }

  async listen(options: ListenOptions): Promise<void> {
    // A tap before the voice status or Quarn's provider is first read waits for those reads
    // rather than blocking or capturing: a status not read yet is no missing account.
    if (this.awaitingReadiness()) {
      const valid = this.guard(this.nextOperation());
      while (this.awaitingReadiness()) {
        await this.readinessRead();
        if (!valid()) return;
      }
    }
    const problem = this.readinessProblem(Boolean(options.localOnly));
    if (problem) {
      this.readinessBlock = problem.block;
      this.dispatch({ type: "blocked", message: problem.block });
      this.showActivationNotice(problem.notice);
      return;
    }
    this.stopWake();
    this.stopMonitor();
    this.queue.cancel();
    this.stopPlayback();
    this.retryAction = null;
    const operation = this.nextOperation();
    const valid = this.guard(operation);
    this.recorder?.cancel();
    const recorder = new PushToTalkRecorder(this.snapshotView.input, this.snapshotView.status?.maxRecordingBytes ?? 12 * 1024 * 1024, () => {
      if (valid() && this.recorder === recorder) void this.stopAndSend();
    });
    this.recorder = recorder;
    this.captureLocalOnly = Boolean(options.localOnly);
    this.sentCapture = false;
    try {
      await recorder.start();
    } catch (error) {
      if (!valid()) return;
      this.recorder = null;
      const text = error instanceof RecorderError ? error.message : microphoneErrorText(error);
      this.dispatch({ type: "blocked", message: text });
      this.showActivationNotice(`${text} Open voice setup to review microphone access.`);
      return;
    }
    if (!valid()) {
      recorder.cancel();
      return;
    }
    this.dispatch({ type: options.bargeIn ? "bargeIn" : "listen" });
    if (options.bargeIn && this.phase !== "listening") this.dispatch({ type: "listen" });
    if (options.fromWake) this.showActivationNotice("Wake confirmed locally. This listening window also stays on-device.");
    void this.discoverDevices();
  }

  async stopAndSend(): Promise<void> {
    const recorder = this.recorder;
    if (!recorder || this.sentCapture || this.phase !== "listening") return;
    this.sentCapture = true;
    this.dispatch({ type: "recorded" });
    const valid = this.guard(this.operation);
    let audio: RecordedAudio;
    try {
      audio = await recorder.stop();
    } catch (error) {
      if (!valid()) return;
      this.recorder = null;
      this.dispatch({ type: "failed", message: errorText(error), retryable: false });
      return;
    }
    if (!valid()) return;
    this.recorder = null;
    await this.transcribe(audio, this.captureLocalOnly);
  }

  private async transcribe(audio: RecordedAudio, localOnly: boolean): Promise<void> {
    const operation = this.nextOperation();
    const valid = this.guard(operation);
    this.retryAction = () => {
      this.dispatch({ type: "retrying", phase: "transcribing", detail: localOnly ? "Retrying the same on-device transcription." : "Retrying the same selected transcription route." });
      void this.transcribe(audio, localOnly);
    };
    try {
      let bytes: Uint8Array;
      let mimeType = audio.mimeType;
      if (localOnly || this.snapshotView.status?.sttRoute === "systemLocal") {
        const wav = await encodeWav16kMono(audio.blob);
        bytes = wav.bytes;
        mimeType = wav.mimeType;
      } else {
        bytes = new Uint8Array(await audio.blob.arrayBuffer());
      }
      const result = await this.voice.transcribeVoiceAudio(Array.from(bytes), mimeType, localOnly);
      if (!valid()) return;
      const text = String(result?.text ?? "");
      this.dispatch({ type: "transcript", text });
      if (this.approval) await this.answerApproval(text);
      else await this.sendTurn(text);
    } catch (error) {
      if (!valid()) return;
      if (this.approval) {
        this.approval = null;
        this.retryAction = null;
        this.set({ orb: { ...this.snapshotView.orb, phase: "idle", response: "Approval remains pending on screen.", retryable: false } });
        this.note("No approval decision was heard. The on-screen gate remains pending.");
        this.syncWake();
        return;
      }
      this.dispatch({ type: "failed", message: errorText(error), retryable: true });
    }
  }

  retry(): void {
    this.retryAction?.();
  }

  // ---- turns

  private async conversationFor(valid: () => boolean): Promise<string> {
    if (this.conversationId) return this.conversationId;
    const snapshot = await this.quarn.readQuarnRuntimeSnapshot();
    const first = (snapshot?.conversations ?? []).find((conversation) => typeof conversation?.conversationId === "string");
    let id = first ? String(first.conversationId) : "";
    if (!id) id = (await this.quarn.createQuarnConversation("Quarn voice")).conversationId;
    if (!valid()) throw new Error("Voice account authority changed.");
    this.conversationId = id;
    return id;
  }

  private async sendTurn(text: string): Promise<void> {
    const operation = this.nextOperation();
    const valid = this.guard(operation);
    const binding = this.options.binding;
    try {
      const conversationId = await this.conversationFor(() => binding === this.options.binding);
      if (!valid()) return;
      this.dispatch({ type: "dispatched" });
      const pending: PendingRun = { conversationId, operation, requestId: requestId(), runId: null, cancelRequested: false };
      this.pending = pending;
      this.trackedRunId = null;
      const answer = this.quarn.executeQuarnTurn({ conversationId, content: text, requestId: pending.requestId, allowMemoryRead: true });
      pending.answered = answer.then(() => undefined, () => undefined);
      const result = await answer;
      const runId = String((result?.run as LooseRecord | undefined)?.runId ?? "");
      if (runId) pending.runId = runId;
      if (pending.cancelRequested) {
        if (runId) void this.quarn.cancelQuarnRun(runId).catch(() => undefined);
        return;
      }
      if (!valid()) return;
      if (runId) this.track(runId);
      await this.handleResult(result, operation);
    } catch (error) {
      if (!valid()) return;
      const again = () => void this.sendTurn(text);
      this.retryAction = () => {
        this.dispatch({ type: "retrying", phase: "dispatching", detail: "Retrying the same durable Quarn run." });
        again();
      };
      this.dispatch({ type: "failed", message: errorText(error), retryable: true });
    }
  }

  private track(runId: string): void {
    this.trackedRunId = runId;
    for (const event of this.buffer.take(runId)) this.runEvent(event);
  }

  private async handleResult(result: LooseRecord, operation: number): Promise<void> {
    const valid = this.guard(operation);
    const run = (result?.run ?? {}) as LooseRecord;
    const status = String(run.status ?? "");
    const runId = String(run.runId ?? "");
    const reply = String((result?.assistantMessage as LooseRecord | undefined)?.content ?? "");
    if (unsettledStatuses.has(status) && runId) {
      // The core answers at once with the queued run; its outcome arrives later.
      const settled = await this.settle(runId, operation);
      if (settled) await this.handleResult(settled, operation);
      return;
    }
    if (status === "requires_action") {
      await this.lookUpApproval(runId);
      return;
    }
    if (this.pending?.runId === runId) this.pending = null;
    if (status !== "completed" || !reply) {
      const message = typeof run.errorMessage === "string" && run.errorMessage ? run.errorMessage : `Quarn's reply ended with: ${humanise(status || "no reply")}.`;
      this.retryAction = () => void this.retryRun(runId);
      if (valid()) this.dispatch({ type: "failed", message, retryable: true });
      return;
    }
    if (!valid()) return;
    if (this.snapshotView.visualOnly) {
      this.dispatch({ type: "completed", text: reply });
      this.retryAction = null;
      if (this.snapshotView.continueInVoice) void this.listen({});
      return;
    }
    await this.speakReply(reply);
  }

  // Waits for the run to finish or stop for an approval: woken by its events, and reading the
  // run at least once a second in case an event was missed. Each read gives the run's row and
  // only its messages after the last one read, never the whole conversation.
  private async settle(runId: string, operation: number): Promise<LooseRecord | null> {
    const valid = this.guard(operation);
    const conversationId = this.pending?.conversationId ?? this.conversationId;
    if (!conversationId) return null;
    let after: string | null = null;
    let reply: LooseRecord | null = null;
    this.runHeardAt = Date.now();
    for (;;) {
      if (!valid()) return null;
      // Made before the read, so an event that comes during it still wakes the wait.
      const woken = new Promise<void>((resolve) => {
        this.runWakers.add(resolve);
        setTimeout(resolve, settlePollMs);
      });
      const progress = await this.quarn.readQuarnRunProgress(runId, after);
      if (!valid()) return null;
      const messages = (Array.isArray(progress?.messages) ? progress.messages : []) as LooseRecord[];
      for (const message of messages) if (message.role === "assistant") reply = message;
      const last = messages[messages.length - 1];
      if (typeof last?.messageId === "string" && last.messageId) after = last.messageId;
      // A page of a long run: the rest at once, before its status counts.
      if (progress?.hasMoreMessages && messages.length > 0) continue;
      const run = (progress?.run ?? null) as LooseRecord | null;
      if (run && !unsettledStatuses.has(String(run.status))) return { conversationId, run, assistantMessage: reply };
      if (messages.length > 0) this.runHeardAt = Date.now();
      // A run of which nothing has come for a while says so; a tap on the orb stops it.
      if (Date.now() - this.runHeardAt >= pageDeadline("stalledReplyMs", 20_000)) this.dispatch({ type: "stalled" });
      await woken;
    }
  }

  private wakeRunWaiters(): void {
    const wakers = [...this.runWakers];
    this.runWakers.clear();
    for (const wake of wakers) wake();
  }

  private async retryRun(runId: string): Promise<void> {
    const operation = this.nextOperation();
    const valid = this.guard(operation);
    this.dispatch({ type: "retrying", phase: "responding", detail: "Retrying the same durable Quarn run." });
    const pending = this.pending;
    try {
      const result = await this.quarn.retryQuarnRun(runId);
      const newRunId = String((result?.run as LooseRecord | undefined)?.runId ?? "");
      if (pending?.cancelRequested) {
        if (newRunId) void this.quarn.cancelQuarnRun(newRunId).catch(() => undefined);
        return;
      }
      if (!valid()) return;
      if (newRunId) {
        if (pending) pending.runId = newRunId;
        this.track(newRunId);
      }
      await this.handleResult(result, operation);
    } catch (error) {
      if (valid()) {
        this.retryAction = () => void this.retryRun(runId);
        this.dispatch({ type: "failed", message: errorText(error), retryable: true });
      }
    }
  }

  // ---- speech

  private async speakReply(reply: string): Promise<void> {
    const clean = cleanTextForSpeech(reply);
    if (!clean) {
      this.dispatch({ type: "completed", text: reply });
      this.retryAction = null;
      return;
    }
    const operation = this.operation;
    const valid = this.guard(operation);
    this.retryAction = () => {
      this.dispatch({ type: "retrying", phase: "responding", detail: "Retrying ElevenLabs speech generation." });
      void this.speakReply(reply);
    };
    try {
      const audio = await this.synthesize(clean, "finalReply");
      if (!valid()) return;
      await this.play(audio, reply, valid);
      if (!valid()) return;
      this.stopPlayback();
      this.stopMonitor();
      const continuing = this.snapshotView.continueInVoice;
      this.dispatch({ type: "finished", continue: continuing });
      if (continuing) void this.listen({});
    } catch (error) {
      if (valid()) this.dispatch({ type: "failed", message: error instanceof PlaybackError ? error.message : errorText(error), retryable: true });
    }
  }

  private async synthesize(text: string, contentKind: "finalReply" | "approvalPrompt"): Promise<Blob> {
    const result = await readSynthesizedVoice(await this.voice.synthesizeVoiceAudio(text, contentKind));
    if (result.notice) this.note(result.notice);
    const status = this.snapshotView.status;
    if (status) {
      this.set({ status: { ...status, provider: result.effectiveProvider ?? status.provider, ttsRoute: result.effectiveProvider ?? status.ttsRoute, usage: result.usage ?? status.usage } });
    }
    return result.audio;
  }

  private stopPlayback(): void {
    if (this.audio) {
      this.audio.onended = null;
      this.audio.onerror = null;
      this.audio.pause();
      this.audio.removeAttribute("src");
    }
    this.audio = null;
    if (this.audioUrl) URL.revokeObjectURL(this.audioUrl);
    this.audioUrl = null;
  }

  // Resolves when playback ends; calls the speech dispatch when it starts.
  private async play(sound: Blob, text: string, valid: () => boolean, signal?: AbortSignal): Promise<void> {
    this.stopPlayback();
    const url = URL.createObjectURL(sound);
    const audio = new Audio();
    audio.src = url;
    this.audio = audio;
    this.audioUrl = url;
    const output = this.snapshotView.output;
    const sinkable = audio as HTMLAudioElement & { setSinkId?: (id: string) => Promise<void> };
    if (output && typeof sinkable.setSinkId === "function") {
      try {
        await sinkable.setSinkId(output === "default" ? "" : output);
        const label = this.snapshotView.outputs.find((device) => device.deviceId === output)?.label;
        this.note(`Playback routed to ${label || "selected output"}.`);
      } catch {
        const fallback = this.snapshotView.outputs.find((device) => device.deviceId === "default")?.deviceId ?? this.snapshotView.outputs[0]?.deviceId ?? "";
        await sinkable.setSinkId(fallback === "default" ? "" : fallback).catch(() => undefined);
        this.note(onThisPlatform("Selected output disappeared. Playback fell back to the Windows default."));
      }
    } else if (output) {
      this.note(onThisPlatform("This WebView does not support directed output; Windows default output is in use."));
    }
    await new Promise<void>((resolve, reject) => {
      const finish = () => resolve();
      signal?.addEventListener("abort", () => {
        if (this.audio === audio) this.stopPlayback();
        resolve();
      });
      audio.onended = finish;
      audio.onerror = () => reject(new PlaybackError("Desktop audio playback failed."));
      audio.play().then(
        () => {
          if (!valid() || signal?.aborted) return;
          this.dispatch({ type: "speech", text });
          if (this.snapshotView.continueInVoice && this.snapshotView.interruptBySpeaking) this.startMonitor();
        },
        () => reject(new PlaybackError("Desktop audio playback failed.")),
      );
    });
  }

  private speakQueued(text: string, kind: "finalReply" | "approvalPrompt"): boolean {
    const valid = this.guard();
    return this.queue.enqueue(
      text,
      async (clean, signal) => {
        const audio = await this.synthesize(clean, kind);
        if (signal.aborted || !valid()) return;
        await this.play(audio, clean, valid, signal);
      },
      (error) => {
        if (valid()) this.note(`Live speech stopped: ${errorText(error)} The reply remains visible.`);
      },
    );
  }

  // ---- barge-in and the wake word

  private startMonitor(): void {
    if (this.monitor) return;
    const monitor = new BargeInMonitor(this.snapshotView.input, () => this.bargeIn());
    this.monitor = monitor;
    monitor.start().catch((error) => {
      if (this.monitor === monitor) this.monitor = null;
      this.note(`Barge-in monitor unavailable: ${microphoneErrorText(error)}`);
    });
  }

  private stopMonitor(): void {
    this.monitor?.stop();
    this.monitor = null;
  }

  bargeIn(): void {
    if (!this.snapshotView.interruptBySpeaking) return;
    this.stopMonitor();
    this.queue.cancel();
    this.stopPlayback();
    if (!this.approval) {
      void this.cancelPendingRun();
      this.trackedRunId = null;
    }
    void this.listen({ bargeIn: true });
  }

  private wakeWanted(): boolean {
    const view = this.snapshotView;
    const phase = view.orb.phase;
    return view.alwaysListening && Boolean(view.status?.localSttAvailable) && Boolean(this.options.binding) && this.options.providerReady === true
      && (phase === "idle" || phase === "idleListening" || phase === "blocked");
  }

  private syncWake(): void {
    if (!this.wakeWanted()) {
      this.stopWake();
      if (this.phase === "idleListening") this.dispatch({ type: "cancelled" });
      return;
    }
    if (this.wake) return;
    if (this.phase === "blocked") this.set({ orb: initialVoiceOrbState });
    const valid = this.guard();
    const listener = new WakeListener(this.snapshotView.input, (wav) => void this.checkWake(wav, listener));
    this.wake = listener;
    listener.start().then(
      () => {
        if (valid() && this.wake === listener) this.dispatch({ type: "idleListen" });
      },
      (error) => {
        if (this.wake === listener) this.wake = null;
        if (!valid()) return;
        const text = microphoneErrorText(error);
        this.setAlwaysListeningStored(false);
        this.dispatch({ type: "blocked", message: text });
        this.note(`${text} Always-listening stayed off.`);
      },
    );
  }

  private stopWake(): void {
    this.wake?.stop();
    this.wake = null;
  }

  private async checkWake(wav: Uint8Array, listener: WakeListener): Promise<void> {
    if (this.wakeChecking || this.wake !== listener || !this.wakeWanted()) return;
    this.wakeChecking = true;
    const valid = this.guard();
    try {
      const result = await this.voice.transcribeVoiceAudio(Array.from(wav), "audio/wav", true);
      if (!valid() || this.wake !== listener) return;
      const match = matchWakeWord(String(result?.text ?? ""));
      if (!match) return;
      this.stopWake();
      this.dispatch({ type: "wakeDetected" });
      playWakeChime();
      if (match.command) {
        this.nextOperation();
        this.dispatch({ type: "wakeCommand", text: match.command });
        await this.sendTurn(match.command);
      } else {
        await this.listen({ localOnly: true, fromWake: true });
      }
    } catch (error) {
      const message = errorText(error);
      if (valid() && !/did not detect speech/i.test(message)) this.note(`Local wake check skipped: ${message}`);
    } finally {
      this.wakeChecking = false;
    }
  }

  // ---- approvals

  private async lookUpApproval(runId: string, approvalId?: string): Promise<void> {
    if (!runId || this.approvalLookups.has(runId) || this.approval?.runId === runId) return;
    this.approvalLookups.add(runId);
    const operation = this.operation;
    const valid = this.guard(operation);
    try {
      const snapshot = (await this.quarn.readQuarnRuntimeSnapshot()) as unknown as LooseRecord;
      if (!valid()) return;
      const approvals = (Array.isArray(snapshot?.pendingApprovals) ? snapshot.pendingApprovals : []) as LooseRecord[];
      const found = approvals.find((item) => item.runId === runId && (!approvalId || item.approvalId === approvalId));
      if (!found) return;
      const tools = (Array.isArray(snapshot?.toolRegistry) ? snapshot.toolRegistry : []) as LooseRecord[];
      const toolId = String(found.toolId ?? "");
      const toolName = String(tools.find((tool) => tool.toolId === toolId)?.displayName ?? toolId);
      const wait: ApprovalWait = { approvalId: String(found.approvalId), runId, clarified: false };
      this.approval = wait;
      if (this.snapshotView.visualOnly) {
        this.note("Quarn needs approval. Visual reply only is on, so use the on-screen approval gate.");
        this.dispatch({ type: "completed", text: "Approval required on screen." });
        return;
      }
      await this.queue.whenIdle();
      if (!valid() || this.approval !== wait) return;
      this.speakQueued(approvalQuestion(toolName, spokenApprovalPreview(found)), "approvalPrompt");
      await this.queue.whenIdle();
      if (!valid() || this.approval !== wait) return;
      this.listenForAnswer();
    } catch (error) {
      if (valid()) this.dispatch({ type: "failed", message: errorText(error), retryable: false });
    } finally {
      this.approvalLookups.delete(runId);
    }
  }

  private listenForAnswer(): void {
    this.dispatch({ type: "finished", continue: true });
    void this.listen({});
  }

  // Ends a spoken exchange whichever phase the speech left the orb in.
  private finishExchange(response: string): void {
    if (this.phase === "speaking") this.dispatch({ type: "finished", continue: false, text: response });
    else this.set({ orb: { ...this.snapshotView.orb, phase: "idle", response, retryable: false, detail: "Voice turn completed." } });
    this.syncWake();
  }

  private async answerApproval(text: string): Promise<void> {
    const wait = this.approval;
    if (!wait) return;
    const valid = this.guard(this.operation);
    this.dispatch({ type: "dispatched" });
    const decision = classifyApprovalAnswer(text);
    if (decision === "uncertain") {
      if (!wait.clarified) {
        wait.clarified = true;
        this.speakQueued("I didn't catch approve or reject. Please say approve or reject.", "finalReply");
        await this.queue.whenIdle();
        if (valid() && this.approval === wait) this.listenForAnswer();
        return;
      }
      this.approval = null;
      this.speakQueued("I couldn't confirm a decision. Use the on-screen approval gate.", "finalReply");
      await this.queue.whenIdle();
      if (!valid()) return;
      this.finishExchange("Approval remains pending on screen.");
      this.note("Voice approval was uncertain twice. The on-screen gate remains pending.");
      return;
    }
    this.approval = null;
    const approve = decision === "approve";
    // Either decision is said confirmed only once the core has taken it.
    let result: LooseRecord;
    try {
      result = await this.quarn.resolveQuarnToolApproval(wait.approvalId, approve, true);
    } catch (error) {
      if (!valid()) return;
      const message = errorText(error);
      // The core's sentence is said and shown; the call stays for the on-screen gate.
      this.speakQueued(message, "finalReply");
      await this.queue.whenIdle();
      if (!valid()) return;
      this.finishExchange(message);
      this.note(`Approval could not be resolved: ${message} Use the on-screen gate.`);
      return;
    }
    try {
      if (!valid()) return;
      if (approve) {
        this.speakQueued("Approve confirmed.", "finalReply");
        await this.queue.whenIdle();
        if (!valid()) return;
        // The approved run goes on; its reply is handled like any other.
        this.set({ orb: { ...this.snapshotView.orb, phase: "responding", detail: runActiveText } });
        await this.handleResult(result, this.operation);
        return;
      }
      this.speakQueued("Reject confirmed. Nothing was applied.", "finalReply");
      await this.queue.whenIdle();
      if (valid()) this.finishExchange("Change rejected. Nothing was applied.");
    } catch (error) {
      if (!valid()) return;
      const message = errorText(error);
      this.note(`Approval could not be resolved: ${message} Use the on-screen gate.`);
      this.dispatch({ type: "blocked", message });
    }
  }

  // ---- run events

  runEventPayload(payload: unknown): void {
    const event = parseRunEvent(payload);
    if (!event) return;
    if (event.runId === this.trackedRunId) {
      this.runEvent(event);
      return;
    }
    if (this.pending && !this.pending.runId) {
      this.buffer.add(event);
      void this.resolvePendingRun(this.pending);
    }
  }

  listenerFailed(error: unknown): void {
    this.note(`Live voice stream unavailable: ${errorText(error)}`);
  }

  private runEvent(event: QuarnRunEvent): void {
    this.runHeardAt = Date.now();
    this.dispatch({ type: "heard" });
    if (event.type === "approval_pending") void this.lookUpApproval(event.runId, event.approvalId);
    else if (event.type === "run_finished" || event.type === "run_error") this.wakeRunWaiters();
  }

  private async findRun(pending: PendingRun): Promise<LooseRecord | null> {
    const conversation = await this.quarn.readQuarnConversation(pending.conversationId);
    const messages = (Array.isArray(conversation?.messages) ? conversation.messages : []) as LooseRecord[];
    const runs = (Array.isArray(conversation?.runs) ? conversation.runs : []) as LooseRecord[];
    const message = messages.find((item) => item.role === "user" && item.requestId === pending.requestId);
    if (!message) return null;
    const original = runs.find((run) => run.requesterMessageId === message.id || run.requesterMessageId === message.messageId);
    if (!original) return null;
    const retried = runs.filter((run) => run.retryOfRunId === original.runId).pop();
    return retried ?? original;
  }

  // A run's events may come before the turn's answer names it. The answer comes at once, so it
  // is waited for a while first: looking the run up reads the whole conversation.
  private async resolvePendingRun(pending: PendingRun): Promise<void> {
    if (this.runLookups.has(pending.requestId)) return;
    this.runLookups.add(pending.requestId);
    const valid = this.guard(pending.operation);
    try {
      if (pending.answered) await Promise.race([pending.answered, sleep(answerWaitMs)]);
      if (!valid() || pending.runId) return;
      const run = await this.findRun(pending);
      if (!valid() || pending.runId || !run || typeof run.runId !== "string") return;
      pending.runId = run.runId;
      this.track(run.runId);
    } catch {
      // The run is found again from the turn's own answer.
    } finally {
      this.runLookups.delete(pending.requestId);
    }
  }

  // ---- interrupt

  interrupt(): void {
    this.nextOperation();
    this.recorder?.cancel();
    this.recorder = null;
    this.queue.cancel();
    this.stopPlayback();
    this.stopMonitor();
    this.approval = null;
    this.trackedRunId = null;
    this.retryAction = null;
    this.dispatch({ type: "cancelled" });
    this.note("Capture/playback stopped. Any late provider result will be discarded.");
    void this.cancelPendingRun();
  }

  readAloud(): void {
    const response = this.snapshotView.orb.response;
    if (this.phase !== "idle" || !response) return;
    this.nextOperation();
    this.dispatch({ type: "readAloud" });
    void this.speakReply(response);
  }

  // Cancels the run in the core even before its id is known, by a bounded look-up.
  private async cancelPendingRun(): Promise<void> {
    const pending = this.pending;
    this.pending = null;
    if (!pending) return;
    pending.cancelRequested = true;
    for (let attempt = 0; attempt < 25; attempt += 1) {
      if (pending.runId) {
        await this.quarn.cancelQuarnRun(pending.runId).catch(() => undefined);
        return;
      }
      try {
        const run = await this.findRun(pending);
        if (run && typeof run.runId === "string") {
          pending.runId = run.runId;
          if (["queued", "running", "cancelling"].includes(String(run.status))) await this.quarn.cancelQuarnRun(run.runId).catch(() => undefined);
          return;
        }
      } catch {
        // Tried again below.
      }
      await sleep(80);
    }
  }
}

class PlaybackError extends Error {}
