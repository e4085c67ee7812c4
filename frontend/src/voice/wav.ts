const targetRate = 16000;

// Averages the channels, resamples linearly to 16 kHz and writes 16-bit PCM behind a RIFF header.
export function encodePcm16kMono(channels: readonly Float32Array[], sampleRate: number): Uint8Array {
  const sourceLength = channels[0]?.length ?? 0;
  const mono = new Float32Array(sourceLength);
  for (const channel of channels) for (let i = 0; i < sourceLength; i += 1) mono[i] += channel[i] / channels.length;
  const length = Math.max(1, Math.round((sourceLength * targetRate) / sampleRate));
  const ratio = sampleRate / targetRate;
  const bytes = new Uint8Array(44 + length * 2);
  const view = new DataView(bytes.buffer);
  const text = (offset: number, value: string) => {
    for (let i = 0; i < value.length; i += 1) bytes[offset + i] = value.charCodeAt(i);
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + length * 2, true);
  text(8, "WAVEfmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, targetRate, true);
  view.setUint32(28, targetRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, length * 2, true);
  for (let i = 0; i < length; i += 1) {
    const position = i * ratio;
    const left = Math.floor(position);
    const fraction = position - left;
    const a = mono[Math.min(left, sourceLength - 1)] ?? 0;
    const b = mono[Math.min(left + 1, sourceLength - 1)] ?? a;
    const sample = Math.max(-1, Math.min(1, a + (b - a) * fraction));
    view.setInt16(44 + i * 2, sample < 0 ? sample * 32768 : sample * 32767, true);
  }
  return bytes;
}

export async function encodeWav16kMono(audio: Blob): Promise<{ bytes: Uint8Array; mimeType: string }> {
  const raw = new Uint8Array(await audio.arrayBuffer());
  if (audio.type.toLowerCase().startsWith("audio/wav")) return { bytes: raw, mimeType: "audio/wav" };
  const context = new AudioContext();
  try {
    const decoded = await context.decodeAudioData(raw.buffer.slice(0) as ArrayBuffer);
    const channels = Array.from({ length: decoded.numberOfChannels }, (_, index) => decoded.getChannelData(index));
    return { bytes: encodePcm16kMono(channels, decoded.sampleRate), mimeType: "audio/wav" };
  } finally {
    void context.close();
  }
}
