import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { encodePcm16kMono } from "../../src/voice/wav";

// Speech by espeak-ng followed by silence, as a 16 kHz WAV file for Chromium's fake microphone
// (which loops it): the silence lets a voice-activity detector see where the utterance ends.
export function spokenWav(text: string, silenceSeconds = 1.5): string {
  const dir = mkdtempSync(join(tmpdir(), "orvel-spoken-"));
  const raw = join(dir, "espeak.wav");
  execFileSync("espeak-ng", ["-w", raw, text]);
  const bytes = readFileSync(raw);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let offset = 12;
  let rate = 22050;
  let samples = new Float32Array(0);
  while (offset + 8 <= bytes.length) {
    const id = bytes.toString("latin1", offset, offset + 4);
    // espeak-ng streams its data chunk with an open length; the rest of the file is the data.
    let size = view.getUint32(offset + 4, true);
    if (id === "data" && (size === 0 || size === 0xffffffff || offset + 8 + size > bytes.length)) size = bytes.length - offset - 8;
    if (id === "fmt ") rate = view.getUint32(offset + 12, true);
    if (id === "data") {
      samples = new Float32Array(Math.floor(size / 2));
      for (let index = 0; index < samples.length; index += 1) samples[index] = view.getInt16(offset + 8 + index * 2, true) / 32768;
    }
    offset += 8 + size + (size % 2);
  }
  const padded = new Float32Array(samples.length + Math.round(rate * silenceSeconds));
  padded.set(samples);
  const path = join(dir, "spoken.wav");
  writeFileSync(path, encodePcm16kMono([padded], rate));
  return path;
}
