import { invokeCommand, type InvokeFn } from "../bridge/commandBridge";

export type TtsProvider = "elevenLabs" | "systemLocal";

export interface VoiceUsage {
  premiumCharacters?: number;
  premiumRequests?: number;
  period?: string;
}

export interface VoiceRuntimeStatus {
  accountBound: boolean;
  credentialStatus?: string;
  credentialSource?: string;
  rawSecretExposed: false;
  sttAvailable: boolean;
  ttsAvailable: boolean;
  localSttAvailable?: boolean;
  localSttSupported?: boolean;
  sttProvider?: string;
  ttsProvider?: TtsProvider;
  sttRoute?: string;
  ttsRoute?: string;
  routeMessage?: string;
  healthMessage?: string;
  voiceId?: string;
  voiceName?: string;
  maxRecordingBytes?: number;
  provider?: string;
  usage?: VoiceUsage;
}

export interface VoiceModel {
  id: string;
  label: string;
  sizeLabel?: string;
  statusMessage?: string;
  installed: boolean;
  localSttSupported?: boolean;
}

export interface ElevenLabsVoice {
  voiceId: string;
  name: string;
  category?: string;
}

export interface VoiceSettingsInput {
  voiceId: string;
  sttProvider?: string;
  ttsProvider?: TtsProvider;
  ttsVoiceName?: string;
}

export interface SynthesizedVoice {
  // Byte values 0-255.
  audioBytes: number[];
  mimeType: string;
  notice?: string;
  effectiveProvider?: string;
  usage?: VoiceUsage;
}

export function createVoiceCommands(invoke: InvokeFn = invokeCommand) {
  return {
    readVoiceRuntimeStatus: () => invoke<VoiceRuntimeStatus>("read_voice_runtime_status"),
    updateVoiceSettings: (input: VoiceSettingsInput) => invoke<VoiceRuntimeStatus>("update_voice_settings", { input }),
    listElevenlabsVoices: () => invoke<ElevenLabsVoice[]>("list_elevenlabs_voices"),
    listVoiceModels: () => invoke<VoiceModel[]>("list_voice_models"),
    downloadVoiceModel: (modelId: string) => invoke<VoiceModel[]>("download_voice_model", { input: { modelId } }),
    deleteVoiceModel: (modelId: string) => invoke<VoiceModel[]>("delete_voice_model", { input: { modelId } }),
    synthesizeVoiceAudio: (text: string, contentKind: "finalReply" | "approvalPrompt") =>
      invoke<SynthesizedVoice>("synthesize_voice_audio", { input: { text, contentKind } }),
    transcribeVoiceAudio: (audioBytes: number[], mimeType: string, localOnly: boolean) =>
      invoke<{ text: string }>("transcribe_voice_audio", { input: { audioBytes, mimeType, localOnly } }),
  };
}

export const voiceCommands = createVoiceCommands();
