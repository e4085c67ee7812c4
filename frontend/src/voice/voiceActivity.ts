export interface VoiceActivitySettings {
  minimumThreshold: number;
  thresholdMultiplier: number;
  noiseAlpha: number;
  minimumVoiceMs: number;
  minimumSegmentMs: number;
  endSilenceMs: number;
  maximumSegmentMs: number;
}

export interface VoiceActivityState {
  noiseFloor: number;
  voicedMs: number;
  silenceMs: number;
  segmentMs: number;
  active: boolean;
}

export type VoiceActivityEvent = "none" | "start" | "end";

export const wakeActivitySettings: VoiceActivitySettings = {
  minimumThreshold: 0.012, thresholdMultiplier: 3.2, noiseAlpha: 0.08, minimumVoiceMs: 160, minimumSegmentMs: 1000, endSilenceMs: 360, maximumSegmentMs: 4000,
};

export const bargeInActivitySettings: VoiceActivitySettings = {
  minimumThreshold: 0.016, thresholdMultiplier: 3.6, noiseAlpha: 0.08, minimumVoiceMs: 250, minimumSegmentMs: 250, endSilenceMs: 360, maximumSegmentMs: 8000,
};

export function initialVoiceActivity(noiseFloor = 0.006): VoiceActivityState {
  return { noiseFloor, voicedMs: 0, silenceMs: 0, segmentMs: 0, active: false };
}

export function rms(samples: ArrayLike<number>): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i += 1) sum += samples[i] * samples[i];
  return Math.sqrt(sum / samples.length);
}

export function voiceActivityStep(
  state: VoiceActivityState,
  samples: ArrayLike<number>,
  durationMs: number,
  settings: VoiceActivitySettings,
): { state: VoiceActivityState; event: VoiceActivityEvent; rms: number } {
  const level = rms(samples);
  const threshold = Math.max(settings.minimumThreshold, state.noiseFloor * settings.thresholdMultiplier);
  const voiced = level >= threshold;
  if (state.active) {
    const segmentMs = state.segmentMs + durationMs;
    const silenceMs = voiced ? 0 : state.silenceMs + durationMs;
    const ended = segmentMs >= settings.maximumSegmentMs || (segmentMs >= settings.minimumSegmentMs && silenceMs >= settings.endSilenceMs);
    return { state: { ...state, segmentMs, silenceMs, active: !ended }, event: ended ? "end" : "none", rms: level };
  }
  const noiseFloor = voiced ? state.noiseFloor : state.noiseFloor + (level - state.noiseFloor) * settings.noiseAlpha;
  const voicedMs = voiced ? state.voicedMs + durationMs : Math.max(0, state.voicedMs - 1.5 * durationMs);
  if (voicedMs >= settings.minimumVoiceMs) {
    return { state: { noiseFloor, voicedMs, silenceMs: 0, segmentMs: voicedMs, active: true }, event: "start", rms: level };
  }
  return { state: { ...state, noiseFloor, voicedMs }, event: "none", rms: level };
}
