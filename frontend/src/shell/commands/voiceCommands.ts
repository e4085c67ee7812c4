import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";

export type VoiceProvider = "elevenLabs" | "openAi" | "systemLocal";
export type VoiceCredentialSource = "none" | "vaultApiKey" | "vaultOauth";
export type VoiceContentKind =
  | "finalReply"
  | "approvalPrompt"
  | "allowanceNotice"
  | "thinking"
  | "toolOutput"
  | "diagnostic"
  | "transferred"
  | "pasted";
/** The kinds the native side agrees to speak; the others are refused. */
export type SpeakableVoiceContentKind = "finalReply" | "approvalPrompt" | "allowanceNotice";

export interface VoiceUsage {
  period: string;
  premiumCharacters: number;
  premiumRequests: number;
}

export interface VoiceRuntimeStatus {
  accountBound: boolean;
  agentId: string;
  provider: VoiceProvider;
  credentialConfigured: boolean;
  credentialSource: VoiceCredentialSource;
  credentialStatus: string;
  healthMessage: string;
  lastCheckedAt: null;
  voiceId: string;
  voiceName: string | null;
  sttModel: string;
  ttsModel: string;
  maxRecordingBytes: number;
  // Must be exactly false: the orb refuses any other status.
  rawSecretExposed: false;
  updatedAt: string;
  sttProvider: VoiceProvider;
  ttsProvider: VoiceProvider;
  sttRoute: VoiceProvider;
  ttsRoute: VoiceProvider;
  sttAvailable: boolean;
  ttsAvailable: boolean;
  routeMessage: string;
  quotaStatus: string;
  usage: VoiceUsage;
  localSttSupported: boolean;
  localSttAvailable: boolean;
  activeLocalModel: string | null;
}

export interface VoiceModel {
  id: string;
  label: string;
  sizeBytes: number;
  sizeLabel: string;
  installed: boolean;
  active: boolean;
  localSttSupported: boolean;
  statusMessage: string;
}

export interface ElevenLabsVoice {
  voiceId: string;
  name: string;
  category: string | null;
}

export interface VoiceSettingsInput {
  voiceId: string;
  sttProvider?: VoiceProvider | null;
  ttsProvider?: VoiceProvider | null;
  ttsVoiceName?: string | null;
}

// What the core answers.
export interface SynthesizedVoiceReply {
  // Byte values 0-255.
  audioBytes: number[];
  mimeType: string;
  model: string;
  voiceId: string;
  selectedProvider: VoiceProvider;
  effectiveProvider: VoiceProvider;
  fellBack: boolean;
  notice: string;
  usage: VoiceUsage;
}

// As the page takes it: the audio as a Blob of its mime type.
export type SynthesizedVoice = Omit<SynthesizedVoiceReply, "audioBytes"> & { audio: Blob };

// The reply's JSON text unread, a string or a Blob, or the reply itself from a shell that reads
// every answer (voice/synthesizedReply reads it).
export type UnreadSynthesizedVoice = { text: string } | { blob: Blob } | SynthesizedVoiceReply;

export interface VoiceTranscription {
  text: string;
  languageCode: string | null;
  model: string;
}

export function createVoiceCommands(invoke: InvokeFn = invokeCommand) {
  return {
    readVoiceRuntimeStatus: () => invoke<VoiceRuntimeStatus>("read_voice_runtime_status"),
    updateVoiceSettings: (input: VoiceSettingsInput) => invoke<VoiceRuntimeStatus>("update_voice_settings", { input }),
    listElevenlabsVoices: () => invoke<ElevenLabsVoice[]>("list_elevenlabs_voices"),
    listVoiceModels: () => invoke<VoiceModel[]>("list_voice_models"),
    downloadVoiceModel: (modelId: string) => invoke<VoiceModel[]>("download_voice_model", { input: { modelId } }),
    deleteVoiceModel: (modelId: string) => invoke<VoiceModel[]>("delete_voice_model", { input: { modelId } }),
    // Its answer's text, megabytes of numbers, is left to be read off the page's thread.
    synthesizeVoiceAudio: (text: string, contentKind: SpeakableVoiceContentKind) =>
      invoke<UnreadSynthesizedVoice>("synthesize_voice_audio", { input: { text, contentKind } }, { text: true }),
    transcribeVoiceAudio: (audioBytes: number[], mimeType: string, localOnly = false) =>
      invoke<VoiceTranscription>("transcribe_voice_audio", { input: { audioBytes, mimeType, localOnly } }),
  };
}

export const voiceCommands = createVoiceCommands();
