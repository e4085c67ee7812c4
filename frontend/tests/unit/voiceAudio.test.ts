import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { deviceLists, resolveDevice } from "../../src/voice/devices";
import { microphoneConstraints, microphoneErrorText } from "../../src/voice/microphone";
import { PushToTalkRecorder, type RecorderEnvironment } from "../../src/voice/recorder";
import { bargeInActivitySettings, initialVoiceActivity, voiceActivityStep, wakeActivitySettings, type VoiceActivitySettings, type VoiceActivityState } from "../../src/voice/voiceActivity";
import { encodePcm16kMono } from "../../src/voice/wav";
import { isWakeWord, levenshtein, matchWakeWord } from "../../src/voice/wakeWord";

const level = (value: number, length = 480) => new Float32Array(length).fill(value);

// Runs blocks of the given level and duration, returning the events that fired and the last state.
function run(settings: VoiceActivitySettings, blocks: [number, number, number][], start: VoiceActivityState = initialVoiceActivity()) {
  let state = start;
  const events: string[] = [];
  let elapsed = 0;
  for (const [value, durationMs, count] of blocks) {
    for (let index = 0; index < count; index += 1) {
      const step = voiceActivityStep(state, level(value), durationMs, settings);
      state = step.state;
      elapsed += durationMs;
      if (step.event !== "none") events.push(`${step.event}@${elapsed}`);
    }
  }
  return { state, events };
}

describe("voice activity step", () => {
  it("starts and ends segments by the wake and barge-in settings", () => {
    const cases: [string, VoiceActivitySettings, [number, number, number][], string[]][] = [
      // 160 ms of voice starts a wake segment; 1 s minimum, then 360 ms of silence ends it.
      ["wake: short burst then silence", wakeActivitySettings, [[0.2, 20, 8], [0, 20, 60]], ["start@160", "end@1000"]],
      ["wake: 150 ms is not enough", wakeActivitySettings, [[0.2, 50, 3], [0, 50, 10]], []],
      ["wake: a long utterance is cut at 4 s", wakeActivitySettings, [[0.2, 40, 100]], ["start@160", "end@4000"]],
      ["barge-in: 250 ms starts, 360 ms silence after 250 ms ends", bargeInActivitySettings, [[0.2, 50, 5], [0, 40, 9]], ["start@250", "end@610"]],
      // From the starting floor of 0.006 the thresholds are 0.0192 (wake) and 0.0216 (barge-in).
      ["barge-in ignores a level the wake listener hears", bargeInActivitySettings, [[0.02, 50, 20]], []],
      ["wake hears that level", wakeActivitySettings, [[0.02, 40, 5]], ["start@160"]],
    ];
    for (const [name, settings, blocks, events] of cases) expect(run(settings, blocks).events, name).toEqual(events);
  });

  it("lets unvoiced time wear voiced time down by one and a half times", () => {
    // 100 ms voiced, 40 ms quiet (-60), then 120 ms voiced again reaches 160 only at the end.
    const { events, state } = run(wakeActivitySettings, [[0.2, 20, 5], [0, 40, 1], [0.2, 20, 6]]);
    expect(events).toEqual(["start@260"]);
    expect(state).toMatchObject({ active: true, segmentMs: 160, silenceMs: 0 });
    expect(run(wakeActivitySettings, [[0.2, 20, 2], [0, 100, 1]]).state.voicedMs).toBe(0);
  });

  it("follows the noise floor on quiet blocks and raises the threshold with it", () => {
    const quiet = run(wakeActivitySettings, [[0.01, 20, 1]]).state;
    expect(quiet.noiseFloor).toBeCloseTo(0.006 + (0.01 - 0.006) * 0.08, 10);
    // With a floor of 0.01 the threshold is 0.032: 0.03 is quiet, 0.033 is voice.
    expect(voiceActivityStep(initialVoiceActivity(0.01), level(0.03), 200, wakeActivitySettings).event).toBe("none");
    expect(voiceActivityStep(initialVoiceActivity(0.01), level(0.033), 200, wakeActivitySettings).event).toBe("start");
    expect(voiceActivityStep(initialVoiceActivity(), [], 20, wakeActivitySettings).rms).toBe(0);
  });
});

describe("16 kHz WAV", () => {
  function pythonWave(bytes: Uint8Array) {
    const path = join(mkdtempSync(join(tmpdir(), "orvel-wav-")), "out.wav");
    writeFileSync(path, bytes);
    const out = execFileSync("python3", ["-c", [
      "import wave, sys, struct, json",
      "w = wave.open(sys.argv[1], 'rb')",
      "frames = w.readframes(w.getnframes())",
      "print(json.dumps({'channels': w.getnchannels(), 'width': w.getsampwidth(), 'rate': w.getframerate(), 'frames': w.getnframes(), 'type': w.getcomptype(), 'first': list(struct.unpack('<%dh' % min(8, w.getnframes()), frames[:2 * min(8, w.getnframes())]))}))",
    ].join("\n"), path]);
    return JSON.parse(out.toString());
  }

  it("writes a mono 16-bit 16 kHz file that Python's wave reads, resampled to the right length", () => {
    const rate = 48000;
    const left = new Float32Array(rate / 2);
    const right = new Float32Array(rate / 2);
    for (let index = 0; index < left.length; index += 1) {
      left[index] = Math.sin((2 * Math.PI * 440 * index) / rate) * 0.5;
      right[index] = left[index];
    }
    const bytes = encodePcm16kMono([left, right], rate);
    expect(pythonWave(bytes)).toMatchObject({ channels: 1, width: 2, rate: 16000, frames: 8000, type: "NONE" });
    expect(bytes.length).toBe(44 + 8000 * 2);
    const view = new DataView(bytes.buffer);
    expect(view.getUint32(4, true)).toBe(36 + 16000);
    expect(view.getUint32(28, true)).toBe(32000);
    expect(view.getUint16(32, true)).toBe(2);
  });

  it("averages channels, clamps and scales negative by 32768 and positive by 32767", () => {
    const samples = [1, -1, 2, -2, 0.5, 0];
    const bytes = encodePcm16kMono([Float32Array.from(samples), Float32Array.from([1, -1, 2, -2, -0.5, 0])], 16000);
    expect(pythonWave(bytes).first).toEqual([32767, -32768, 32767, -32768, 0, 0]);
    // A 44.1 kHz second rounds to 16000 frames; an empty input still yields one frame.
    expect(pythonWave(encodePcm16kMono([new Float32Array(44100)], 44100)).frames).toBe(16000);
    expect(pythonWave(encodePcm16kMono([new Float32Array(0)], 48000)).frames).toBe(1);
  });
});

describe("wake word", () => {
  it("finds the name among the first six words and keeps what follows as the command", () => {
    const cases: [string, { command: string } | null][] = [
      ["Quarn, what's on my calendar?", { command: "what's on my calendar?" }],
      ["quarn", { command: "" }],
      ["Hey Quarn's there — open files", { command: "there — open files" }],
      ["okay kwarn: stop", { command: "stop" }],
      ["so um well hey there Quarne play", { command: "play" }],
      ["one two three four five six Quarn go", null],
      ["Qarn... read my mail", { command: "read my mail" }],
      ["the queen is here", null],
      ["", null],
    ];
    for (const [text, match] of cases) expect(matchWakeWord(text), text).toEqual(match);
  });

  it("accepts near forms only with four letters, the name's first letter and one edit", () => {
    const words: [string, boolean][] = [["Quarn!", true], ["quorn", true], ["quan", true], ["quarns", true], ["kwarn", true], ["warn", false], ["quark", true], ["qua", false], ["quite", false], ["quarn's", true]];
    for (const [word, wakes] of words) expect(isWakeWord(word), word).toBe(wakes);
    expect(levenshtein("kitten", "sitting")).toBe(3);
  });
});

class FakeTrack {
  stopped = false;
  stop() {
    this.stopped = true;
  }
}

// A MediaRecorder that hands out the chunks it is given every time slice, like the browser's.
function recorderEnvironment(chunks: number[], options: { supported?: string[]; fail?: boolean } = {}) {
  const track = new FakeTrack();
  const stream = { getTracks: () => [track] } as unknown as MediaStream;
  const constraints: MediaStreamConstraints[] = [];
  let instance: FakeRecorder | null = null;
  class FakeRecorder {
    state = "inactive";
    mimeType: string;
    ondataavailable: ((event: { data: Blob }) => void) | null = null;
    onerror: (() => void) | null = null;
    onstop: (() => void) | null = null;
    constructor(_stream: MediaStream, init?: { mimeType?: string }) {
      this.mimeType = init?.mimeType ?? "";
      instance = this;
    }
    static isTypeSupported(type: string) {
      return (options.supported ?? ["audio/ogg"]).includes(type);
    }
    start() {
      this.state = "recording";
      queueMicrotask(() => {
        if (options.fail) {
          this.onerror?.();
          return;
        }
        for (const size of chunks) if (this.state === "recording") this.ondataavailable?.({ data: new Blob([new Uint8Array(size)], { type: this.mimeType }) });
      });
    }
    stop() {
      this.state = "inactive";
      queueMicrotask(() => this.onstop?.());
    }
  }
  const environment: RecorderEnvironment = {
    mediaDevices: { getUserMedia: async (constraint?: MediaStreamConstraints) => (constraints.push(constraint!), stream) },
    MediaRecorder: FakeRecorder as unknown as RecorderEnvironment["MediaRecorder"],
  };
  return { environment, track, constraints, recorder: () => instance };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("push-to-talk recorder", () => {
  it("records in the first supported container, opens the exact device and releases the microphone", async () => {
    const fake = recorderEnvironment([200, 300]);
    const recorder = new PushToTalkRecorder("mic-2", 12 * 1024 * 1024, () => undefined, fake.environment);
    await recorder.start();
    await tick();
    const first = recorder.stop();
    expect(recorder.stop()).toBe(first);
    const audio = await first;
    expect(audio.mimeType).toBe("audio/ogg");
    expect(audio.blob.size).toBe(500);
    expect(fake.track.stopped).toBe(true);
    expect((fake.constraints[0].audio as MediaTrackConstraints).deviceId).toEqual({ exact: "mic-2" });
    expect(microphoneConstraints("default").audio).not.toHaveProperty("deviceId");
  });

  it("stops by itself past the safety limit, and refuses short, failed, cancelled and absent recordings", async () => {
    const over = recorderEnvironment([600, 600]);
    let autoStops = 0;
    const limited = new PushToTalkRecorder(null, 1000, () => (autoStops += 1), over.environment);
    await limited.start();
    await tick();
    expect(autoStops).toBe(1);
    await expect(limited.stop()).rejects.toThrow("Recording stopped at the configured 12 MB safety limit.");
    expect(over.track.stopped).toBe(true);

    const short = new PushToTalkRecorder(null, 1000, () => undefined, recorderEnvironment([100]).environment);
    await short.start();
    await tick();
    await expect(short.stop()).rejects.toThrow("The recording was too short to transcribe.");

    const broken = recorderEnvironment([], { fail: true });
    const failing = new PushToTalkRecorder(null, 1000, () => undefined, broken.environment);
    await failing.start();
    await tick();
    await expect(failing.stop()).rejects.toThrow("The microphone recorder reported a capture failure.");

    const cancelled = new PushToTalkRecorder(null, 1000, () => undefined, recorderEnvironment([500]).environment);
    await cancelled.start();
    cancelled.cancel();
    await expect(cancelled.stop()).rejects.toThrow("Recording cancelled.");

    await expect(new PushToTalkRecorder(null, 1000, () => undefined, recorderEnvironment([]).environment).stop()).rejects.toThrow("No microphone recording is active.");
    await expect(new PushToTalkRecorder(null, 1, () => undefined, {}).start()).rejects.toThrow("Microphone capture is unavailable in this WebView.");
    await expect(new PushToTalkRecorder(null, 1, () => undefined, { mediaDevices: over.environment.mediaDevices }).start()).rejects.toThrow("Audio recording is unavailable in this WebView.");
  });

  it("releases a microphone that opened after the capture was cancelled", async () => {
    const fake = recorderEnvironment([500]);
    let open!: () => void;
    const slow: RecorderEnvironment = {
      ...fake.environment,
      mediaDevices: { getUserMedia: () => new Promise<MediaStream>((resolve) => (open = () => resolve({ getTracks: () => [fake.track] } as unknown as MediaStream))) },
    };
    const recorder = new PushToTalkRecorder(null, 1000, () => undefined, slow);
    const started = recorder.start();
    recorder.cancel();
    open();
    await expect(started).rejects.toThrow("Recording cancelled.");
    expect(fake.track.stopped).toBe(true);
    expect(fake.recorder()).toBeNull();
  });
});

describe("audio devices", () => {
  it("names unnamed devices by their number and resolves the stored choice", () => {
    const { inputs, outputs } = deviceLists([
      { deviceId: "default", kind: "audioinput", label: "" },
      { deviceId: "usb", kind: "audioinput", label: "USB Mic" },
      { deviceId: "hdmi", kind: "audiooutput", label: "" },
      { deviceId: "cam", kind: "videoinput", label: "Camera" },
      { deviceId: "jack", kind: "audiooutput", label: "" },
    ]);
    expect(inputs).toEqual([{ deviceId: "default", label: "Microphone 1" }, { deviceId: "usb", label: "USB Mic" }]);
    expect(outputs.map((device) => device.label)).toEqual(["Speaker 1", "Speaker 2"]);
    expect(resolveDevice(inputs, "usb")).toBe("usb");
    expect(resolveDevice(inputs, "gone")).toBe("default");
    expect(resolveDevice(outputs, "gone")).toBe("hdmi");
    expect(resolveDevice([], "gone")).toBeNull();
  });

  it("words microphone failures by their kind", () => {
    expect(microphoneErrorText(Object.assign(new Error("x"), { name: "NotAllowedError" }))).toBe("Microphone permission was denied. Allow access in the system's privacy settings, then retry.");
    expect(microphoneErrorText(Object.assign(new Error("x"), { name: "NotFoundError" }))).toBe("The selected microphone is unavailable. Reconnect it or choose another reported device.");
    expect(microphoneErrorText(new Error("device busy"))).toBe("Microphone capture failed: device busy");
  });
});
