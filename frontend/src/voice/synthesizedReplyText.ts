// How a synthesized voice reply's text is read, on the page or in its worker.
import type { SynthesizedVoiceReply } from "../shell/commands/voiceCommands";

export interface ReadReply {
  seq: number;
  reply?: Omit<SynthesizedVoiceReply, "audioBytes">;
  audio?: Blob;
  error?: string;
}

// The reading both sides share. The audio's numbers are read straight into bytes, and the rest
// as JSON: a general read of millions of numbers costs several times as much. Anything else
// than plain byte values is read the general way.
export function readReplyText(text: string): { reply: Omit<SynthesizedVoiceReply, "audioBytes">; audio: Blob } {
  const quick = quickRead(text);
  if (quick) return { reply: quick.reply, audio: new Blob([quick.bytes], { type: typeof quick.reply.mimeType === "string" ? quick.reply.mimeType : "" }) };
  const { audioBytes, ...reply } = JSON.parse(text) as SynthesizedVoiceReply;
  return { reply, audio: audioBlob(audioBytes, reply.mimeType) };
}

const audioKey = '"audioBytes":[';

function quickRead(text: string): { reply: Omit<SynthesizedVoiceReply, "audioBytes">; bytes: Uint8Array<ArrayBuffer> } | null {
  const at = text.indexOf(audioKey);
  if (at < 0) return null;
  const start = at + audioKey.length;
  const end = text.indexOf("]", start);
  if (end < 0) return null;
  const bytes = new Uint8Array((end - start + 1) >> 1);
  let count = 0;
  let value = 0;
  let digits = 0;
  for (let index = start; index < end; index += 1) {
    const code = text.charCodeAt(index);
    if (code >= 48 && code <= 57) {
      // No leading zeros, at most three digits.
      if (digits > 0 && value === 0) return null;
      value = value * 10 + code - 48;
      digits += 1;
      if (value > 255) return null;
    } else if (code === 44 && digits > 0) {
      bytes[count++] = value;
      value = 0;
      digits = 0;
    } else return null;
  }
  if (digits > 0) bytes[count++] = value;
  else if (count > 0) return null;
  let rest: Partial<SynthesizedVoiceReply>;
  try {
    rest = JSON.parse(text.slice(0, start) + text.slice(end)) as Partial<SynthesizedVoiceReply>;
  } catch {
    return null;
  }
  // The key found must be the reply's own.
  if (!rest || typeof rest !== "object" || !Array.isArray(rest.audioBytes) || rest.audioBytes.length !== 0) return null;
  const { audioBytes: _, ...reply } = rest as SynthesizedVoiceReply;
  return { reply, bytes: bytes.slice(0, count) };
}

export function audioBlob(bytes: ArrayLike<number> | null | undefined, mimeType: unknown): Blob {
  return new Blob([Uint8Array.from(bytes ?? [])], { type: typeof mimeType === "string" ? mimeType : "" });
}

