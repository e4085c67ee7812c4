import { microphoneConstraints, releaseStream } from "./microphone";
import { initialVoiceActivity, voiceActivityStep, wakeActivitySettings } from "./voiceActivity";
import { encodePcm16kMono } from "./wav";

const bufferSamples = 2048;
const preRollSeconds = 0.3;

// Always-listening: cuts speech segments out of the microphone and hands them on as 16 kHz WAV.
export class WakeListener {
  private stream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private stopped = false;

  constructor(private readonly deviceId: string | null, private readonly onSegment: (wav: Uint8Array) => void) {}

  async start(): Promise<void> {
    const stream = await navigator.mediaDevices.getUserMedia(microphoneConstraints(this.deviceId));
    if (this.stopped) {
      releaseStream(stream);
      return;
    }
    this.stream = stream;
    const context = new AudioContext();
    this.context = context;
    const source = context.createMediaStreamSource(stream);
    const processor = context.createScriptProcessor(bufferSamples, 1, 1);
    const silent = context.createGain();
    silent.gain.value = 0;
    source.connect(processor);
    processor.connect(silent).connect(context.destination);
    const rate = context.sampleRate;
    const durationMs = (bufferSamples / rate) * 1000;
    let state = initialVoiceActivity();
    let preRoll: Float32Array[] = [];
    let segment: Float32Array[] = [];
    processor.onaudioprocess = (event) => {
      if (this.stopped) return;
      const buffer = new Float32Array(event.inputBuffer.getChannelData(0));
      const step = voiceActivityStep(state, buffer, durationMs, wakeActivitySettings);
      state = step.state;
      if (step.event === "start") {
        segment = [...preRoll, buffer];
        preRoll = [];
      } else if (state.active) {
        segment.push(buffer);
      } else if (step.event === "end") {
        segment.push(buffer);
        const joined = new Float32Array(segment.reduce((total, part) => total + part.length, 0));
        let offset = 0;
        for (const part of segment) {
          joined.set(part, offset);
          offset += part.length;
        }
        segment = [];
        state = initialVoiceActivity(state.noiseFloor);
        this.onSegment(encodePcm16kMono([joined], rate));
      } else {
        preRoll.push(buffer);
        while (preRoll.length > 1 && preRoll.reduce((total, part) => total + part.length, 0) / rate > preRollSeconds) preRoll.shift();
      }
    };
  }

  stop(): void {
    this.stopped = true;
    releaseStream(this.stream);
    this.stream = null;
    void this.context?.close();
    this.context = null;
  }
}
