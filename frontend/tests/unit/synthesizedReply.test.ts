import { describe, expect, it } from "vitest";
import { readReplyText } from "../../src/voice/synthesizedReplyText";
import { readSynthesizedVoice } from "../../src/voice/synthesizedReply";

const fields = { mimeType: "audio/wav", model: "eleven_flash_v2_5", voiceId: "voice-1", selectedProvider: "elevenLabs", effectiveProvider: "systemLocal", fellBack: true, notice: "Fell back to the system voice.", usage: { period: "2026-12", premiumCharacters: 12, premiumRequests: 1 } };
const bytesOf = async (blob: Blob) => Array.from(new Uint8Array(await blob.arrayBuffer()));

describe("a synthesized voice reply's text", () => {
  // Each is read as the JSON it is: the audio's bytes and every other field.
  it.each([
    ["the core's order", `{"audioBytes":[82,73,70,70,0,255,9,10],${JSON.stringify(fields).slice(1)}`],
    ["the audio last", `${JSON.stringify(fields).slice(0, -1)},"audioBytes":[0,1,2,200]}`],
    ["no audio", `{"audioBytes":[],${JSON.stringify(fields).slice(1)}`],
    ["one byte", `{"audioBytes":[7],${JSON.stringify(fields).slice(1)}`],
    ["the same key inside another field first", `{"usage":{"audioBytes":[1]},"audioBytes":[2,3],"mimeType":"audio/wav"}`],
    ["spaces", `{"audioBytes": [1, 2, 3], "mimeType": "audio/mpeg"}`],
    ["a leading zero", `{"audioBytes":[1,0,3],"mimeType":"audio/mpeg"}`],
    ["the key's text in a notice", `{"notice":"\\"audioBytes\\":[9]","audioBytes":[4,5],"mimeType":"audio/mpeg"}`],
  ])("%s", async (_, text) => {
    const { audioBytes, ...expected } = JSON.parse(text);
    const { reply, audio } = readReplyText(text);
    expect(reply).toEqual(expected);
    expect(await bytesOf(audio)).toEqual(audioBytes);
    expect(audio.type).toBe(expected.mimeType);
  });

  it("refuses text that is not JSON, as a read of it would", () => {
    expect(() => readReplyText(`{"audioBytes":[1,2`)).toThrow();
  });

  it("is read on the page where no worker can run, and a shell's read reply is taken as it is", async () => {
    const text = `{"audioBytes":[73,68,51],${JSON.stringify(fields).slice(1)}`;
    const fromText = await readSynthesizedVoice({ text });
    expect(await bytesOf(fromText.audio)).toEqual([73, 68, 51]);
    expect({ ...fromText, audio: undefined }).toEqual({ ...fields, audio: undefined });
    const fromBlob = await readSynthesizedVoice({ blob: new Blob([text]) });
    expect(await bytesOf(fromBlob.audio)).toEqual([73, 68, 51]);
    expect(fromBlob.notice).toBe(fields.notice);
    const fromValue = await readSynthesizedVoice({ audioBytes: [73, 68, 51], ...fields } as never);
    expect(await bytesOf(fromValue.audio)).toEqual([73, 68, 51]);
    expect(fromValue.audio.type).toBe("audio/wav");
  });
});
