import { microphoneConstraints, releaseStream } from "./microphone";

export const recorderContainers = ["audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus", "audio/ogg", "audio/mp4"];
export const minimumRecordingBytes = 128;
const timesliceMs = 500;

export class RecorderError extends Error {}

export interface RecordedAudio {
  blob: Blob;
  mimeType: string;
}

export interface RecorderEnvironment {
  mediaDevices?: Pick<MediaDevices, "getUserMedia">;
  MediaRecorder?: {
    new (stream: MediaStream, options?: MediaRecorderOptions): MediaRecorder;
    isTypeSupported(type: string): boolean;
  };
}

function browserEnvironment(): RecorderEnvironment {
  return { mediaDevices: navigator.mediaDevices, MediaRecorder: typeof MediaRecorder === "undefined" ? undefined : MediaRecorder };
}

// One push-to-talk capture: start, then stop (shared result) or cancel. onAutoStop runs when
// the recording ends by itself (safety limit or recorder error).
export class PushToTalkRecorder {
  private stream: MediaStream | null = null;
  private recorder: MediaRecorder | null = null;
  private chunks: Blob[] = [];
  private received = 0;
  private failure: string | null = null;
  private cancelled = false;
  private result: Promise<RecordedAudio> | null = null;
  private stopped!: () => void;
  private readonly whenStopped = new Promise<void>((resolve) => (this.stopped = resolve));

  constructor(
    private readonly deviceId: string | null,
    private readonly limitBytes: number,
    private readonly onAutoStop: () => void,
    private readonly environment: RecorderEnvironment = browserEnvironment(),
  ) {}

  async start(): Promise<void> {
    const { mediaDevices, MediaRecorder: Recorder } = this.environment;
    if (!mediaDevices?.getUserMedia) throw new RecorderError("Microphone capture is unavailable in this WebView.");
    if (!Recorder) throw new RecorderError("Audio recording is unavailable in this WebView.");
    const stream = await mediaDevices.getUserMedia(microphoneConstraints(this.deviceId));
    if (this.cancelled) {
      releaseStream(stream);
      throw new RecorderError("Recording cancelled.");
    }
    this.stream = stream;
    const mimeType = recorderContainers.find((type) => Recorder.isTypeSupported(type));
    const recorder = mimeType ? new Recorder(stream, { mimeType }) : new Recorder(stream);
    this.recorder = recorder;
    recorder.ondataavailable = (event: BlobEvent) => {
      if (!event.data || event.data.size === 0) return;
      this.chunks.push(event.data);
      this.received += event.data.size;
      if (this.received > this.limitBytes && !this.failure) {
        this.failure = "Recording stopped at the configured 12 MB safety limit.";
        this.halt();
        this.onAutoStop();
      }
    };
    recorder.onerror = () => {
      if (this.failure) return;
      this.failure = "The microphone recorder reported a capture failure.";
      this.halt();
      this.onAutoStop();
    };
    recorder.onstop = () => this.stopped();
    recorder.start(timesliceMs);
  }

  stop(): Promise<RecordedAudio> {
    if (this.result) return this.result;
    if (!this.recorder) return Promise.reject(new RecorderError("No microphone recording is active."));
    this.result = this.finish();
    return this.result;
  }

  cancel(): void {
    this.cancelled = true;
    this.halt();
  }

  private halt(): void {
    const recorder = this.recorder;
    if (recorder && recorder.state !== "inactive") {
      try {
        recorder.stop();
      } catch {
        this.stopped();
      }
    } else {
      this.stopped();
    }
    releaseStream(this.stream);
  }

  private async finish(): Promise<RecordedAudio> {
    this.halt();
    await this.whenStopped;
    releaseStream(this.stream);
    if (this.cancelled) throw new RecorderError("Recording cancelled.");
    if (this.failure) throw new RecorderError(this.failure);
    const mimeType = this.recorder?.mimeType || this.chunks[0]?.type || "audio/webm";
    const blob = new Blob(this.chunks, { type: mimeType });
    if (blob.size < minimumRecordingBytes) throw new RecorderError("The recording was too short to transcribe.");
    return { blob, mimeType };
  }
}
