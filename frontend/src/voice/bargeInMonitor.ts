import { microphoneConstraints, releaseStream } from "./microphone";
import { bargeInActivitySettings, initialVoiceActivity, rms, voiceActivityStep } from "./voiceActivity";

const calibrationMs = 350;

// Listens while Quarn speaks; the first speech segment it hears interrupts him.
export class BargeInMonitor {
  private stream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private frame = 0;
  private stopped = false;

  constructor(private readonly deviceId: string | null, private readonly onSpeech: () => void) {}

  async start(): Promise<void> {
    const stream = await navigator.mediaDevices.getUserMedia(microphoneConstraints(this.deviceId));
    if (this.stopped) {
      releaseStream(stream);
      return;
    }
    this.stream = stream;
    const context = new AudioContext();
    this.context = context;
    const analyser = context.createAnalyser();
    analyser.fftSize = 2048;
    analyser.smoothingTimeConstant = 0.15;
    context.createMediaStreamSource(stream).connect(analyser);
    const samples = new Float32Array(analyser.fftSize);
    const started = performance.now();
    let last = started;
    let state = initialVoiceActivity();
    const tick = (now: number) => {
      if (this.stopped) return;
      const durationMs = Math.min(80, Math.max(8, now - last));
      last = now;
      analyser.getFloatTimeDomainData(samples);
      if (now - started < calibrationMs) {
        state = initialVoiceActivity(Math.max(state.noiseFloor, 0.7 * rms(samples)));
      } else {
        const step = voiceActivityStep(state, samples, durationMs, bargeInActivitySettings);
        state = step.state;
        if (step.event === "start") {
          this.stop();
          this.onSpeech();
          return;
        }
      }
      this.frame = requestAnimationFrame(tick);
    };
    this.frame = requestAnimationFrame(tick);
  }

  stop(): void {
    this.stopped = true;
    cancelAnimationFrame(this.frame);
    releaseStream(this.stream);
    this.stream = null;
    void this.context?.close();
    this.context = null;
  }
}
